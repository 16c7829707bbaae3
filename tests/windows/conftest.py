"""Harness for the Windows service under Wine: the Windows programs run by Wine's service control
manager, the Linux panel-emulator and alvorin-client around them, all over loopback."""
import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
WINE_RUN = HERE / "wine-run.sh"
# The service manager's state of a running service.
SERVICE_RUNNING = 4

# The end-to-end harness (emulator, client, waiting helpers), shared rather than written twice.
_spec = importlib.util.spec_from_file_location("e2e_harness", HERE.parent / "e2e" / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)


def pytest_addoption(parser):
    parser.addoption("--windows-bin-dir", required=True, help="bin folder of the Windows build")
    parser.addoption("--linux-bin-dir", required=True,
                     help="bin folder of a Linux build with panel-emulator and alvorin-client")
    parser.addoption("--msi", help="the Windows build's installer package")


@pytest.fixture(scope="session")
def windows_bin(request):
    path = Path(request.config.getoption("--windows-bin-dir")).resolve()
    for name in ("alvorin.exe", "ParadoxAPI.dll", "service_status.exe", "service_control.exe",
                 "file_access.exe", "alvorin_short_limits.exe", "stalling_panel_sdk.dll",
                 "slow_loading_panel_sdk.dll"):
        assert (path / name).exists(), f"{name} not built in {path}"
    return path


@pytest.fixture(scope="session")
def linux_bin(request):
    path = Path(request.config.getoption("--linux-bin-dir")).resolve()
    for name in ("panel-emulator", "alvorin-client"):
        assert (path / name).exists(), f"{name} not built in {path}: build the Linux debug preset first"
    return path


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(tmp_path_factory):
    """The prefix given by the test run, or a private one made and ended here."""
    if os.environ.get("WINEPREFIX"):
        yield Path(os.environ["WINEPREFIX"])
        return
    prefix = tmp_path_factory.mktemp("wine") / "prefix"
    os.environ["WINEPREFIX"] = str(prefix)
    subprocess.run([str(HERE / "wine-prefix.sh"), "up"], check=True, capture_output=True, timeout=300)
    yield prefix
    subprocess.run([str(HERE / "wine-prefix.sh"), "down"], check=False)
    del os.environ["WINEPREFIX"]


@pytest.fixture
def emulator(linux_bin):
    """The panel the service under test links to, played by the Linux panel-emulator."""
    panel = harness.Emulator(linux_bin).start()
    yield panel
    panel.stop()


def wine_path(path):
    """How Windows programs under Wine see a Linux path: drive Z: is the root folder."""
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, cwd=None, timeout=60):
    """Runs a Windows program under Wine; its output as text."""
    return subprocess.run([str(WINE_RUN), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def events():
    """The insertion texts of every Event Log entry written in the prefix so far, in order."""
    trace = Path(os.environ["WINEPREFIX"]) / "eventlog-trace.txt"
    text = trace.read_text(errors="replace") if trace.exists() else ""
    # Wine prints each text as a C literal: backslashes and quotes come escaped.
    return [re.sub(r"\\(.)", r"\1", found)
            for found in re.findall(r':eventlog:ReportEventW L"(.*)"', text)]


def registry_keys(key, *options):
    """Each key that reg.exe lists with its values, {key: {name: (type, data)}}, in its order;
    empty when the key is missing. With "/s", every key below it too."""
    answer = wine("reg.exe", "query", key, *options)
    keys, values = {}, None
    for line in answer.stdout.splitlines() if answer.returncode == 0 else []:
        if line.startswith("HKEY_"):
            values = keys.setdefault(line.strip(), {})
        elif values is not None and (match := re.match(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)):
            values[match[1]] = (match[2], match[3].strip())
    return keys


def registry_values(key):
    """The values of a registry key as {name: (type, data)}, or None when the key is missing."""
    return next(iter(registry_keys(key).values()), None)


def hosts_running(name=r"alvorin-sdk-host.*\.exe"):
    """The SDK host processes of the prefix."""
    found = subprocess.run(["pgrep", "-f", name], capture_output=True, text=True)
    return len(found.stdout.split())


def serves_a_server(site, linux_bin):
    """The running service hands a Linux alvorin-client the panel's tree through the emulator."""
    harness.wait_for_port(site.local_port, timeout=30)
    assert site.status() == {"state": SERVICE_RUNNING, "exit": 0}
    watcher = harness.Client(linux_bin, site, 1).watch()
    try:
        watcher.output.expect(r" tree 9$", timeout=30)
    finally:
        watcher.stop()


class WindowsService:
    """alvorin.exe and its SDK host with the stand-in ParadoxAPI.dll in a folder of its own, run by
    the manager."""

    def __init__(self, windows_bin, folder, panel_port):
        self.windows_bin = windows_bin
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        for name in ("alvorin.exe", "alvorin-sdk-host.exe", "ParadoxAPI.dll"):
            shutil.copy2(windows_bin / name, self.folder / name)
        self.local_port = harness.free_port()
        lines = ["#Alvorin utility ini file", "host\t127.0.0.1", f"port\t{panel_port}",
                 "panel_id\t1", "login\t9627", "password\tvintare", "#Local settings:",
                 f"local_port\t{self.local_port}"]
        (self.folder / "connection.ini").write_text("\n".join(lines) + "\n")

    def word(self, *words):
        """Runs alvorin.exe with command words from its folder."""
        return wine(self.folder / "alvorin.exe", *words, cwd=self.folder)

    def status(self):
        """What the manager holds: {'state': N, 'exit': N}, with 'checkpoint' and 'hint' while a
        stop is pending and 'specific' for a service-specific exit code; or {'error': N}."""
        text = wine(self.windows_bin / "service_status.exe").stdout.split()
        return {key: int(value) for key, value in (item.split("=") for item in text)}

    def log(self):
        path = self.folder / "alvorin.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=20.0):
        if not harness.wait_until(lambda: text in self.log(), timeout):
            raise AssertionError(f"log has no {text!r}:\n{self.log()[-3000:]}")

    def remove(self):
        """Stops and deletes the registration, whatever state a failed test left it in."""
        self.word("stop")
        harness.wait_until(lambda: self.status().get("state") in (None, 1), timeout=20)
        self.word("delete")
