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
    assert all(panel_value(figures, "alvorin_panel_set_apart", p) == 1 for p in PANELS)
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


def test_a_set_apart_panel_whose_entry_changes_rejoins_the_shared_host(programs, tmp_path,
                                                                       monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    fault.write_text(f"panel-crash ConnectPanel {FAULTY}\n")
    emulators, service, _, status_port = watched_panels(programs)
    service.wait_log(rf"Paradox: panel_id {FAULTY} is set apart in an SDK host of its own", timeout=90)
    fault.write_text("")  # the site mends the panel and gives it a new address
    moved = programs.emulator()
    panels = [{"port": e.port, "panel_id": p} for e, p in zip(emulators, PANELS)]
    panels[PANELS.index(FAULTY)]["port"] = moved.port
    service.write_settings(panels, [f"status_port\t{status_port}"])
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(rf"Paradox: panel_id {FAULTY} rejoins the shared SDK host: its entry changed\n",
                     timeout=60)
    assert wait_until(lambda: linked_now(status_port)[FAULTY], 60), linked_now(status_port)
    figures = metrics(status_port)
    assert panel_value(figures, "alvorin_panel_set_apart", FAULTY) == 0
    assert panel_value(figures, "alvorin_panel_sdk_host", FAULTY) == 0
    assert figures[("alvorin_sdk_host_moves_total", (("reason", "rejoined"),))] == 1
