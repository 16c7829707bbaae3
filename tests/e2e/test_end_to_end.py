"""The service between a real panel emulator and real clients, over loopback."""
import signal
import socket
import threading
import time

import pytest

from conftest import wait_until

# The emulator's built-in panel: usable objects only (zone 6 is disabled, PGM 2 unused).
DEFAULT_TREE = [("area", 1), ("area", 2), ("zone", 1), ("zone", 2), ("zone", 3), ("zone", 4),
                ("zone", 5), ("pgm", 1), ("pgm", 3)]


def tree_rows(lines):
    """(type, number) of the table rows printed after a 'tree N' line."""
    rows = []
    for line in lines:
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("area", "zone", "pgm", "door") and parts[1].isdigit():
            rows.append((parts[0], int(parts[1])))
    return rows


def read_tree(client):
    result = client.run("tree")
    assert result.returncode == 0, result.stderr
    return tree_rows(result.stdout.splitlines())


@pytest.fixture
def linked(programs):
    """One emulated panel, the service linked to it, and a client watching panel 1."""
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    # A tree asked for while the panel is still being read holds only what was read so far.
    service.wait_log(r"Send new tree\n")
    watcher = programs.client(service, 1).watch()
    watcher.output.expect(r" tree 9$", timeout=15)
    return emulator, service, watcher


def test_tree_holds_the_usable_objects_with_their_labels(programs, linked):
    emulator, service, watcher = linked
    client = programs.client(service, 1)
    result = client.run("tree")
    assert tree_rows(result.stdout.splitlines()) == DEFAULT_TREE
    assert "Garage 🚗" in result.stdout and "Chambre 北" in result.stdout
    assert "Cave" not in result.stdout  # disabled zone


def test_panel_changes_reach_the_client_as_mapped_states(linked):
    emulator, service, watcher = linked
    cases = [("zone 2 open", r"update zone 2 state=1 arm=0"),
             ("zone 2 close", r"update zone 2 state=2 arm=0"),
             ("zone 3 bypass", r"update zone 3 state=2 arm=4"),
             ("zone 4 alarm", r"update zone 4 state=3 arm=0"),
             ("pgm 1 on", r"update pgm 1 state=0 arm=0")]
    for command, expected in cases:
        emulator.ctl(command)
        watcher.output.expect(expected)


def test_arm_command_reaches_the_panel_and_its_state_comes_back(programs, linked):
    emulator, service, watcher = linked
    client = programs.client(service, 1)
    assert client.run("arm", "1").returncode == 0
    emulator.output.expect(r"client command: area 1 arm")
    watcher.output.expect(r"update area 1 state=4 arm=1")
    assert client.run("pgm", "3", "on").returncode == 0
    watcher.output.expect(r"update pgm 3 state=0 arm=0")


def test_trouble_text_arrives_once(linked):
    emulator, service, watcher = linked
    emulator.ctl("trouble add AC power failure")
    watcher.output.expect(r'trouble "AC power failure"')
    # The panel still has the trouble, but it is not read again for five minutes: longer than one
    # poll of a quiet panel passes without a second text.
    later = watcher.output.drain(3.0)
    assert not [line for line in later if " trouble " in line]


def test_lost_panel_is_regained_without_duplicated_objects(programs, linked):
    emulator, service, watcher = linked
    emulator.stop(kill=True)
    watcher.output.expect(r'status "Connection lost"')
    restarted = programs.emulator(port=emulator.port)
    watcher.output.expect(r'status "Connection established"', timeout=40)
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=20)
    restarted.ctl("zone 1 open")
    watcher.output.expect(r"update zone 1 state=1 arm=0")
    assert read_tree(programs.client(service, 1)) == DEFAULT_TREE


def test_offline_panel_does_not_delay_commands_for_another(programs):
    online = programs.emulator()
    offline_port = online.port + 1 if online.port < 65535 else online.port - 1
    service = programs.service([{"port": offline_port, "panel_id": 1},
                                {"port": online.port, "panel_id": 2}])
    service.wait_log(r"Send new tree\n")
    watcher = programs.client(service, 2).watch()
    watcher.output.expect(r" tree 9$", timeout=15)
    client = programs.client(service, 2)
    for _ in range(3):
        sent = time.monotonic()
        assert client.run("arm", "2").returncode == 0
        online.output.expect(r"client command: area 2 arm", timeout=1.0)
        assert time.monotonic() - sent < 1.0
        assert client.run("disarm", "2").returncode == 0
        online.output.expect(r"client command: area 2 disarm", timeout=1.0)
    assert "Could not create connection to 127.0.0.1:%d" % offline_port in service.log()


def test_service_without_sdk_keeps_running_and_retries(programs):
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}], with_sdk=False)
    service.wait_log(r"Paradox: Paradox API can not be loaded\n")
    service.wait_log(r"connect status = not connected 0x0\n(.|\n)*Could not create connection "
                     r"to 127\.0\.0\.1:%d\n" % emulator.port)
    assert service.process.poll() is None
    assert service.stop() == 0


def test_wrong_credentials(programs):
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1, "password": "wrong"}])
    emulator.output.expect(r"login refused")
    service.wait_log(r"connect status = not connected 0x[0-9a-f]+\n")
    # A server presenting other credentials than the settings file's is refused by the service.
    refused = programs.client(service, 1, password="vintare").run("tree")
    assert refused.returncode != 0 and "Unauthorized" in refused.stderr


def silent_module():
    """A listener that accepts and never answers, so a connection attempt waits for its timeout."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    accepted = []
    threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
    return listener, accepted


def test_stop_during_a_connection_attempt_disconnects_every_panel(programs):
    emulator = programs.emulator()
    listener, accepted = silent_module()
    try:
        service = programs.service([{"port": emulator.port, "panel_id": 1},
                                    {"port": listener.getsockname()[1], "panel_id": 2}])
        emulator.output.expect(r"client logged in")
        assert wait_until(lambda: accepted, timeout=10)
        service.process.send_signal(signal.SIGTERM)
        assert service.process.wait(timeout=20) == 0
        emulator.output.expect(r"client link closed|client disconnected", timeout=5)
    finally:
        listener.close()
