"""alvorin seal on Linux, against a stand-in manager on a private bus: each clear password becomes a
systemd credential encrypted by systemd-creds (with a host key of the test's own, never this
machine's), the unit gets its drop-in, and the service reads the passwords from the credentials
folder that systemd would hand it. The real systemd does the same in test_real_systemd.py."""
import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import copy_program

HERE = Path(__file__).resolve().parent
UNIT = "alvorin.service"
REFERENCE = re.compile(r"credential\.(entry\d+_[0-9a-f]{8})")

_spec = importlib.util.spec_from_file_location("e2e_harness", HERE.parent / "e2e" / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)

pytestmark = pytest.mark.skipif(shutil.which("systemd-creds") is None,
                                reason="systemd-creds is not installed: nothing is sealed")


def settings_text(panel_ports, local_port):
    """Two panels with passwords, one without, and lines the seal must leave as they are."""
    first, second, third = panel_ports
    return (f"#Alvorin utility ini file\r\nhost\t127.0.0.1\r\nport\t{first}\r\npanel_id\t1\r\n"
            f"login\t9627\r\npassword\tvintare\r\n"
            f"host\t127.0.0.1\nport\t{second}\npanel_id\t2\nlogin\t9627\npassword\tpass_2.b\n"
            f"host\t127.0.0.1\nport\t{third}\npanel_id\t3\nlogin\t9627\n"
            f"#Local settings:\nlocal_port\t{local_port}\n")


class Site:
    """The program in a folder with a blank and a percent sign, its settings file 0600, and the
    environment its command words run in."""

    def __init__(self, bin_dir, folder, manager_address, units, panel_ports=(1, 2, 3)):
        self.folder = folder / "Alvorin 100%"
        self.program = copy_program(bin_dir, self.folder)
        shutil.copy2(bin_dir / "libParadoxAPI.so", self.folder / "libParadoxAPI.so")
        self.settings = self.folder / "connection.ini"
        self.local_port = harness.free_port()
        self.original = settings_text(panel_ports, self.local_port)
        self.settings.write_bytes(self.original.encode())
        self.settings.chmod(0o600)
        self.secret = folder / "credential.secret"
        self.environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=manager_address,
                                ALVORIN_SYSTEMD_UNIT_DIR=str(units),
                                SYSTEMD_CREDENTIAL_SECRET=str(self.secret))
        self.environment.pop("CREDENTIALS_DIRECTORY", None)

    def seal(self):
        return subprocess.run([str(self.program), "seal"], env=self.environment,
                              capture_output=True, text=True, timeout=60)

    def references(self):
        return REFERENCE.findall(self.settings.read_text())

    def credential(self, name):
        return self.folder / "credentials" / name

    def decrypt(self, name):
        """The clear credential, as systemd decrypts it for the service at its start."""
        return subprocess.run(
            ["systemd-creds", "decrypt", f"--name=alvorin_{name}", str(self.credential(name)), "-"],
            env=self.environment, capture_output=True, check=True, timeout=60).stdout


@pytest.fixture
def site(bin_dir, folder, manager):
    return Site(bin_dir, folder, manager.address, manager.units)


def check_as_another_user(site, text):
    """A check by a user who cannot decrypt: each reference stands for a password that is set."""
    readable = site.folder.parent / "readable.ini"
    readable.write_text(text)
    for path in (site.folder.parent, site.folder):
        path.chmod(0o755)
    as_nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                str(site.program), "check", str(readable)],
                               env=site.environment, capture_output=True, text=True, timeout=60)
    assert as_nobody.returncode == 0 and as_nobody.stdout.count("password (set)") == 2, \
        as_nobody.stdout + as_nobody.stderr


