"""The Debian package under a real systemd: a Debian root booted in a container on this machine's
network, the built package installed in it, and the service seen and driven as an administrator
does, through systemctl and its own command words. The panel emulator and the client run on this
machine, over loopback. The tests run in file order, each leaving the service running."""
import importlib.util
import re
import socket
import time
from pathlib import Path

import pytest

from conftest import run
from container import CannotBoot, Container, cached_root, cannot_run_reason

HERE = Path(__file__).resolve().parent
FOLDER = "/opt/alvorin"
UNIT = "alvorin.service"
RESTART_SECONDS = 5

# The end-to-end harness (emulator, free ports, waiting), shared rather than written twice.
_spec = importlib.util.spec_from_file_location("e2e_harness", HERE.parent / "e2e" / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)


@pytest.fixture(scope="module")
def emulator(bin_dir):
    panel = harness.Emulator(bin_dir).start()
    yield panel
    panel.stop()


@pytest.fixture(scope="module")
def container(package, bin_dir, tmp_path_factory):
    reason = cannot_run_reason()
    if reason:
        pytest.skip(f"the package is not tried under a real systemd: {reason}")
    share = tmp_path_factory.mktemp("share")
    run("cp", str(package), str(bin_dir / "libParadoxAPI.so"), str(share))
    root = cached_root()
    try:
        booted = Container(root, share)
    except CannotBoot as refusal:
        pytest.skip(str(refusal))
    yield booted
    booted.close()


class Site:
    """The service as a site runs it: the package installed, the stand-in SDK library beside the
    program (the package leaves it out), settings pointing at the emulator."""

    def __init__(self, container, package, emulator, folder):
        self.container = container
        self.local_port = harness.free_port()
        container.run("dpkg", "-i", f"/mnt/host/{package.name}", timeout=120)
        container.run("install", "-m", "644", "/mnt/host/libParadoxAPI.so", FOLDER)
        self.panel = (f"host\t127.0.0.1\nport\t{emulator.port}\npanel_id\t1\nlogin\t9627\n"
                      f"password\tvintare\n")
        self.write_settings(self.panel)
        self.password_file = folder / "password"
        self.password_file.write_text("vintare\n")

    def write_settings(self, panels):
        """Written as the service's own file, as the service writes it at its first start."""
        self.container.run("install", "-m", "600", "-o", "alvorin", "-g", "alvorin", "/dev/stdin",
                           f"{FOLDER}/connection.ini",
                           input=f"{panels}local_port\t{self.local_port}\n")

    def systemctl(self, *arguments, check=True):
        return self.container.run("systemctl", *arguments, check=check)

    def word(self, name):
        return self.container.run(f"{FOLDER}/alvorin", name).stdout

    def run_word(self, *words):
        """A command word run as an administrator does, whatever its exit code."""
        return self.container.run(f"{FOLDER}/alvorin", *words, check=False)

    def log(self):
        return self.container.run("cat", f"{FOLDER}/alvorin.log").stdout

    def state(self):
        return self.systemctl("is-active", UNIT, check=False).stdout.strip()

    def show(self, name):
        return self.systemctl("show", "-p", name, "--value", UNIT).stdout.strip()

    def status(self):
        return self.systemctl("status", "--no-pager", "--lines=0", UNIT, check=False).stdout

    def journal_cursor(self):
        shown = self.container.run("journalctl", "--show-cursor", "-n", "0", "-q").stdout
        return shown.split("cursor: ", 1)[1].strip()

    def journal_since(self, cursor, output="short"):
        return self.container.run("journalctl", f"--after-cursor={cursor}", "-u", UNIT,
                                  "-o", output, "--no-pager").stdout

    def tree(self, bin_dir):
        return run(str(bin_dir / "alvorin-client"), "--port", str(self.local_port), "--panel",
                   "1", "--login", "9627", "--password-file", str(self.password_file), "tree")


@pytest.fixture(scope="module")
def site(container, package, emulator, tmp_path_factory):
    return Site(container, package, emulator, tmp_path_factory.mktemp("site"))


def wait_until(predicate, timeout):
    assert harness.wait_until(predicate, timeout=timeout, step=0.5)


def test_service_serves_the_tree_as_its_own_user_without_privileges(site, bin_dir):
    site.systemctl("start", UNIT)  # returns once the service said it is ready
    assert site.state() == "active"
    # Ready means servers can connect; the panel may still be being read, its zones not yet in.
    wait_until(lambda: "zone" in site.tree(bin_dir).stdout, 30)
    wait_until(lambda: 'Status: "1 of 1 panel connected' in site.status(), 30)
    process = site.container.run("cat", f"/proc/{site.show('MainPID')}/status").stdout
    account = site.container.run("getent", "passwd", "alvorin").stdout.split(":")
    assert re.search(rf"^Uid:\s+{account[2]}\s", process, re.M), process
    assert re.search(r"^CapEff:\s+0+$", process, re.M), process
    assert re.search(r"^CapBnd:\s+0+$", process, re.M), process
    listing = site.container.run("stat", "-c", "%U %a %n", f"{FOLDER}/connection.ini",
                                 f"{FOLDER}/alvorin.log", f"{FOLDER}/alvorin").stdout
    assert listing.splitlines() == [f"alvorin 600 {FOLDER}/connection.ini",
                                    f"alvorin 600 {FOLDER}/alvorin.log",
                                    f"root 755 {FOLDER}/alvorin"]


