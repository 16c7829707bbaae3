"""The panel side under faults: hung and silent modules hold back neither servers nor the stop."""
import socket
import time

from test_end_to_end import DEFAULT_TREE, read_tree

# One connection attempt on a module that never answers lasts this long with the stand-in SDK
# (its answer limit); a command or a stop may wait for one attempt, plus some slack.
ONE_ATTEMPT = 5.0
SLACK = 2.0


def silent_listeners(count):
    """Modules that take connections (the kernel completes them) and never say a word."""
    listeners = []
    for _ in range(count):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        listeners.append(listener)
    return listeners


def stalled_and_healthy(programs):
    """Two emulated panels, both linked and read: the first to be stalled, the second healthy."""
    stalled = programs.emulator()
    healthy = programs.emulator()
    service = programs.service([{"port": stalled.port, "panel_id": 1},
                                {"port": healthy.port, "panel_id": 2}])
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=20)
    return stalled, healthy, service


def test_a_hung_module_holds_up_no_server(programs):
    hung, working, service = stalled_and_healthy(programs)
    # Stalled rather than hung: the link stays up, so a request (the arm, or the trouble poll that
    # came first) waits out the SDK's answer limit.
    hung.ctl("link stall")
    assert programs.client(service, 1).run("arm", "1").returncode == 0
    hung.output.expect(r"client request ignored \(link stalls\): (area|states)")
    # The panel worker now waits seconds for the hung module; the servers must not wait with it.
    assert programs.client(service, 2).run("arm", "2").returncode == 0
    started = time.monotonic()
    assert read_tree(programs.client(service, 2)) == DEFAULT_TREE
    assert time.monotonic() - started < SLACK


def test_silent_modules_hold_a_command_and_the_stop_one_attempt_at_most(programs):
    working = programs.emulator()
    listeners = silent_listeners(3)
    try:
        panels = [{"port": working.port, "panel_id": 1}]
        panels += [{"port": l.getsockname()[1], "panel_id": 2 + i} for i, l in enumerate(listeners)]
        service = programs.service(panels)
        service.wait_log(r"Send new tree\n", timeout=20)
        client = programs.client(service, 1)
        for word in ("arm", "disarm", "arm"):
            sent = time.monotonic()
            assert client.run(word, "1").returncode == 0
            working.output.expect(r"client command: area 1 " + word, timeout=30)
            assert time.monotonic() - sent < ONE_ATTEMPT + SLACK, word
        started = time.monotonic()
        assert service.stop(timeout=60) == 0
        assert time.monotonic() - started < ONE_ATTEMPT + SLACK
    finally:
        for listener in listeners:
            listener.close()


def test_a_stalled_module_is_set_aside_until_it_answers_again(programs):
    stalled, healthy, service = stalled_and_healthy(programs)
    stalled.ctl("link stall")
    # Found slow by its next trouble read (within seconds), which waits out the answer limit.
    service.wait_log(r"Paradox: panel_id 1 does not answer in time", timeout=30)
    client = programs.client(service, 2)
    for word in ("arm", "disarm", "arm", "disarm"):
        sent = time.monotonic()
        assert client.run(word, "1").returncode == 0
        healthy.output.expect(r"client command: area 1 " + word, timeout=30)
        assert time.monotonic() - sent < ONE_ATTEMPT + SLACK, word
    stalled.ctl("link accept")
    # Its reads are spaced out by then, but the next one that is answered ends the slow spell.
    service.wait_log(r"Paradox: panel_id 1 answers again", timeout=60)
    log = service.log()
    assert log.count("panel_id 1 does not answer in time") == 1
    assert log.count("panel_id 1 answers again") == 1
    assert "STATUS DISCONNECTED" not in log
