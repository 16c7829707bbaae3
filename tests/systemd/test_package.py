"""The Debian package: built with cpack, inspected, verified, and installed, upgraded, removed and
purged in a temporary root that never touches this machine's own system."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import run, verify_unit

PROGRAM_FOLDER = Path("opt/alvorin")


def contents(deb):
    """Path -> (mode text, owner) of every entry of the package's data."""
    entries = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.removeprefix("./").rstrip("/")] = (mode, owner)
    return entries


def test_contents_and_modes(package):
    entries = contents(package)
    expected = {
        "opt/alvorin/alvorin": "-rwxr-xr-x",
        "opt/alvorin/alvorin-sdk-host": "-rwxr-xr-x",
        "usr/bin/alvorin-client": "-rwxr-xr-x",
        "lib/systemd/system/alvorin.service": "-rw-r--r--",
        "usr/lib/sysusers.d/alvorin.conf": "-rw-r--r--",
        "etc/logrotate.d/alvorin": "-rw-r--r--",
        "usr/share/doc/alvorin/copyright": "-rw-r--r--",
        "usr/share/doc/alvorin/changelog.gz": "-rw-r--r--",
        "usr/share/man/man8/alvorin.8.gz": "-rw-r--r--",
        "usr/share/man/man1/alvorin-client.1.gz": "-rw-r--r--",
        "usr/share/lintian/overrides/alvorin": "-rw-r--r--",
        "usr/share/alvorin/monitoring/alvorin-alerts.yml": "-rw-r--r--",
        "usr/share/alvorin/monitoring/alvorin-dashboard.json": "-rw-r--r--",
    }
    for path, mode in expected.items():
        assert entries.get(path) == (mode, "root/root"), path
    files = [p for p, (mode, _) in entries.items() if not mode.startswith("d")]
    assert sorted(files) == sorted(expected)  # no stand-in SDK, emulator or settings file
    for path, (mode, _) in entries.items():
        assert mode[8] != "w", path  # nothing writable by others
        if path.endswith("connection.ini"):
            assert mode[7:] == "---", path


def test_monitoring_files_are_the_shipped_ones(package, tmp_path):
    run("dpkg-deb", "-x", str(package), str(tmp_path))
    shipped = Path(__file__).resolve().parents[2] / "packaging/monitoring"
    for name in ("alvorin-alerts.yml", "alvorin-dashboard.json"):
        installed = tmp_path / "usr/share/alvorin/monitoring" / name
        assert installed.read_bytes() == (shipped / name).read_bytes(), name


def test_lintian_finds_no_error_or_warning(package):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed: the package is not checked")
    result = subprocess.run(["lintian", "--allow-root", str(package)], capture_output=True,
                            text=True, timeout=300)
    faults = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert result.returncode == 0 and faults == [], result.stdout + result.stderr


def unit_exposure(unit_file):
    """The overall exposure that systemd-analyze security gives a unit file, read offline."""
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", str(unit_file)],
                            capture_output=True, text=True, timeout=120)
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
    assert found, result.stdout + result.stderr
    return float(found.group(1))


