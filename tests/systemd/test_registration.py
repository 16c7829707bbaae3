"""The command words on systemd, against a stand-in manager on a private bus."""
import errno
import os
import re

from conftest import copy_program, run_word, verify_unit

UNIT = "alvorin.service"


def words(program, manager, *names):
    return [run_word(program, name, manager.address, manager.units) for name in names]


def test_install_start_reload_stop_delete(bin_dir, folder, manager):
    # A blank and a percent sign in the folder must stay part of one path in the unit.
    program = copy_program(bin_dir, folder / "Alvorin 100%")
    # The reload's answer is the first outcome after the line of a reload that began after it
    # asked; what the log held before is not it.
    stamp = "15-12-2026 01:00:00 "
    (program.parent / "alvorin.log").write_text(f"{stamp}Settings not reloaded: earlier\n")
    manager.answer_reloads(program.parent / "alvorin.log", [
        f"{stamp}Settings not reloaded: a reload under way", f"{stamp}Reloading the settings",
        f"{stamp}Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged"])
    runs = words(program, manager, "install", "start", "reload", "stop", "delete")
    assert [r.stdout for r in runs] == [
        "Success install service\n", "Success start service\n",
        "Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged\n",
        "Success stop service\n", "Success delete service\n"]
    assert [r.returncode for r in runs] == [0] * 5
    assert [r.stderr for r in runs] == [""] * 5
    assert manager.calls("StartUnit") == [(UNIT, "replace")]
    assert manager.calls("ReloadUnit") == [(UNIT, "replace")]
    assert manager.calls("StopUnit") == [(UNIT, "replace")]
    # Once after writing the unit, once after removing it.
    assert len(manager.calls("Reload")) == 2
    assert not (manager.units / UNIT).exists()


def test_deleted_unit_that_still_runs_can_be_stopped(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "run")
    runs = words(program, manager, "install", "start", "delete", "stop", "start")
    assert [r.stdout for r in runs] == [
        "Success install service\n", "Success start service\n", "Success delete service\n",
        "Success stop service\n", f"Open service error: {errno.ENOENT}\n"]
    assert manager.calls("StopUnit") == [(UNIT, "replace")]


def test_installed_unit_runs_the_program_confined_and_passes_verify(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "Alvorin 100%")
    assert run_word(program, "install", manager.address, manager.units).stdout == \
        "Success install service\n"
    unit = manager.units / UNIT
    text = unit.read_text()
    quoted_folder = str(program.parent).replace("%", "%%")
    assert f'ExecStart="{quoted_folder}/alvorin"\n' in text
    assert f'ReadWritePaths="{quoted_folder}"\n' in text
    assert f'ExecReload="{quoted_folder}/alvorin" reload $MAINPID\n' in text
    for line in ("Type=notify", "Restart=on-failure", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "WatchdogSec=",
                 "SystemCallFilter=@system-service", "ProtectProc=invisible", "ProcSubset=pid",
                 "DevicePolicy=closed"):
        assert "\n" + line in text
    # No service user can be assumed for a program put anywhere by hand.
    assert "\nUser=root\n" in text and not re.search(r"@\w+@", text)  # every blank filled
    assert oct(unit.stat().st_mode & 0o777) == "0o644"
    verify_unit(unit)


def test_install_again_keeps_the_unit(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "run")
    first = run_word(program, "install", manager.address, manager.units)
    (manager.units / UNIT).write_text("edited\n")
    second = run_word(program, "install", manager.address, manager.units)
    assert first.stdout == "Success install service\n"
    assert second.stdout == f"Service create error: {errno.EEXIST}\n"
    assert (manager.units / UNIT).read_text() == "edited\n"
    assert len(manager.calls("Reload")) == 1


def test_unknown_unit(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "run")
    runs = words(program, manager, "start", "stop", "reload", "delete")
    assert [r.stdout for r in runs] == [f"Open service error: {errno.ENOENT}\n"] * 4
    assert manager.calls("StartUnit") == [] and manager.calls("StopUnit") == []


def test_unit_installed_elsewhere_is_not_deleted(bin_dir, folder, manager):
    # The manager knows the unit, but not from the folder that install writes to (the package's).
    program = copy_program(bin_dir, folder / "run")
    (manager.units / UNIT).write_text("[Service]\n")
    other = folder / "other-units"
    other.mkdir()
    result = run_word(program, "delete", manager.address, other)
    assert result.stdout == f"Delete service error: {errno.ENOENT}\n"
    assert (manager.units / UNIT).exists()


def test_access_denied(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "run")
    run_word(program, "install", manager.address, manager.units)
    manager.refuse()
    runs = words(program, manager, "start", "stop", "reload")
    assert [r.stdout for r in runs] == [f"Start service error: {errno.EACCES}\n",
                                        f"Stop service error: {errno.EACCES}\n",
                                        f"Reload service error: {errno.EACCES}\n"]


def test_refused_reload_is_a_warning(bin_dir, folder, manager):
    program = copy_program(bin_dir, folder / "run")
    manager.refuse()
    installed = run_word(program, "install", manager.address, manager.units)
    deleted = run_word(program, "delete", manager.address, manager.units)
    assert installed.stdout == "Success install service\n"
    assert deleted.stdout == "Success delete service\n"
    for run in (installed, deleted):
        assert "systemctl daemon-reload" in run.stderr
    assert not (manager.units / UNIT).exists()


def test_manager_unreachable(bin_dir, folder, empty_bus):
    program = copy_program(bin_dir, folder / "run")
    units = folder / "units"
    units.mkdir()
    cases = [("unix:path=" + str(folder / "no-bus"), errno.ENOENT),  # no bus at all
             (empty_bus, errno.ENXIO)]  # a bus on which no manager runs
    for address, code in cases:
        for word in ("install", "start", "stop", "reload", "delete"):
            result = run_word(program, word, address, units)
            assert result.stdout == f"Open Service Control Manager error: {code}\n", (word, address)
            # A reload that was not made says so in its exit code.
            assert result.returncode == (1 if word == "reload" else 0)
    assert os.listdir(units) == []