def notifications(journal):
    """What the service told systemd, in order, as systemd's debug lines show it."""
    return re.findall(r"Got notification message from PID \d+ \((.*)\)$", journal, re.M)


def test_reload_says_when_it_begins_and_ends_and_shows_the_new_status(site):
    site.systemctl("log-level", "debug")  # systemd then logs each notification it gets
    cursor = site.journal_cursor()
    try:
        unlinked = f"host\t127.0.0.1\nport\t{harness.free_port()}\npanel_id\t2\nlogin\t9627\n"
        site.write_settings(site.panel + unlinked)
        site.systemctl("reload", UNIT)
        wait_until(lambda: 'Status: "1 of 2 panels connected' in site.status(), 30)
        wait_until(lambda: any("READY=1" in n for n in notifications(site.journal_since(cursor))),
                   30)
    finally:
        site.systemctl("log-level", "info")
    told = [n for n in notifications(site.journal_since(cursor)) if "WATCHDOG=1" not in n]
    assert told[0].startswith("RELOADING=1"), told
    assert "READY=1" in told[1] and "STATUS=1 of 2 panels connected" in told[1], told
    assert site.state() == "active"
    site.write_settings(site.panel)
    reloaded = site.run_word("reload")
    assert (reloaded.returncode, reloaded.stdout) == (
        0, "Settings reloaded: 0 panels added, 0 changed, 1 removed, 1 unchanged\n"), reloaded
    wait_until(lambda: 'Status: "1 of 1 panel connected' in site.status(), 30)


def test_a_refused_file_fails_the_reload_and_is_never_sent(site):
    """systemctl reload runs the program's word, which checks the file first: a file the service
    would refuse fails the reload, and the service is not asked; the word says why."""
    before = site.log().count("Reloading the settings")
    cursor = site.journal_cursor()
    site.write_settings(site.panel.replace("login\t9627\n", ""))
    try:
        refused = site.systemctl("reload", UNIT, check=False)
        assert refused.returncode != 0, refused
        # The reason, in the journal, where systemctl points.
        assert "Settings not reloaded: wrong login specified" in site.journal_since(cursor)
        asked = site.run_word("reload")
        assert (asked.returncode, asked.stdout) == (
            1, 'Settings not reloaded: wrong login specified\n'
               'The service was not asked; "check" shows what it reads\n'), asked
        checked = site.run_word("check")
        assert checked.returncode == 1 and "Outcome: refused: wrong login specified" in \
            checked.stdout, checked
    finally:
        site.write_settings(site.panel)
    assert site.log().count("Reloading the settings") == before
    assert site.state() == "active"
    assert 'Status: "1 of 1 panel connected' in site.status()


def test_command_words_over_dbus(site):
    assert site.word("stop") == "Success stop service\n"
    wait_until(lambda: site.state() in ("inactive", "failed"), 30)
    assert site.word("start") == "Success start service\n"
    wait_until(lambda: site.state() == "active", 30)
    # install writes a unit of its own, which systemd then prefers to the packaged one.
    assert site.word("install") == "Success install service\n"
    assert site.show("FragmentPath") == f"/etc/systemd/system/{UNIT}"
    assert "\nUser=root\n" in site.systemctl("cat", UNIT).stdout
    assert site.word("delete") == "Success delete service\n"
    assert site.show("FragmentPath") == f"/lib/systemd/system/{UNIT}"
    assert site.state() == "active"


def restart_times(journal):
    """When systemd scheduled each restart, from a journal printed with -o short-unix."""
    return [float(line.split()[0]) for line in journal.splitlines()
            if "Scheduled restart job" in line]


def test_taken_port_fails_the_start_and_restarts_every_5_seconds(site):
    site.systemctl("stop", UNIT)
    cursor = site.journal_cursor()
    with socket.socket() as holder:
        # A closed connection's TIME_WAIT must not keep the holder out; the service still is.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", site.local_port))
        holder.listen()
        # Never ready: the start itself fails, rather than a started service failing after it.
        assert site.systemctl("start", UNIT, check=False).returncode != 0
        reason = f"Can't listen for servers on port {site.local_port}: Address already in use"
        assert f'Status: "{reason}"' in site.status()
        wait_until(lambda: len(restart_times(site.journal_since(cursor, "short-unix"))) >= 2, 60)
    journal = site.journal_since(cursor, "short-unix")
    times = restart_times(journal)
    assert all(later - earlier >= RESTART_SECONDS - 0.5
               for earlier, later in zip(times, times[1:])), journal
    assert "Failed to start" in journal and "Started " not in journal.split("Failed to start")[0]
    # The port free again, the next restart comes up by itself.
    wait_until(lambda: site.state() == "active", 60)