def test_packaged_unit_runs_as_its_own_user_with_low_exposure(package, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed: the unit's exposure is not measured")
    run("dpkg-deb", "-x", str(package), str(tmp_path))
    unit = tmp_path / "lib/systemd/system/alvorin.service"
    lines = unit.read_text().splitlines()
    for line in ("User=alvorin", "Group=alvorin", "CapabilityBoundingSet=",
                 "SystemCallFilter=@system-service", "ProtectProc=invisible", "ProcSubset=pid",
                 "DevicePolicy=closed", 'ReadWritePaths="/opt/alvorin"'):
        assert line in lines, line
    assert unit_exposure(unit) <= 2.0
    sysusers = (tmp_path / "usr/lib/sysusers.d/alvorin.conf").read_text()
    assert re.search(r"^u alvorin - ", sysusers, re.M), sysusers


def test_control(package):
    control = run("dpkg-deb", "-f", str(package)).stdout
    assert re.search(r"^Depends:.*libsystemd0", control, re.M), control
    # systemd-sysusers makes the service's user, userdel removes it.
    assert re.search(r"^Depends: systemd, passwd, ", control, re.M), control
    assert re.search(r"^Section: net$", control, re.M), control
    listing = run("dpkg-deb", "-I", str(package)).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(rf"\s{script}\s", listing), script
    folder = Path(run("mktemp", "-d").stdout.strip())
    try:
        run("dpkg-deb", "-e", str(package), str(folder))
        assert (folder / "conffiles").read_text() == "/etc/logrotate.d/alvorin\n"
    finally:
        shutil.rmtree(folder)


def test_packaged_unit_passes_verify(package, tmp_path):
    run("dpkg-deb", "-x", str(package), str(tmp_path))
    # The targets the unit is ordered against, as this machine's systemd ships them.
    host_units = Path("/usr/lib/systemd/system")
    if not host_units.is_dir():
        pytest.skip("systemd's own units are not installed: the packaged unit is not verified")
    shutil.copytree(host_units, tmp_path / "usr/lib/systemd/system", symlinks=True)
    verify_unit(tmp_path / "lib/systemd/system/alvorin.service", root=tmp_path)


class Root:
    """A temporary root with a dpkg database and account files of its own; scripts run with
    DPKG_ROOT set, so the service's user is made there, never on this machine."""

    def __init__(self, path):
        self.path = path
        admin = path / "var/lib/dpkg"
        for folder in ("info", "updates", "triggers"):
            (admin / folder).mkdir(parents=True)
        (admin / "status").touch()
        (admin / "available").touch()
        (path / "etc").mkdir()
        for name in ("passwd", "group", "shadow", "gshadow"):
            (path / "etc" / name).touch()

    def dpkg(self, *arguments):
        return run("dpkg", f"--root={self.path}", "--force-script-chrootless", "--force-depends",
                   f"--log={self.path / 'dpkg.log'}", *arguments)

    def file(self, name):
        return self.path / PROGRAM_FOLDER / name

    def account(self, table):
        """The service account's number in passwd or group, or None."""
        for line in (self.path / "etc" / table).read_text().splitlines():
            fields = line.split(":")
            if fields[0] == "alvorin":
                return int(fields[2])
        return None


def with_version(package, version, folder):
    """The same package under another version, as an upgrade brings it."""
    tree = folder / "tree"
    run("dpkg-deb", "-R", str(package), str(tree))
    control = tree / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.M))
    upgraded = folder / f"alvorin_{version}_amd64.deb"
    run("dpkg-deb", "--root-owner-group", "-b", str(tree), str(upgraded))
    return upgraded


def owner(path):
    status = path.lstat()
    return status.st_uid, status.st_gid


