"""The build's installer package (x64 here, x86 in the emulated guest) under Wine's msiexec, one
site's life in order: a silent install that registers the service to start with the machine (once
a service registered by hand is deleted), another package of the same version refused, the
service serving a server once the site has added its SDK library and panels, an upgrade to a
newer package that keeps the site's settings and log, and a silent removal that leaves them
behind. Each step is checked in the registry and in the file system; the installer's own log is
shown when a step fails."""
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import (WindowsService, harness, registry_keys, registry_values, serves_a_server, wine,
                      wine_path)

HERE = Path(__file__).resolve().parent
BUILD_MSI = HERE.parent.parent / "packaging" / "windows" / "build-msi.sh"
SERVICES_KEY = r"HKLM\System\CurrentControlSet\Services"
SERVICE_KEY = SERVICES_KEY + r"\Alvorin"
# As reg.exe lists it.
SERVICE_KEY_LISTED = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Alvorin"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Alvorin"
# Products of either architecture: a 32-bit one is listed in the 32-bit registry view.
UNINSTALL_KEYS = (r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                  r"HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall")
# The package's architecture by the platform its summary names, and where Windows installs it.
ARCHITECTURES = {"x64": ("x64", "Program Files"), "Intel": ("x86", "Program Files (x86)")}
STOPPED = 1


def msi_property(package, name, table="Property"):
    rows = subprocess.run(["msiinfo", "export", str(package), table], check=True,
                          capture_output=True, text=True).stdout.splitlines()
    return dict(row.split("\t", 1) for row in rows[3:])[name]


def msi_architecture(package):
    """("x64" or "x86", its Program Files folder), from the package's platform and language."""
    return ARCHITECTURES[msi_property(package, "7", "_SummaryInformation").split(";")[0]]


class Site(WindowsService):
    """The Windows machine of one site: the folder the installer fills and msiexec run on it."""

    def __init__(self, prefix, logs, windows_bin, program_files):
        # Nothing is copied or written here: the installer and the service do that.
        self.windows_bin = windows_bin
        self.folder = Path(prefix) / "drive_c" / program_files / "Alvorin"
        self.program = f"C:\\{program_files}\\Alvorin\\alvorin.exe"
        self.logs = logs
        self.local_port = None

    def msiexec(self, action, package, step):
        """Runs msiexec silently with its verbose log; its exit code and the log."""
        log = self.logs / f"{step}.log"
        run = wine("msiexec", "/qn", action, wine_path(package), "/l*v", wine_path(log),
                   timeout=240)
        return run.returncode, log.read_text(errors="replace") if log.exists() else ""

    def msiexec_succeeds(self, action, package, step):
        code, log = self.msiexec(action, package, step)
        assert code == 0, f"msiexec {action} gave {code}:\n{log[-4000:]}"

    def products(self):
        """The installed products named Alvorin, {product code: version}."""
        return {key.rsplit("\\", 1)[1]: values["DisplayVersion"][1]
                for uninstall in UNINSTALL_KEYS
                for key, values in registry_keys(uninstall, "/s").items()
                if values.get("DisplayName", ("", ""))[1] == "Alvorin"}

    def remove_all(self):
        """Whatever an earlier run left: every product removed, the folder emptied."""
        for product in self.products():
            wine("msiexec", "/qn", "/x", product, timeout=240)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="module")
def packages(request, windows_bin, tmp_path_factory):
    """The build's package, and from the same source and program a newer one and another build of
    the same version."""
    built = Path(request.config.getoption("--msi") or "")
    assert built.is_file(), f"no installer package given (--msi): {built}"
    version = msi_property(built, "ProductVersion")
    architecture, program_files = msi_architecture(built)
    major, minor, patch = (int(part) for part in version.split("."))
    newer_version = f"{major}.{minor}.{patch + 1}"
    folder = tmp_path_factory.mktemp("packages")
    made = {}
    for name, made_version in (("newer", newer_version), ("same", version)):
        made[name] = folder / name / f"alvorin-{made_version}-{architecture}.msi"
        subprocess.run([str(BUILD_MSI), architecture, made_version, str(windows_bin),
                        str(made[name])], check=True, capture_output=True)
    return {"built": built, "version": version, "newer_version": newer_version,
            "program_files": program_files, **made}


@pytest.fixture(scope="module")
def site(wine_prefix, windows_bin, packages, tmp_path_factory):
    installed = Site(wine_prefix, tmp_path_factory.mktemp("msiexec"), windows_bin,
                     packages["program_files"])
    installed.remove_all()
    yield installed
    installed.remove_all()


@pytest.fixture(scope="module")
def emulator(linux_bin):
    panel = harness.Emulator(linux_bin).start()
    yield panel
    panel.stop()


def test_a_service_registered_by_hand_is_deleted_before_the_package_installs(site, packages,
                                                                             tmp_path):
    by_hand = WindowsService(site.windows_bin, tmp_path / "Alvorin", panel_port=1)
    assert by_hand.word("install").stdout == "Success install service\n"
    try:
        code, log = site.msiexec("/i", packages["built"], "registered-by-hand")
    finally:
        assert by_hand.word("delete").stdout == "Success delete service\n"
    # ERROR_INSTALL_FAILURE, of which Wine hands on only the low byte as the exit status.
    assert code == 1603 & 0xFF, log[-4000:]
    assert "Property(S): ALVORIN_SERVICE = " in log
    assert not site.folder.exists()


