"""The panel library in a process of its own, end to end: a crash of the library costs its panels'
servers a link status and no connection, a stop during a call that never returns ends in
seconds, and the library still runs inside the service when the settings ask for it."""
import os
import time

from conftest import child_processes
from test_end_to_end import DEFAULT_TREE, read_tree

PANELS = (1, 2)


def children(pid):
    """The program names of a process's living child processes."""
    return [name for _, name in child_processes(pid) if name is not None]


def ask_for_faults(monkeypatch, tmp_path):
    """The stand-in library plays the fault that this file names; a sanitized host faults plainly."""
    fault = tmp_path / "fault"
    monkeypatch.setenv("ALVORIN_TEST_SDK_FAULT", str(fault))
    for sanitizer in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
        options = os.environ.get(sanitizer, "")
        monkeypatch.setenv(sanitizer, (options + ":" if options else "") + "handle_segv=0")
    return fault


def two_watched_panels(programs):
    emulators = [programs.emulator() for _ in PANELS]
    service = programs.service([{"port": e.port, "panel_id": p} for e, p in zip(emulators, PANELS)])
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=30)
    watchers = [programs.client(service, panel).watch() for panel in PANELS]
    for watcher in watchers:
        watcher.output.expect(r" tree 9$", timeout=15)
    return emulators, service, watchers


def test_a_crash_of_the_library_costs_its_servers_a_link_status_and_no_connection(
        programs, tmp_path, monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    emulators, service, watchers = two_watched_panels(programs)
    assert "alvorin-sdk-host" in children(service.process.pid)
    fault.write_text("crash ReadMonitoring\n")  # the next trouble poll crashes the library
    service.wait_log(r"Paradox: the SDK host ended: signal 11 \(Segmentation fault\)\n", timeout=15)
    for watcher in watchers:
        watcher.output.expect(r'status "Connection lost"', timeout=15)
        watcher.output.expect(r'status "Connection established"', timeout=30)
        # Read again whole by the new host: every state reaches the server that stayed.
        watcher.output.expect(r"update area 1 ", timeout=15)
        assert watcher.process.poll() is None
    assert read_tree(programs.client(service, 1)) == DEFAULT_TREE
    assert programs.client(service, 2).run("arm", "1").returncode == 0
    emulators[1].output.expect(r"client command: area 1 arm", timeout=15)


def test_a_stop_during_a_call_that_never_returns_ends_in_seconds(programs, tmp_path, monkeypatch):
    fault = ask_for_faults(monkeypatch, tmp_path)
    emulators, service, _ = two_watched_panels(programs)
    fault.write_text("hang ControlArea\n")
    assert programs.client(service, 1).run("arm", "1").returncode == 0
    time.sleep(0.5)  # the worker is inside the call that never returns
    started = time.monotonic()
    assert service.stop() == 0
    assert time.monotonic() - started < 3.0
    assert "Service stopped" in service.log()


def test_a_list_larger_than_the_hosts_own_buffers_reaches_the_server_whole(
        programs, tmp_path, monkeypatch):
    """A zone list of megabytes leaves the host straight from the library's text, after the
    answer's head: the server's tree holds every zone, and the host lives on."""
    zones = 3000  # about 2 MiB of UTF-16
    fault = ask_for_faults(monkeypatch, tmp_path)
    fault.write_text(f"large ReadAllZones {zones} 0\n")
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    service.wait_log(r"Send new tree\n", timeout=60)
    host = [pid for pid, name in child_processes(service.process.pid) if name == "alvorin-sdk-host"]
    zones_read = [number for kind, number in read_tree(programs.client(service, 1))
                  if kind == "zone"]
    assert zones_read == list(range(1, zones + 1))
    assert [pid for pid, name in child_processes(service.process.pid)
            if name == "alvorin-sdk-host"] == host


def test_the_library_runs_inside_the_service_when_the_settings_say_so(programs):
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}],
                               extra_lines=["sdk_process\tinside"])
    service.wait_log(r"Send new tree\n")
    assert "alvorin-sdk-host" not in children(service.process.pid)
    assert read_tree(programs.client(service, 1)) == DEFAULT_TREE
    assert programs.client(service, 1).run("pgm", "1", "on").returncode == 0
    emulator.output.expect(r"client command: pgm 1 on", timeout=15)


def test_a_bad_sdk_process_value_is_a_settings_fault(programs):
    service = programs.service([{"port": 1, "panel_id": 1}], wait=False,
                               extra_lines=["sdk_process\tbeside"])
    service.wait_log(r'wrong sdk_process specified: "beside" is none of "separate", "isolated" and "inside"\n')
