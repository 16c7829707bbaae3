"""alvorin.exe as a Windows service under Wine's service control manager: its command words with
their texts and codes, a real server session through it, its stop sequence, and a fault it stops
itself for; in a Wine that runs 32-bit programs, the x64 service with a 32-bit library and the
x86 SDK host. Wine answers some requests unlike Windows; the tests pin what Wine does, and the
README lists the differences."""
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import (HERE, WINE_RUN, WindowsService, events, harness, hosts_running,
                      serves_a_server, wine, wine_path)

HELP = ('Alvorin communication service\nOptions:\n"install" - install service\n'
        '"start" - start service\n"stop" - stop service\n"reload" - reload service settings\n'
        '"delete" - delete service\n"seal" - seal the panels\' passwords in connection.ini\n'
        '"check" [file] [--json] - show what the service reads from connection.ini\n')
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Alvorin"
RUNNING, STOPPED = 4, 1


@pytest.fixture
def service(windows_bin, emulator, tmp_path):
    # A folder with a blank, as under "Program Files": the registered path must be quoted.
    installed = WindowsService(windows_bin, tmp_path / "Program Files" / "Alvorin", emulator.port)
    yield installed
    installed.remove()


def registered_image_path():
    answer = wine("reg.exe", "query", SERVICE_KEY, "/v", "ImagePath").stdout
    return answer.split("REG_SZ", 1)[1].strip()


def test_from_a_console_the_program_only_logs_the_dispatcher_error(windows_bin, tmp_path):
    program = WindowsService(windows_bin, tmp_path / "console", panel_port=1)
    run = program.word()
    assert run.stdout == ""
    assert program.log().rstrip().endswith("Service Dispatcher start error: 1063")
    assert program.word("help").stdout == HELP
    assert program.word("help", "install").stdout == "Invalid arguments\n"
    assert program.word("Install").stdout == ""


def test_install_twice_registers_the_quoted_path_once(service):
    installed = service.word("install")
    assert installed.stdout == "Success install service\n"
    # Wine takes the restart actions but refuses the flag that applies them to non-crash
    # failures; the refusal goes to standard error and does not undo the installation.
    assert installed.stderr in ("", "Service restart on a non-crash failure not set: error 124\n")
    assert service.word("install").stdout == "Service create error: 1073\n"
    assert registered_image_path() == f'"{wine_path(service.folder / "alvorin.exe")}"'


def test_started_service_serves_a_server_and_stops_after_its_stop_sequence(service, emulator,
                                                                          linux_bin):
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    harness.wait_for_port(service.local_port, timeout=30)
    assert service.status() == {"state": RUNNING, "exit": 0}

    watcher = harness.Client(linux_bin, service, 1).watch()
    try:
        watcher.output.expect(r" tree 9$", timeout=30)
        emulator.ctl("zone 2 open")
        watcher.output.expect(r"update zone 2 state=1 arm=0")
        assert harness.Client(linux_bin, service, 1).run("arm", "1").returncode == 0
        watcher.output.expect(r"update area 1 state=4 arm=1")
    finally:
        watcher.stop()

    assert service.word("start").stdout == "Start service error: 1056\n"
    assert service.word("stop").stdout == "Success stop service\n"
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    assert service.status() == {"state": STOPPED, "exit": 0}
    service.wait_log("Service stopped")
    assert service.word("stop").stdout == "Stop service error: 1062\n"