def test_watchdog_restarts_a_stopped_process(site):
    dropin = f"/etc/systemd/system/{UNIT}.d"
    site.container.run("mkdir", "-p", dropin)
    site.container.run("tee", f"{dropin}/watchdog.conf",
                       input="[Service]\nWatchdogSec=10s\nTimeoutAbortSec=5s\n")
    try:
        site.systemctl("daemon-reload")
        site.systemctl("restart", UNIT)
        stopped = site.show("MainPID")
        cursor = site.journal_cursor()
        site.container.run("sh", "-c", 'kill -STOP "$1"', "sh", stopped)  # the shell's own kill
        wait_until(lambda: site.show("MainPID") not in ("0", stopped) and
                   site.state() == "active", 90)
        assert "Watchdog timeout" in site.journal_since(cursor)
    finally:
        site.container.run("rm", "-r", dropin)
        site.systemctl("daemon-reload")
    site.systemctl("restart", UNIT)


def test_log_rotation_as_the_services_user(site):
    result = site.container.run("logrotate", "--force", "/etc/logrotate.d/alvorin")
    assert "error" not in result.stderr, result.stderr
    rotated = site.container.run("stat", "-c", "%U %a", f"{FOLDER}/alvorin.log.1").stdout
    assert rotated == "alvorin 600\n"
    # The service goes on writing to the log it holds open, from the start of the emptied file.
    site.systemctl("stop", UNIT)
    log = site.container.run("cat", f"{FOLDER}/alvorin.log").stdout
    assert log.endswith("Service stopped\n") and "default password" not in log, log
    site.systemctl("start", UNIT)


def test_sealed_password_reaches_the_service_as_a_systemd_credential(site, bin_dir):
    sealed = site.word("seal")
    assert sealed.startswith("panel entry 1 (line 1): password sealed\n"), sealed
    settings = site.container.run("cat", f"{FOLDER}/connection.ini").stdout
    name = re.search(r"^password\tcredential\.(entry1_[0-9a-f]{8})$", settings, re.M)[1]
    expected = site.panel.replace("vintare", f"credential.{name}")
    assert settings == f"{expected}local_port\t{site.local_port}\n"
    credential = f"{FOLDER}/credentials/{name}"
    assert "vintare" not in site.container.run("cat", credential).stdout
    listing = site.container.run("stat", "-c", "%U %a %n", f"{FOLDER}/connection.ini",
                                 f"{FOLDER}/credentials", credential).stdout
    assert listing.splitlines() == [f"alvorin 600 {FOLDER}/connection.ini",
                                    f"root 700 {FOLDER}/credentials", f"root 600 {credential}"]
    assert f"\nLoadCredentialEncrypted=alvorin:{FOLDER}/credentials\n" in \
        site.systemctl("cat", UNIT).stdout
    # The service running since before the seal has no credential: a reload is refused, in its
    # words, and the settings in force stay; root's check opens the credential as the unit will.
    refused = site.run_word("reload")
    assert refused.returncode == 1 and "(restart it with systemctl)" in refused.stdout, refused
    assert site.state() == "active"
    assert site.run_word("check").returncode == 0
    # Restarted, it has it; the reload's own check, run by the unit, leaves the opening to it.
    site.systemctl("restart", UNIT)
    reloaded = site.run_word("reload")
    assert (reloaded.returncode, reloaded.stdout) == (
        0, "Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged\n"), reloaded
    wait_until(lambda: "zone" in site.tree(bin_dir).stdout, 30)
    assert "vintare" not in site.log() and name not in site.log()
    # A damaged credential: systemd itself refuses to start the service, and says so.
    kept = site.container.run("cat", credential).stdout
    site.container.run("sh", "-c", f'printf damaged > "{credential}"')
    assert site.systemctl("restart", UNIT, check=False).returncode != 0
    assert site.show("ExecMainStatus") == "243"  # systemd's code for credentials it cannot load
    site.container.run("tee", credential, input=kept)
    site.systemctl("restart", UNIT)
    wait_until(lambda: "zone" in site.tree(bin_dir).stdout, 30)


def test_purge_stops_the_service_and_removes_its_user_and_files(site):
    assert site.state() == "active"
    site.container.run("dpkg", "-P", "alvorin", timeout=120)
    assert site.state() == "inactive"
    assert site.systemctl("cat", UNIT, check=False).returncode != 0
    assert site.container.run("getent", "passwd", "alvorin", check=False).returncode == 2
    # The library the site put there is its own; what is left belongs to root.
    left = site.container.run("ls", "-A", FOLDER).stdout
    assert left == "libParadoxAPI.so\n"
    assert site.container.run("stat", "-c", "%U:%G %a", FOLDER).stdout == "root:root 755\n"
