"""The Windows service's defences under Wine's service control manager: only stop and shutdown
stop it, the settings file it writes is closed to users, the SDK library never comes from a PATH
folder, a crash or a hang of the library costs its host process and no server link, a 32-bit
library gets the x86 host, a stuck stop of a library inside the service ends (normally, since it
was asked for), also one during start-up, a stuck thread ends the service with its own code, and
what it writes to the Event Log.

These tests run in a prefix of their own, whose system environment (which Wine's service manager
reads when it starts) puts a planted folder on the PATH, makes the stalling library's connection
attempts never return, has the slow library's loading take LOAD_SECONDS and has the stand-in
library play the fault that the planted folder's FAULT_FILE names."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import (HERE, WindowsService, events, harness, hosts_running, serves_a_server, wine,
                      wine_path)

RUNNING, STOP_PENDING, STOPPED = 4, 3, 1
SPECIFIC_ERROR = 1066
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Alvorin"
# Everyone, Users, Authenticated Users, Interactive.
USER_GROUPS = {"S-1-1-0", "S-1-5-32-545", "S-1-5-11", "S-1-5-4"}
# How much slower than this machine the processor runs: more than 1 in an emulated guest, whose
# runs stretch the stops' time bounds by it.
TIME_SCALE = float(os.environ.get("ALVORIN_TEST_TIME_SCALE", "1"))
# Well past the stop limit of alvorin_short_limits.exe (4 s).
LOAD_SECONDS = round(10 * TIME_SCALE)
FAULT_FILE = "sdk-fault.txt"


def prefix_script(word):
    subprocess.run([str(HERE / "wine-prefix.sh"), word], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """A folder on the services' PATH, in a prefix of this module's own."""
    saved = os.environ.get("WINEPREFIX")
    os.environ["WINEPREFIX"] = str(tmp_path_factory.mktemp("hardened") / "prefix")
    folder = tmp_path_factory.mktemp("planted")
    try:
        prefix_script("up")
        path = f"{wine_path(folder)};%SystemRoot%\\system32;%SystemRoot%"
        for name, kind, value in (("PATH", "REG_EXPAND_SZ", path),
                                  ("ALVORIN_TEST_CONNECT_DELAY_MS", "REG_SZ", "-1"),
                                  ("ALVORIN_TEST_LOAD_DELAY_MS", "REG_SZ", str(LOAD_SECONDS * 1000)),
                                  ("ALVORIN_TEST_SDK_FAULT", "REG_SZ", wine_path(folder / FAULT_FILE))):
            added = wine("reg.exe", "add", ENVIRONMENT_KEY, "/v", name, "/t", kind, "/d", value, "/f")
            assert added.returncode == 0, added.stdout + added.stderr
        # The service manager reads the system environment when it starts.
        prefix_script("down")
        prefix_script("up")
        yield folder
    finally:
        prefix_script("down")
        if saved is None:
            del os.environ["WINEPREFIX"]
        else:
            os.environ["WINEPREFIX"] = saved


@pytest.fixture
def service(planted, windows_bin, emulator, tmp_path):
    installed = WindowsService(windows_bin, tmp_path / "Program Files" / "Alvorin", emulator.port)
    yield installed
    installed.remove()


def control(windows_bin, code):
    return wine(windows_bin / "service_control.exe", code).stdout.strip()


def started(service):
    assert service.word("install").stdout == "Success install service\n"
    assert service.word("start").stdout == "Success start service\n"


def stall(service, windows_bin, program="alvorin.exe", library="stalling_panel_sdk.dll",
          inside=True):
    """The service's folder with a library whose connection attempt (or loading) never ends, run
    inside the service unless told otherwise."""
    shutil.copy2(windows_bin / library, service.folder / "ParadoxAPI.dll")
    shutil.copy2(windows_bin / program, service.folder / "alvorin.exe")
    if inside:
        with open(service.folder / "connection.ini", "a") as settings:
            settings.write("sdk_process\tinside\n")


def started_inside_a_hung_call(service):
    """Starts the stalled service and waits until its worker is inside the connection attempt
    that never returns."""
    started(service)
    service.wait_log("Paradox: Paradox API loaded from")
    harness.wait_for_port(service.local_port, timeout=30)
    time.sleep(1)


def pending_until_stopped(service, limit):
    """Asks for a stop; the stop-pending statuses seen until it ended, and the seconds it took."""
    asked = time.monotonic()
    assert service.word("stop").stdout == "Success stop service\n"
    pending = []
    while time.monotonic() - asked < limit:
        status = service.status()
        if status.get("state") != STOP_PENDING:
            break
        pending.append(status)
        time.sleep(1)
    return pending, time.monotonic() - asked


def assert_rising_check_points(pending, reports):
    """Check points rise while the stop runs; each wait hint reaches past the next report."""
    checkpoints = [status["checkpoint"] for status in pending]
    assert len(checkpoints) >= reports and checkpoints == sorted(checkpoints), checkpoints
    assert checkpoints[-1] > checkpoints[0]
    assert all(status["hint"] >= 1000 for status in pending)


def test_only_stop_and_shutdown_stop_the_service(service, windows_bin, linux_bin, emulator):
    started(service)
    harness.wait_for_port(service.local_port, timeout=30)
    # Interrogate, and user-defined controls: rights every interactive user holds by default.
    assert control(windows_bin, 4) == f"ok state={RUNNING}"
    for code in (128, 128, 200):
        assert control(windows_bin, code) == f"ok state={RUNNING}"
    serves_a_server(service, linux_bin)
    ignored = [line for line in service.log().splitlines() if "ignored" in line]
    assert [line.split(" ", 2)[2] for line in ignored] == [
        "Control 128 ignored: only stop and shutdown stop the service",
        "Control 200 ignored: only stop and shutdown stop the service"]
    assert "Service stopped" not in service.log()

    # A lost link is an entry at once; its return within the same minute is not.
    emulator.ctl("link drop")
    assert harness.wait_until(lambda: events()[-2:] == [str(service.local_port), "1"], timeout=30)
    emulator.ctl("link accept")
    assert harness.wait_until(lambda: service.log().count("Send new tree") == 2, timeout=60)

    assert service.word("stop").stdout == "Success stop service\n"
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    assert service.status() == {"state": STOPPED, "exit": 0}
    last = [str(service.local_port), "1", "asked by the service manager"]
    assert harness.wait_until(lambda: events()[-3:] == last, timeout=20), events()[-3:]


def test_settings_file_the_service_writes_is_closed_to_users(service, windows_bin):
    settings = service.folder / "connection.ini"
    # The file the test wrote is open to every user: pointed out once, naming the file.
    started(service)
    service.wait_log("may be read by every user of this machine")
    assert service.log().count("may be read by every user") == 1
    assert wine_path(settings) in service.log()
    service.word("stop")
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)

    settings.unlink()
    assert service.word("start").stdout == "Success start service\n"
    service.wait_log("default ini file created at")
    access = wine(windows_bin / "file_access.exe", wine_path(settings)).stdout.split("\n")
    # Wine keeps no access list of its own: it reads the list back from the file's mode, so it
    # shows neither the protected mark nor the two entries, only that no user group is allowed.
    assert access[0] in ("protected=1", "protected=0")
    allowed = {line.split()[1] for line in access[1:] if line.startswith("allow ")}
    assert allowed and not allowed & USER_GROUPS, access
    # Wine maps the list to the file's mode: nothing for others.
    assert settings.stat().st_mode & 0o007 == 0
    assert service.log().count("may be read by every user") == 1


def test_sdk_library_is_not_taken_from_a_path_folder(service, planted):
    shutil.move(service.folder / "ParadoxAPI.dll", planted / "ParadoxAPI.dll")
    try:
        started(service)
        service.wait_log("Paradox: Paradox API can not be loaded")
        assert harness.wait_until(lambda: "ParadoxAPI" in events(), timeout=20), events()
        service.word("stop")
        assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=30)
    finally:
        shutil.move(planted / "ParadoxAPI.dll", service.folder / "ParadoxAPI.dll")
    assert service.word("start").stdout == "Success start service\n"
    library = wine_path(service.folder / "ParadoxAPI.dll")
    service.wait_log(f"Paradox: Paradox API loaded from {library}")


def own_hosts(service):
    """The SDK hosts started from the service's own folder: pgrep sees every Wine prefix on the
    machine, and another test (the platform test's host, run beside this one) may run one too."""
    folder = re.sub(r"([][.*+?(){}|^$\\])", r"\\\1", wine_path(service.folder))
    return hosts_running(folder + r"\\alvorin-sdk-host\.exe")


def test_a_crash_of_the_library_costs_its_host_and_no_server_link(service, planted, linux_bin):
    started(service)
    harness.wait_for_port(service.local_port, timeout=30)
    assert harness.wait_until(lambda: own_hosts(service) == 1, timeout=30)
    watcher = harness.Client(linux_bin, service, 1).watch()
    try:
        watcher.output.expect(r" tree 9$", timeout=30)
        (planted / FAULT_FILE).write_text("crash ReadMonitoring\n")  # the next trouble poll
        service.wait_log("Paradox: the SDK host ended: exception 0xC0000005\n", timeout=30)
        # The panel's own "link lost" entry may follow it at once.
        assert harness.wait_until(lambda: "exception 0xC0000005" in events()[-2:],
                                  timeout=20), events()[-3:]
        watcher.output.expect(r'status "Connection lost"', timeout=15)
        # A new host reads the panel whole: the server that stayed gets every state again.
        watcher.output.expect(r'status "Connection established"', timeout=30)
        watcher.output.expect(r"update area 1 ", timeout=15)
        assert watcher.process.poll() is None
        # The crashed host is gone within a bound, the new one stays: Wine may tell the service how
        # a process ended a moment before its last thread is gone, more so on a busy machine.
        assert harness.wait_until(lambda: own_hosts(service) == 1, timeout=10 * TIME_SCALE), \
            own_hosts(service)
    finally:
        watcher.stop()
        (planted / FAULT_FILE).unlink(missing_ok=True)


def test_a_panel_on_which_the_library_faults_is_set_apart(service, planted, linux_bin):
    """A library that crashes whenever it connects panel 2 ends up serving it in a host of its
    own, said in the log and the Event Log, while panel 1's server stays linked."""
    faulty = harness.Emulator(linux_bin).start()
    watcher = None
    try:
        with open(service.folder / "connection.ini", "a") as settings:
            settings.write(f"host\t127.0.0.1\nport\t{faulty.port}\npanel_id\t2\nlogin\t9627\n"
                           "password\tvintare\n")
        (planted / FAULT_FILE).write_text("panel-crash ConnectPanel 2\n")
        started(service)
        service.wait_log("Paradox: panel_id 2 is set apart in an SDK host of its own: the library "
                         "ended twice while serving it\n", timeout=60 * TIME_SCALE)
        assert harness.wait_until(
            lambda: "the library ended twice while serving it" in events(), timeout=20), events()
        watcher = harness.Client(linux_bin, service, 1).watch()
        watcher.output.expect(r" tree 9$", timeout=60 * TIME_SCALE)
        assert watcher.process.poll() is None
    finally:
        if watcher:
            watcher.stop()
        faulty.stop()
        (planted / FAULT_FILE).unlink(missing_ok=True)


def test_a_stop_during_a_call_that_never_returns_ends_in_seconds(service, windows_bin):
    stall(service, windows_bin, inside=False)
    started_inside_a_hung_call(service)
    _, took = pending_until_stopped(service, 30)
    assert service.status() == {"state": STOPPED, "exit": 0}
    assert took < 6 * TIME_SCALE, took
    assert "Service stopped\n" in service.log()
    assert harness.wait_until(lambda: hosts_running() == 0, timeout=10)


def test_the_host_never_outlives_the_service(service):
    """Its job object and the end of its channel end it with the service's process, however that
    ends."""
    started(service)
    service.wait_log("Paradox: Paradox API loaded from")
    assert harness.wait_until(lambda: hosts_running() == 1, timeout=30)
    found = subprocess.run(["pgrep", "-f", r"[\\/]alvorin\.exe"], capture_output=True, text=True)
    assert len(found.stdout.split()) == 1, found.stdout
    os.kill(int(found.stdout), signal.SIGKILL)
    assert harness.wait_until(lambda: hosts_running() == 0, timeout=20)


def test_a_32_bit_library_gets_the_x86_host(service, windows_bin):
    """Wine runs no 32-bit program on this machine: the x64 host plays the x86 one under its name,
    and the service's own host is taken away, so only the x86 host's name can start."""
    if not (windows_bin / "x86").is_dir():
        pytest.skip("only the x64 build drives an x86 host; the x86 build has one host")
    shutil.copy2(windows_bin / "x86" / "ParadoxAPI.dll", service.folder / "ParadoxAPI.dll")
    shutil.copy2(windows_bin / "alvorin-sdk-host.exe", service.folder / "alvorin-sdk-host-x86.exe")
    (service.folder / "alvorin-sdk-host.exe").unlink()
    started(service)
    service.wait_log("Paradox: Paradox API can not be loaded\n")
    assert "can not be started" not in service.log()
    assert hosts_running("alvorin-sdk-host-x86.exe") == 1


def test_stuck_stop_that_was_asked_for_ends_normally(service, windows_bin):
    stall(service, windows_bin)
    started_inside_a_hung_call(service)
    pending, took = pending_until_stopped(service, 40)
    # An operator's stop: a failure's exit code would have the recovery actions undo it.
    assert service.status() == {"state": STOPPED, "exit": 0}
    assert 15 < took < 30, took
    assert_rising_check_points(pending, 5)
    reason = "the stop sequence is stuck joining the panel worker"
    service.wait_log(f"Service stopped as asked, though {reason}")
    # Wine writes the entry after the log line, and may write it late.
    assert harness.wait_until(lambda: events()[-1:] == [reason], timeout=20), events()[-3:]
    # The manager may start it again at once (with a library that lets it stop).
    shutil.copy2(windows_bin / "ParadoxAPI.dll", service.folder / "ParadoxAPI.dll")
    assert service.word("start").stdout == "Success start service\n"
    assert harness.wait_until(lambda: service.status().get("state") == RUNNING, timeout=30)


def test_watchdog_ends_a_service_whose_worker_is_stuck(service, windows_bin):
    stall(service, windows_bin, "alvorin_short_limits.exe")
    started(service)
    assert harness.wait_until(lambda: service.status().get("state") == STOPPED, timeout=40)
    assert service.status() == {"state": STOPPED, "exit": SPECIFIC_ERROR, "specific": 3}
    service.wait_log("Watchdog: the panel worker has made no progress for 6 s")
    service.wait_log("Service stopped itself: the watchdog found the panel worker stuck (code 3)")
    last = ["panel worker", "6", "the watchdog found the panel worker stuck",
            "service-specific code 3"]
    assert harness.wait_until(lambda: events()[-4:] == last, timeout=20), events()[-4:]
    # The service sets its own recovery actions; Wine keeps none and refuses the non-crash flag.
    assert "Service restart on a non-crash failure not set: error 124" in service.log()


def test_stop_while_the_library_still_loads_comes_under_the_stop_bound(service, windows_bin):
    """The library's loading outlasts the stop limit: the stop is reported moving, and past the
    limit the step that holds it is named. Under Wine the service then ends only once the loading
    is over: Wine's printing of the Event Log entry waits for the program loader, which the
    loading holds (the Linux program test shows a loading that never ends)."""
    stall(service, windows_bin, "alvorin_short_limits.exe", "slow_loading_panel_sdk.dll")
    started(service)
    assert harness.wait_until(lambda: service.status().get("state") == RUNNING, timeout=30)
    time.sleep(2)  # start-up is inside the library's loading
    assert "Paradox API loaded" not in service.log()
    pending, took = pending_until_stopped(service, 30)
    assert service.status() == {"state": STOPPED, "exit": 0}
    assert took < LOAD_SECONDS + 5, took
    assert_rising_check_points(pending, 2)
    reason = "the stop sequence is stuck waiting for the start-up, loading the panel SDK"
    service.wait_log(f"Service stopped as asked, though {reason}")
    # Wine writes the entry once the loading is over, when the start-up that the loading held
    # may write its own entry too.
    assert harness.wait_until(lambda: reason in events()[-2:], timeout=20), events()[-3:]


def test_install_registers_the_event_source_and_delete_removes_it(service):
    assert service.word("install").stdout == "Success install service\n"
    values = wine("reg.exe", "query", EVENT_SOURCE_KEY).stdout
    program = wine_path(service.folder / "alvorin.exe")
    assert re.search(r"EventMessageFile\s+REG_EXPAND_SZ\s+" + re.escape(program) + r"\s*$", values,
                     re.MULTILINE), values
    assert re.search(r"TypesSupported\s+REG_DWORD\s+0x7\s*$", values, re.MULTILINE), values
    deleted = service.word("delete")
    assert deleted.stdout == "Success delete service\n" and deleted.stderr == ""
    assert wine("reg.exe", "query", EVENT_SOURCE_KEY).returncode != 0


def test_invalid_settings_are_said_in_the_event_log(service):
    settings = service.folder / "connection.ini"
    settings.write_text(settings.read_text().replace("login\t9627\n", ""))
    started(service)
    service.wait_log("please fix ini file")
    assert harness.wait_until(
        lambda: events()[-2:] == ["wrong login specified", wine_path(settings)], timeout=10)
    # The service keeps running, doing nothing, until it is stopped.
    assert service.status() == {"state": RUNNING, "exit": 0}