def test_install_upgrade_remove_purge(package, tmp_path):
    root = Root(tmp_path / "root")
    root.dpkg("-i", str(package))
    assert root.file("alvorin").stat().st_mode & 0o777 == 0o755
    assert (root.path / "usr/bin/alvorin-client").exists()
    assert not root.file("connection.ini").exists()  # the service writes it, 0600, at first start
    uid, gid = root.account("passwd"), root.account("group")
    assert uid is not None and gid is not None
    # The service's user may add its files to the folder, but not remove or replace root's.
    folder = root.path / PROGRAM_FOLDER
    assert oct(folder.stat().st_mode & 0o7777) == "0o1770"
    assert owner(folder) == (0, gid)
    assert owner(root.file("alvorin")) == (0, 0)

    # The site's edited settings, its log and its SDK library, as an earlier version's service
    # (running as root) and the site's admin leave them; and a link the service's user could place
    # to make the upgrade hand it a file of root's.
    edited = "host\tpanel.site\nport\t10000\nlogin\t1234\npassword\tsecret\nlocal_port\t10050\n"
    root.file("connection.ini").write_text(edited)
    root.file("connection.ini").chmod(0o600)
    root.file("alvorin.log").write_text("12-12-2026 10:00:00 Service stopped\n")
    root.file("alvorin.log.1").write_text("11-12-2026 10:00:00 Service stopped\n")
    root.file("libParadoxAPI.so").write_bytes(b"site library")
    roots_file = tmp_path / "roots-file"
    roots_file.write_text("root's\n")
    root.file("alvorin.log.2.gz").symlink_to(roots_file)
    for name in ("connection.ini", "alvorin.log", "alvorin.log.1", "libParadoxAPI.so"):
        os.chown(root.file(name), 0, 0)

    root.dpkg("-i", str(with_version(package, "99.0.0", tmp_path)))
    status = run("dpkg-query", f"--admindir={root.path}/var/lib/dpkg", "-W", "alvorin").stdout
    assert status == "alvorin\t99.0.0\n"
    assert root.file("connection.ini").read_text() == edited
    assert root.file("connection.ini").stat().st_mode & 0o777 == 0o600
    assert root.account("passwd") == uid  # the account is kept, not made twice
    for name in ("connection.ini", "alvorin.log", "alvorin.log.1"):
        assert owner(root.file(name)) == (uid, gid), name
    assert owner(root.file("libParadoxAPI.so")) == (0, 0)
    assert owner(roots_file) == (0, 0)

    root.dpkg("-r", "alvorin")
    assert not root.file("alvorin").exists()
    assert not (root.path / "usr/bin/alvorin-client").exists()
    assert root.file("connection.ini").read_text() == edited
    assert root.file("alvorin.log").exists()
    assert root.account("passwd") == uid

    root.dpkg("-P", "alvorin")
    assert not root.file("connection.ini").exists()
    assert not root.file("alvorin.log").exists()
    assert not root.file("alvorin.log.1").exists()
    assert root.file("libParadoxAPI.so").exists()  # the site's own file is not the package's
    assert root.account("passwd") is None and root.account("group") is None
    # What is left is root's alone.
    assert owner(folder) == (0, 0) and folder.stat().st_mode & 0o7777 == 0o755


def test_log_rotation_keeps_the_open_log(tmp_path):
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate is not installed: the rotation rule is not tried")
    rule = Path(__file__).resolve().parents[2] / "packaging/debian/alvorin.logrotate"
    log = tmp_path / "alvorin.log"
    local_rule = tmp_path / "rule"
    # Run as root here: the service's user exists only where the package is installed.
    local_rule.write_text(rule.read_text().replace("/opt/alvorin/alvorin.log", str(log))
                          .replace("su alvorin alvorin", "su root root"))
    with open(log, "a") as service_log:  # held open for appending, as the service holds it
        service_log.write("before\n")
        service_log.flush()
        result = subprocess.run(["logrotate", "--force", f"--state={tmp_path / 'state'}",
                                 str(local_rule)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and "error" not in result.stderr, result.stderr
        service_log.write("after\n")
    assert (tmp_path / "alvorin.log.1").read_text() == "before\n"
    assert log.read_text() == "after\n"


def test_log_over_its_size_is_rotated_before_its_week_is_over(tmp_path):
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate is not installed: the rotation rule is not tried")
    rule = Path(__file__).resolve().parents[2] / "packaging/debian/alvorin.logrotate"
    text = rule.read_text()
    assert "\n    maxsize 100M\n" in text
    log = tmp_path / "alvorin.log"
    local_rule = tmp_path / "rule"
    local_rule.write_text(text.replace("/opt/alvorin/alvorin.log", str(log))
                          .replace("su alvorin alvorin", "su root root")
                          .replace("maxsize 100M", "maxsize 1k"))

    def daily_run():
        result = subprocess.run(["logrotate", f"--state={tmp_path / 'state'}", str(local_rule)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and "error" not in result.stderr, result.stderr

    log.write_text("small\n")
    daily_run()  # the first run only notes the file: its week starts now
    daily_run()
    assert not (tmp_path / "alvorin.log.1").exists()
    log.write_text("x" * 2048 + "\n")
    daily_run()
    assert (tmp_path / "alvorin.log.1").stat().st_size == 2049
    assert log.stat().st_size == 0