def test_silent_install_registers_the_service_to_start_with_the_machine(site, packages):
    assert not site.folder.exists()
    site.msiexec_succeeds("/i", packages["built"], "install")

    # The x64 package carries the x86 host too, for a 32-bit library; the x86 package has one.
    hosts = sorted(p.name for p in site.windows_bin.glob("alvorin-sdk-host*.exe"))
    assert sorted(p.name for p in site.folder.iterdir() if p.suffix in (".exe", ".txt")) == sorted(
        ["README.txt", "alvorin.exe", *hosts])
    shipped = Path(__file__).resolve().parents[2] / "packaging/monitoring"
    for name in ("alvorin-alerts.yml", "alvorin-dashboard.json"):
        assert (site.folder / "monitoring" / name).read_bytes() == (shipped / name).read_bytes()
    installed = (site.folder / "alvorin.exe").read_bytes()
    assert installed == (site.windows_bin / "alvorin.exe").read_bytes()
    assert not (site.folder / "ParadoxAPI.dll").exists()
    service = registry_values(SERVICE_KEY)
    assert service["ImagePath"][1] == f'"{site.program}"'
    assert service["Start"] == ("REG_DWORD", "0x2")
    assert service["DelayedAutostart"] == ("REG_DWORD", "0x1")
    assert service["Type"] == ("REG_DWORD", "0x10")
    assert service["ErrorControl"] == ("REG_DWORD", "0x1")
    assert service["DisplayName"] == ("REG_SZ", "Alvorin")
    assert service["ObjectName"] == ("REG_SZ", "LocalSystem")
    assert registry_values(EVENT_SOURCE_KEY) == {
        "EventMessageFile": ("REG_EXPAND_SZ", site.program),
        "TypesSupported": ("REG_DWORD", "0x7")}
    assert list(site.products().values()) == [packages["version"]]

    # The installer started the service; with no settings file yet, it wrote one.
    site.wait_log("default ini file created", timeout=30)
    assert (site.folder / "connection.ini").exists()


def test_another_package_of_the_installed_version_is_refused(site, packages):
    code, log = site.msiexec("/i", packages["same"], "same-version")
    assert code == 1603 & 0xFF, log[-4000:]
    # The installed product found, and the launch condition that refuses it.
    assert "Property(S): ALVORIN_INSTALLED = {" in log
    assert list(site.products().values()) == [packages["version"]]


def test_installed_service_serves_once_the_site_adds_its_library_and_panel(site, emulator,
                                                                          linux_bin):
    site.word("stop")
    assert harness.wait_until(lambda: site.status().get("state") == STOPPED, timeout=30)
    shutil.copy2(site.windows_bin / "ParadoxAPI.dll", site.folder / "ParadoxAPI.dll")
    # The site's panel and port, in the file the service wrote: its own entries replaced.
    site.local_port = harness.free_port()
    settings = site.folder / "connection.ini"
    lines = ["#Alvorin utility ini file", "host\t127.0.0.1", f"port\t{emulator.port}",
             "panel_id\t1", "login\t9627", "password\tvintare", "#Local settings:",
             f"local_port\t{site.local_port}"]
    settings.write_text("\n".join(lines) + "\n")

    assert site.word("start").stdout == "Success start service\n"
    serves_a_server(site, linux_bin)


def test_upgrade_keeps_the_settings_and_the_log_and_registers_the_service_once(site, packages,
                                                                              linux_bin):
    settings = (site.folder / "connection.ini").read_bytes()
    log_before = site.log()
    site.msiexec_succeeds("/i", packages["newer"], "upgrade")

    assert (site.folder / "connection.ini").read_bytes() == settings
    assert site.log().startswith(log_before)
    assert list(site.products().values()) == [packages["newer_version"]]
    services = registry_keys(SERVICES_KEY, "/s")
    assert [key for key, values in services.items()
            if site.program in values.get("ImagePath", ("", ""))[1]] == [SERVICE_KEY_LISTED]
    assert registry_values(SERVICE_KEY)["ImagePath"][1] == f'"{site.program}"'
    assert registry_values(SERVICE_KEY)["DelayedAutostart"] == ("REG_DWORD", "0x1")
    # The old service was stopped and deleted, the new one registered and started again.
    serves_a_server(site, linux_bin)


def test_silent_removal_takes_program_and_service_and_leaves_the_site_data(site, packages,
                                                                          tmp_path):
    site.msiexec_succeeds("/x", packages["newer"], "uninstall")

    assert sorted(p.name for p in site.folder.iterdir()) == [
        "ParadoxAPI.dll", "alvorin.log", "connection.ini"]
    assert registry_values(SERVICE_KEY) is None
    assert registry_values(EVENT_SOURCE_KEY) is None
    assert site.products() == {}
    assert site.status() == {"error": 1060}
    copy = tmp_path / "alvorin.exe"
    shutil.copy2(site.windows_bin / "alvorin.exe", copy)
    assert wine(copy, "start", cwd=tmp_path).stdout == "Open service error: 1060\n"
