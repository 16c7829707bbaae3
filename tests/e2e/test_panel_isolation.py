"""One faulty panel costs only itself: a library that faults on one panel, in its calls or on its
own thread, ends up serving that panel in a host of its own while the other panels' servers stay
connected and linked; the log and the metrics name the panel."""
import signal
import subprocess
import time

import pytest

from test_sdk_host import ask_for_faults, children
from test_status import free_port, metrics, panel_value, status_json

PANELS = (1, 2, 3, 4)
FAULTY = 3


def watched_panels(programs, extra_lines=()):
    emulators = [programs.emulator() for _ in PANELS]
    status_port = free_port()
    service = programs.service([{"port": e.port, "panel_id": p} for e, p in zip(emulators, PANELS)],
                               extra_lines=[f"status_port\t{status_port}", *extra_lines])
    watchers = {panel: programs.client(service, panel).watch() for panel in PANELS}
    return emulators, service, watchers, status_port


def linked_now(status_port):
    return {panel["panel_id"]: panel["linked"] for panel in status_json(status_port)["panels"]}


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("fault, reason", [
    (f"panel-crash ConnectPanel {FAULTY}", "the library ended twice while serving it"),
    (f"panel-crash-later ConnectPanel {FAULTY} 1500",
     "the library ended again while it was alone in its host"),
], ids=["in-its-calls", "on-the-library-thread"])
def test_a_panel_that_makes_the_library_fault_is_set_apart(programs, bin_dir, tmp_path,
                                                          monkeypatch, fault, reason):
    ask_for_faults(monkeypatch, tmp_path).write_text(fault + "\n")
    _, service, watchers, status_port = watched_panels(programs)
    service.wait_log(rf"Paradox: panel_id {FAULTY} is set apart in an SDK host of its own: "
                     rf"{reason}\n", timeout=90)
    healthy = [panel for panel in PANELS if panel != FAULTY]
    assert wait_until(lambda: all(linked_now(status_port)[p] for p in healthy), 60), \
        linked_now(status_port)
    # Linked they stay: the faulty panel's host goes on ending on its own.
    time.sleep(3)
    assert all(linked_now(status_port)[p] for p in healthy), linked_now(status_port)
    for panel in healthy:
        assert watchers[panel].process.poll() is None
        watchers[panel].output.expect(r" tree 9$", timeout=15)
    figures = metrics(status_port)
    assert panel_value(figures, "alvorin_panel_set_apart", FAULTY) == 1
    assert all(panel_value(figures, "alvorin_panel_set_apart", p) == 0 for p in healthy)
    assert figures[("alvorin_sdk_hosts", ())] >= 2
    status = {panel["panel_id"]: panel for panel in status_json(status_port)["panels"]}
    assert status[FAULTY]["set_apart"] == reason
    shown = subprocess.run([str(bin_dir / "alvorin-client"), "status", "--status-port",
                            str(status_port)], capture_output=True, text=True, timeout=15)
    assert f"panel {FAULTY} is set apart in an SDK host of its own: {reason}" in shown.stdout


