"""Settings reload in place: SIGHUP adds, changes and removes panels while every other panel's
servers stay linked; a file with a fault changes nothing, and the metrics say how reloads went."""
import os
import re
import signal
import time
from pathlib import Path

from conftest import free_port, wait_until
from test_status import metrics, status_json

EXAMPLE_PANEL = Path(__file__).resolve().parents[2] / "tools/emulator/example-panel.txt"
NEW_PASSWORD = "Renewed_pw_7"


def reload_count(port, result):
    return metrics(port)[("alvorin_settings_reloads_total", (("result", result),))]


def servers_of(port, panel_id):
    return metrics(port)[("alvorin_panel_servers_logged_in", (("panel_id", str(panel_id)),))]


def last_reload_successful(port):
    return metrics(port)[("alvorin_settings_last_reload_successful", ())]


def test_reload_adds_changes_and_removes_panels_while_the_others_stay(programs, tmp_path):
    # Panel 3's module already has the new password: the service's old one does not link it.
    panel_file = tmp_path / "panel3.txt"
    panel_file.write_text(EXAMPLE_PANEL.read_text().replace("user-code 4711", "user-code 9627")
                          .replace("password fenster", f"password {NEW_PASSWORD}"))
    emulators = {1: programs.emulator(), 2: programs.emulator(),
                 3: programs.emulator(panel_file=panel_file), 4: programs.emulator()}
    status_port = free_port()
    status_line = [f"status_port\t{status_port}"]
    panel = {i: {"port": e.port, "panel_id": i} for i, e in emulators.items()}
    service = programs.service([panel[1], panel[3], panel[4]], extra_lines=status_line)
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=20)
    watcher_1 = programs.client(service, 1).watch()
    watcher_1.output.expect(r" tree 9$", timeout=15)
    old_3 = programs.client(service, 3).watch()
    watcher_4 = programs.client(service, 4).watch()
    watcher_4.output.expect(r" tree 9$", timeout=15)
    assert wait_until(lambda: servers_of(status_port, 3) == 1)
    connected_before = sum("client connected" in line for line in emulators[1].output.lines)

    service.write_settings([panel[1], panel[2], dict(panel[3], password=NEW_PASSWORD)], status_line)
    asked = time.monotonic()
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(r"Settings reloaded: 1 panels added, 1 changed, 1 removed, 1 unchanged\n")
    watcher_2 = programs.client(service, 2).watch()
    watcher_2.output.expect(r" tree 9$", timeout=15)
    tree_after = time.monotonic() - asked
    print(f"reload asked to the added panel's tree at a server: {tree_after:.3f} s")

    # The removed panel's server and the one logged in with the old password are closed.
    assert wait_until(lambda: watcher_4.process.poll() is not None)
    assert wait_until(lambda: old_3.process.poll() is not None)
    assert service.log().count("connection destroyed\n") == 2
    new_3 = programs.client(service, 3, password=NEW_PASSWORD).watch()
    new_3.output.expect(r" tree \d+$", timeout=20)
    assert programs.client(service, 3).run("tree").returncode != 0

    # Panel 1's server saw nothing but its updates, and its panel was not linked again.
    emulators[1].ctl("zone 2 open")
    watcher_1.output.expect(r"update zone 2 state=1 arm=0")
    seen = watcher_1.output.lines[watcher_1.output.lines.index(
        next(line for line in watcher_1.output.lines if line.endswith(" tree 9"))) + 1:]
    assert all(" update " in line or line.startswith("  ") for line in seen), seen
    assert watcher_1.process.poll() is None
    assert sum("client connected" in line for line in emulators[1].output.lines) == connected_before
    assert reload_count(status_port, "applied") == 1
    assert last_reload_successful(status_port) == 1


def one_watched_panel(programs):
    """An emulated panel 1, the service with its status listener, and a server holding the tree."""
    emulator = programs.emulator()
    status_port = free_port()
    status_line = [f"status_port\t{status_port}"]
    service = programs.service([{"port": emulator.port, "panel_id": 1}], extra_lines=status_line)
    service.wait_log(r"Send new tree\n")
    watcher = programs.client(service, 1).watch()
    watcher.output.expect(r" tree 9$", timeout=15)
    return emulator, service, status_port, status_line, watcher