def test_reload_adds_a_panel_to_the_running_service(service, linux_bin):
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    harness.wait_for_port(service.local_port, timeout=30)
    added = harness.Emulator(linux_bin).start()
    watcher = harness.Client(linux_bin, service, 2)
    try:
        settings = service.folder / "connection.ini"
        kept = settings.read_text()
        # A file the service would refuse is checked first and never sent.
        settings.write_text(kept.replace("login\t9627\n", ""))
        refused = service.word("reload")
        assert (refused.returncode, refused.stdout) == (
            1, 'Settings not reloaded: wrong login specified\n'
               'The service was not asked; "check" shows what it reads\n'), refused
        assert "Reloading the settings" not in service.log()
        # An accepted one is sent, and the word prints the service's answer.
        settings.write_text(kept + f"host\t127.0.0.1\nport\t{added.port}\npanel_id\t2\n"
                                   "login\t9627\npassword\tvintare\n")
        reloaded = service.word("reload")
        assert (reloaded.returncode, reloaded.stdout) == (
            0, "Settings reloaded: 1 panels added, 0 changed, 0 removed, 1 unchanged\n"), reloaded
        watcher = harness.Client(linux_bin, service, 2).watch()
        watcher.output.expect(r" tree 9$", timeout=30)
    finally:
        watcher.stop()
        added.stop()
    assert service.status() == {"state": RUNNING, "exit": 0}
    assert service.word("stop").stdout == "Success stop service\n"
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    stopped = service.word("reload")
    assert (stopped.returncode, stopped.stdout) == (1, "Reload service error: 1062\n")


def answer_once_gone(service, word):
    """What a command word prints about a service that is gone. Asking then changes nothing, so a
    run that printed nothing (its output lost, or the program ended before it printed: under the
    emulated guest's processor Wine at times ends a program with a stray trap, said only on its
    standard error) is asked again, three times at most. A failure shows every run, each with its
    exit code and standard error."""
    runs = []
    while len(runs) < 3 and not (runs and runs[-1].stdout):
        runs.append(service.word(word))
    assert runs[-1].stdout and runs[-1].returncode == 0, runs
    return runs[-1].stdout


def test_delete_leaves_a_running_service_running_until_it_is_stopped(service):
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    harness.wait_for_port(service.local_port, timeout=30)
    assert service.word("delete").stdout == "Success delete service\n"
    assert service.status() == {"state": RUNNING, "exit": 0}
    assert service.word("stop").stdout == "Success stop service\n"
    service.wait_log("Service stopped")
    assert harness.wait_until(lambda: service.status() == {"error": 1060}, timeout=30)
    for word in ("start", "stop", "delete"):
        assert answer_once_gone(service, word) == "Open service error: 1060\n"


def test_service_that_cannot_listen_stops_with_the_fault_as_its_exit_code(service):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", service.local_port))
        holder.listen()
        assert service.word("install").stdout == "Success install service\n"
        assert service.word("start").stdout == "Success start service\n"
        assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    reason = f"Can't listen for servers on port {service.local_port}: "
    service.wait_log(reason)
    # The reason alone, without the library's step word and source location.
    line = next(line for line in service.log().splitlines() if reason in line)
    assert line.split(reason)[1].strip() and "bind" not in line and "[" not in line, line
    service.wait_log("Service stopped")
    assert service.status() == {"state": STOPPED, "exit": 10048}  # WSAEADDRINUSE
    # The manager holds a Windows error code, and the Event Log entry says so.
    assert harness.wait_until(
        lambda: events()[-2:] == ["the listener could not start", "Windows error code 10048"],
        timeout=10), events()[-4:]


SEALED = re.compile(r"^password\tsealed\.([0-9a-f]+)$", re.M)


def sealed_settings(service):
    """Seals the service's settings; the file's text and the sealed value's digits."""
    sealed = service.word("seal")
    assert sealed.stdout.startswith("panel entry 1 (line 2): password sealed\n"), sealed.stdout
    assert sealed.returncode == 0
    text = (service.folder / "connection.ini").read_text()
    return text, SEALED.search(text)[1]


def test_a_sealed_password_serves_a_server_that_presents_the_clear_one(service, windows_bin,
                                                                      linux_bin):
    settings = service.folder / "connection.ini"
    access = wine(windows_bin / "file_access.exe", wine_path(settings)).stdout
    clear = settings.read_text()
    text, digits = sealed_settings(service)
    # The rest of the file byte for byte, and its access list kept.
    assert text == clear.replace("password\tvintare", f"password\tsealed.{digits}")
    assert wine(windows_bin / "file_access.exe", wine_path(settings)).stdout == access
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    serves_a_server(service, linux_bin)
    # A reload opens the value again.
    service.word("reload")
    service.wait_log("Settings reloaded: ")
    assert digits[:16] not in service.log() and "vintare" not in service.log()
    assert service.word("check").returncode == 0