def test_each_clear_password_becomes_a_credential_and_the_rest_stays(site, manager):
    sealed = site.seal()
    assert sealed.returncode == 0, sealed.stdout + sealed.stderr
    lines = sealed.stdout.splitlines()
    assert lines[:3] == ["panel entry 1 (line 2): password sealed",
                         "panel entry 2 (line 7): password sealed",
                         "panel entry 3 (line 12): no password"]
    assert lines[3].startswith(f"Passwords sealed in {site.settings}: systemd hands the service")
    names = site.references()
    assert len(names) == 2 and names[0].startswith("entry1_") and names[1].startswith("entry2_")
    # Every byte but the two values as it was, and the file's mode too.
    text = site.settings.read_bytes().decode()
    restored = text.replace(f"credential.{names[0]}", "vintare", 1)
    restored = restored.replace(f"credential.{names[1]}", "pass_2.b", 1)
    assert restored.encode() == site.original.encode()
    assert site.settings.read_bytes().count(b"\r\n") == 6
    assert oct(site.settings.stat().st_mode & 0o777) == "0o600"
    assert "vintare" not in text and "pass_2" not in text
    # The credentials: the folder and its files closed to others, no clear password in them.
    assert oct(site.credential("").stat().st_mode & 0o777) == "0o700"
    assert sorted(p.name for p in site.credential("").iterdir()) == sorted(names)
    for name, clear in zip(names, (b"vintare", b"pass_2.b")):
        assert oct(site.credential(name).stat().st_mode & 0o777) == "0o600"
        assert clear not in site.credential(name).read_bytes()
        assert site.decrypt(name) == clear
    # The unit loads the folder at each start; systemd reloaded its units once.
    drop_in = manager.units / f"{UNIT}.d" / "credentials.conf"
    assert f"\nLoadCredentialEncrypted=alvorin:{site.folder}/credentials\n".replace("%", "%%") \
        in drop_in.read_text()
    assert len(manager.calls("Reload")) == 1
    # The check, run as root beside the service, opens the credentials as the unit will.
    check = subprocess.run([str(site.program), "check"], env=site.environment,
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout
    assert not any(secret in check.stdout for secret in ("vintare", "pass_2", *names))
    if os.geteuid() == 0:
        check_as_another_user(site, text)
    # Sealed already: a second run changes nothing and asks nothing of systemd.
    again = site.seal()
    assert again.stdout.splitlines()[-1] == f"No clear password to seal in {site.settings}"
    assert site.settings.read_bytes().decode() == text and len(manager.calls("Reload")) == 1


def start_service(site, credentials=None):
    environment = dict(site.environment)
    if credentials is not None:
        environment["CREDENTIALS_DIRECTORY"] = str(credentials)
    environment.pop("NOTIFY_SOCKET", None)
    return subprocess.Popen([str(site.program)], cwd=site.folder, env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop_service(process):
    process.terminate()
    process.wait(timeout=30)


def log_of(site):
    path = site.folder / "alvorin.log"
    return path.read_text(errors="replace") if path.exists() else ""


def test_service_reads_the_credentials_systemd_hands_it_and_refuses_the_file_without(
        bin_dir, folder, manager):
    # The second panel's module has that panel's own password.
    panel_file = folder / "panel2.txt"
    example = (HERE.parents[1] / "tools/emulator/example-panel.txt").read_text()
    panel_file.write_text(example.replace("user-code 4711", "user-code 9627")
                          .replace("password fenster", "password pass_2.b"))
    emulators = [harness.Emulator(bin_dir).start(),
                 harness.Emulator(bin_dir, panel_file=panel_file).start()]
    try:
        site = Site(bin_dir, folder, manager.address, manager.units,
                    [emulators[0].port, emulators[1].port, harness.free_port()])
        assert site.seal().returncode == 0
        names = site.references()
        # As systemd makes it at the start: each credential decrypted, named after the unit's line.
        handed = folder / "run-credentials"
        handed.mkdir(mode=0o700)
        for name in names:
            (handed / f"alvorin_{name}").write_bytes(site.decrypt(name))
        service = start_service(site, handed)
        try:
            harness.wait_for_port(site.local_port, timeout=30, process=service)
            for panel, password in ((1, "vintare"), (2, "pass_2.b")):
                client = harness.Client(bin_dir, site, panel, password=password)
                assert harness.wait_until(lambda: "zone" in client.run("tree").stdout, 30), \
                    log_of(site) + client.run("tree").stderr
            wrong = harness.Client(bin_dir, site, 1, password="credential." + names[0]).run("tree")
            assert wrong.returncode != 0
        finally:
            stop_service(service)
        # Outside systemd a reference is a fault of the file, which names its entry and never
        # the reference.
        service = start_service(site)
        try:
            assert harness.wait_until(lambda: "please fix ini file" in log_of(site), 30)
        finally:
            stop_service(service)
        log = log_of(site)
        assert ("the password of panel entry 1 (panel_id 1) cannot be unsealed: it is a systemd "
                "credential, and the service has none: it runs outside systemd, or was started "
                "before the password was sealed (restart it with systemctl)\n" in log), log
        assert not any(name in log for name in names) and "vintare" not in log
    finally:
        for emulator in emulators:
            emulator.stop()


def make_link(site, target):
    site.settings.unlink()
    site.settings.symlink_to(target)


def make_hard_link(site, target):
    site.settings.unlink()
    os.link(target, site.settings)


def give_credentials_away(site, target):
    if os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    site.credential("").mkdir()
    os.chown(site.credential(""), 65534, 65534)


def open_credentials_to_group(site, target):
    site.credential("").mkdir(mode=0o770)
    site.credential("").chmod(0o770)


@pytest.mark.parametrize("make, fault", [
    (make_link, "can't read it: it is a symbolic link"),
    (make_hard_link, "can't read it: it has another hard link"),
    (give_credentials_away, "belongs to another user or others may change it"),
    (open_credentials_to_group, "belongs to another user or others may change it"),
])
def test_seal_changes_nothing_in_a_place_it_cannot_trust(site, folder, manager, make, fault):
    target = folder / "elsewhere"
    target.write_bytes(site.original.encode())
    make(site, target)
    before = site.settings.read_bytes().decode()
    sealed = site.seal()
    assert sealed.stdout.startswith(f"Passwords not sealed, {site.settings} is unchanged: ")
    assert fault in sealed.stdout, sealed.stdout
    assert site.settings.read_bytes().decode() == before and target.read_bytes().decode() == site.original
    assert not (manager.units / f"{UNIT}.d").exists() and manager.calls("Reload") == []


def test_seal_without_the_service_manager_leaves_the_file_clear(bin_dir, folder, empty_bus):
    site = Site(bin_dir, folder, empty_bus, folder / "units")
    sealed = site.seal()
    assert sealed.stdout.startswith(f"Passwords not sealed, {site.settings} is unchanged: "), \
        sealed.stdout
    assert "systemd did not reload its units" in sealed.stdout
    assert site.settings.read_bytes().decode() == site.original
    # The unit's drop-in taken back: the next seal writes it and tells systemd again.
    assert not (folder / "units" / f"{UNIT}.d" / "credentials.conf").exists()