def test_settings_with_a_fault_change_nothing(programs):
    emulator, service, status_port, good, watcher = one_watched_panel(programs)
    faults = [
        ("a record without a port", lambda: (service.folder / "connection.ini").write_text(
            f"local_port\t{service.local_port}\nhost\t127.0.0.1\npanel_id\t1\nlogin\t9627\n"),
         "wrong port specified"),
        ("a bad status_port", lambda: service.write_settings(
            [{"port": emulator.port, "panel_id": 1}, {"port": emulator.port, "panel_id": 2}],
            ["status_port\t0"]),
         'wrong status_port specified: "0" is not a port number from 1 to 65535'),
    ]
    for refused, (name, write, fault) in enumerate(faults, start=1):
        write()
        service.process.send_signal(signal.SIGHUP)
        service.wait_log(f"{fault}\n(.|\n)*Settings not reloaded: {fault}\n")
        assert wait_until(lambda: reload_count(status_port, "refused") == refused), name
        assert last_reload_successful(status_port) == 0, name
    # The settings in force stay: panel 2 was never added, panel 1 still serves.
    assert programs.client(service, 2).run("tree").returncode != 0
    emulator.ctl("zone 2 open")
    watcher.output.expect(r"update zone 2 state=1 arm=0")
    assert reload_count(status_port, "applied") == 0
    assert "Connection lost" not in "\n".join(watcher.output.lines)


def test_listener_keys_wait_for_a_restart(programs):
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    service.wait_log(r"Send new tree\n")
    serving_port = service.local_port
    service.local_port = free_port()
    service.write_settings([{"port": emulator.port, "panel_id": 1}], ["status_address\t127.0.0.2"])
    service.local_port = serving_port
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(r"Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged\n"
                     r".*Settings reloaded without local_port, status_address: they take effect "
                     r"at the next start\n")
    # The servers still reach the service on the port it listens on.
    result = programs.client(service, 1).run("tree")
    assert result.returncode == 0 and "zone" in result.stdout, result.stderr


def test_a_number_that_cannot_be_read_refuses_the_reload(programs):
    emulator, service, status_port, status_line, watcher = one_watched_panel(programs)
    values = ["4294967301", "-5", "1e3", "99999999999999999999"]
    for refused, value in enumerate(values, start=1):
        service.write_settings([{"port": emulator.port, "panel_id": value}], status_line)
        service.process.send_signal(signal.SIGHUP)
        line = f'Settings not reloaded: panel_id cannot be read: "{value}"\n'
        service.wait_log(re.escape(line))
        print(line, end="")
        assert wait_until(lambda: reload_count(status_port, "refused") == refused), value
    # Panel 1 was neither moved to panel 0 nor removed: its server still gets its updates.
    emulator.ctl("zone 2 open")
    watcher.output.expect(r"update zone 2 state=1 arm=0")
    assert reload_count(status_port, "applied") == 0
    assert "Connection lost" not in "\n".join(watcher.output.lines)
    assert programs.client(service, 0).run("tree").returncode != 0


def test_a_settings_file_every_user_may_write_is_pointed_out(programs):
    emulator = programs.emulator()
    status_port = free_port()
    status_line = [f"status_port\t{status_port}"]
    service = programs.service([{"port": emulator.port, "panel_id": 1}], extra_lines=status_line)
    settings = service.folder / "connection.ini"
    service.stop()
    os.chmod(settings, 0o666)
    service.start()
    service.wait_log(r"connection.ini may be written by every user of this machine")
    assert wait_until(lambda: metrics(status_port)[
        ("alvorin_settings_file_writable_by_all", ())] == 1)
    assert status_json(status_port)["settings"]["file_writable_by_all"] is True
    os.chmod(settings, 0o600)
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(r"Settings reloaded: ")
    assert wait_until(lambda: metrics(status_port)[
        ("alvorin_settings_file_writable_by_all", ())] == 0)
    assert status_json(status_port)["settings"]["file_writable_by_all"] is False
    assert service.log().count("may be written by every user") == 1


def test_commands_of_logged_out_servers_are_dropped(programs):
    emulators = {1: programs.emulator(), 2: programs.emulator()}
    panel = {i: {"port": e.port, "panel_id": i} for i, e in emulators.items()}
    service = programs.service([panel[1], panel[2]])
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=20)
    # Panel 1's module stops answering: its commands wait behind the one under way.
    emulators[1].ctl("link stall")
    for _ in range(4):
        assert programs.client(service, 1).run("arm", "1").returncode == 0
    service.write_settings([panel[2]])
    service.process.send_signal(signal.SIGHUP)
    service.wait_log(r"Settings reloaded: 0 panels added, 0 changed, 1 removed, 1 unchanged\n")
    service.wait_log(r"Paradox: \d+ command\(s\) for panel 1 dropped: logged out\n", timeout=5)