def test_a_damaged_sealed_value_refuses_the_file_and_names_its_entry(service, linux_bin):
    text, digits = sealed_settings(service)
    damaged = text.replace(digits, digits[:-8] + ("0" * 8 if digits[-8:] != "0" * 8 else "1" * 8))
    (service.folder / "connection.ini").write_text(damaged)
    fault = ("the password of panel entry 1 (panel_id 1) cannot be unsealed: it was sealed on "
             "another machine, or it is damaged (error 13)")
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    service.wait_log("please fix ini file")
    assert fault in service.log() and digits[:16] not in service.log()
    # Mended, the service starts; damaged again, a reload keeps the settings in force.
    assert service.word("stop").stdout == "Success stop service\n"
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    (service.folder / "connection.ini").write_text(text)
    assert service.word("start").stdout == "Success start service\n"
    serves_a_server(service, linux_bin)
    (service.folder / "connection.ini").write_text(damaged)
    refused = service.word("reload")
    assert refused.returncode == 1 and fault in refused.stdout, refused.stdout
    serves_a_server(service, linux_bin)


def test_wine_opens_a_value_sealed_in_another_prefix(service, linux_bin, tmp_path):
    """Windows binds the machine's seal to the machine. Wine's Data Protection API keys a seal by
    the user's name and the entropy only, so another prefix of the same user opens it: this pins
    what Wine does (the README lists it), and a damaged value stands for another machine's."""
    other = dict(os.environ, WINEPREFIX=str(tmp_path / "other-prefix"))
    subprocess.run([str(HERE / "wine-prefix.sh"), "up"], env=other, check=True,
                   capture_output=True, timeout=300)
    try:
        sealed = subprocess.run([str(WINE_RUN), str(service.folder / "alvorin.exe"), "seal"],
                                env=other, cwd=service.folder, capture_output=True, text=True,
                                timeout=60)
        assert "password sealed" in sealed.stdout, sealed.stdout + sealed.stderr
    finally:
        subprocess.run([str(HERE / "wine-prefix.sh"), "down"], env=other, timeout=60)
    assert SEALED.search((service.folder / "connection.ini").read_text())
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    serves_a_server(service, linux_bin)


def runs_x86_programs(windows_bin):
    """Whether this Wine runs 32-bit programs (wine32 and a kernel that runs them): the x86 SDK
    host, started by hand, then says that the service starts it."""
    ran = wine(windows_bin / "alvorin-sdk-host-x86.exe")
    return "it does not run on its own" in ran.stderr


def test_the_x64_service_drives_a_32_bit_library_through_the_x86_host(service, emulator,
                                                                      windows_bin, linux_bin):
    """A site's 32-bit library beside the x64 service: the x86 host loads it and the panel is
    served and commanded through it."""
    if not (windows_bin / "x86").is_dir():
        pytest.skip("only the x64 build carries the x86 host")
    if not runs_x86_programs(windows_bin):
        # In the guest, which is there to run them, that is a fault and no reason to skip.
        done = pytest.fail if os.environ.get("ALVORIN_WINE_RUNS_X86") else pytest.skip
        done("Wine here runs no 32-bit program (tests/guest runs this in a guest whose Wine does)")
    shutil.copy2(windows_bin / "x86" / "ParadoxAPI.dll", service.folder / "ParadoxAPI.dll")
    shutil.copy2(windows_bin / "alvorin-sdk-host-x86.exe", service.folder)
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"
    service.wait_log("Paradox: Paradox API loaded from", timeout=60)
    assert hosts_running(r"alvorin-sdk-host-x86\.exe") == 1, service.log()[-3000:]
    watcher = harness.Client(linux_bin, service, 1).watch()
    try:
        watcher.output.expect(r" tree 9$", timeout=60)
        assert harness.Client(linux_bin, service, 1).run("arm", "1").returncode == 0
        watcher.output.expect(r"update area 1 state=4 arm=1", timeout=30)
    finally:
        watcher.stop()
    assert service.word("stop").stdout == "Success stop service\n"
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