def test_isolated_gives_each_panel_a_host_of_its_own_and_all_stop_together(programs, tmp_path,
                                                                          monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    settings = ["sdk_process\tisolated"]
    emulators, service, watchers, status_port = watched_panels(programs, settings)
    for watcher in watchers.values():
        watcher.output.expect(r" tree 9$", timeout=30)
    assert children(service.process.pid).count("alvorin-sdk-host") == len(PANELS)
    figures = metrics(status_port)
    assert len({panel_value(figures, "alvorin_panel_sdk_host", p) for p in PANELS}) == len(PANELS)
    # A host of its own by the setting is no fault: no panel is set apart.
    assert all(panel_value(figures, "alvorin_panel_set_apart", p) == 0 for p in PANELS)
    # A panel that leaves the settings takes its host with it; the others keep theirs.
    kept = [{"port": e.port, "panel_id": p} for e, p in zip(emulators, PANELS) if p != PANELS[-1]]
    service.write_settings(kept, [f"status_port\t{status_port}", *settings])
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(rf"Paradox: panel_id {PANELS[-1]} has left the settings: its own SDK host "
                     rf"ends\n", timeout=30)
    assert wait_until(
        lambda: children(service.process.pid).count("alvorin-sdk-host") == len(kept), 15)
    assert wait_until(lambda: metrics(status_port)[("alvorin_sdk_hosts", ())] == len(kept), 15)
    # One host in a call that never returns: the stop's budget is shared, not one per host.
    fault.write_text("hang ControlArea\n")
    assert programs.client(service, 2).run("arm", "1").returncode == 0
    time.sleep(0.5)
    started = time.monotonic()
    assert service.stop() == 0
    assert time.monotonic() - started < 3.0


def hosts_of(status_port):
    figures = metrics(status_port)
    return {panel: panel_value(figures, "alvorin_panel_sdk_host", panel) for panel in PANELS}


def test_the_healthy_come_back_together_and_a_changed_entry_leaves_the_shared_host_alone(
        programs, tmp_path, monkeypatch):
    monkeypatch.setenv("ALVORIN_TEST_SDK_QUIET_MS", "3000")
    fault = ask_for_faults(monkeypatch, tmp_path)
    fault.write_text(f"panel-crash ConnectPanel {FAULTY}\n")
    emulators, service, _, status_port = watched_panels(programs)
    service.wait_log(rf"Paradox: panel_id {FAULTY} is set apart in an SDK host of its own", timeout=90)
    # The split moved a healthy panel away; after the quiet period it is back with the others.
    service.wait_log(r"Paradox: panel_id \d+ returns to the shared SDK host: its SDK host ran a "
                     r"quiet period\n", timeout=60)
    healthy = [panel for panel in PANELS if panel != FAULTY]
    assert wait_until(lambda: all(hosts_of(status_port)[p] == 0 for p in healthy), 30), \
        hosts_of(status_port)
    assert wait_until(lambda: all(linked_now(status_port)[p] for p in healthy), 60), \
        linked_now(status_port)
    assert wait_until(lambda: metrics(status_port)[("alvorin_sdk_hosts", ())] <= 2, 30)
    # The site mends the panel and gives it a new address: it starts again in a host of its own,
    # and the shared host, serving the healthy panels, is not ended.
    starts = metrics(status_port)[("alvorin_sdk_host_starts_total", ())]
    fault.write_text("")
    moved = programs.emulator()
    panels = [{"port": e.port, "panel_id": p} for e, p in zip(emulators, PANELS)]
    panels[PANELS.index(FAULTY)]["port"] = moved.port
    service.write_settings(panels, [f"status_port\t{status_port}"])
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(rf"Paradox: panel_id {FAULTY} starts again in an SDK host of its own: its "
                     rf"entry changed", timeout=60)
    assert wait_until(lambda: linked_now(status_port)[FAULTY], 60), linked_now(status_port)
    assert all(linked_now(status_port)[p] for p in healthy), linked_now(status_port)
    figures = metrics(status_port)
    assert figures[("alvorin_sdk_host_starts_total", ())] == starts + 1
    assert panel_value(figures, "alvorin_panel_sdk_host", FAULTY) != 0
    # A quiet period later, it too is back in the shared host: one host for all.
    assert wait_until(lambda: all(h == 0 for h in hosts_of(status_port).values()), 60), \
        hosts_of(status_port)
    assert wait_until(lambda: all(linked_now(status_port).values()), 60), linked_now(status_port)
    assert wait_until(lambda: metrics(status_port)[("alvorin_sdk_hosts", ())] == 1, 30)
    assert panel_value(metrics(status_port), "alvorin_panel_set_apart", FAULTY) == 0


def test_a_callback_stuck_in_one_host_holds_back_no_other_host(programs, tmp_path, monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    fault.write_text("panel-hang DisconnectPanel 2\n")
    emulators, service, watchers, _ = watched_panels(programs, ["sdk_process\tisolated"])
    for watcher in watchers.values():
        watcher.output.expect(r" tree 9$", timeout=30)
    # Panel 2's link drops: its connection-status callback calls DisconnectPanel, which never
    # returns, until its host's call limit (30 s) ends that host.
    emulators[1].ctl("link drop")
    service.wait_log(r"STATUS DISCONNECTED\n", timeout=15)
    for change in range(6):
        word, state = ("open", 1) if change % 2 == 0 else ("close", 2)
        for panel in (1, 3, 4):
            emulators[panel - 1].ctl(f"zone 1 {word}")
        for panel in (1, 3, 4):
            watchers[panel].output.expect(rf"update zone 1 state={state} ", timeout=5)
    # All of it while panel 2's callback still hung: the other hosts' events did not wait behind
    # it, and no host was ended.
    assert "did not return in time" not in service.log()
    assert "Paradox: the SDK host ended" not in service.log()
    started = time.monotonic()
    assert service.stop() == 0
    assert time.monotonic() - started < 3.0


def test_a_helper_process_of_the_library_hides_no_end_of_its_host(programs, tmp_path,
                                                                  monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    # The library starts a helper that outlives its host, then faults on panel 3's ConnectPanel.
    fault.write_text(f"helper load 0 60\npanel-crash ConnectPanel {FAULTY}\n")
    _, service, watchers, status_port = watched_panels(programs)
    service.wait_log(r"Paradox: the SDK host ended: signal 11 \(Segmentation fault\)\n", timeout=30)
    for panel in (1, 2):
        watchers[panel].output.expect(r'status "Connection lost"', timeout=15)
        watchers[panel].output.expect(r'status "Connection established"', timeout=30)
    assert wait_until(lambda: metrics(status_port)[("alvorin_sdk_host_starts_total", ())] >= 2, 15)
    started = time.monotonic()
    assert service.stop() == 0
    assert time.monotonic() - started < 3.0
