"""Harness for the systemd boundary: a private bus with a stand-in systemd manager, copies of the
program in temporary folders, and systemd-analyze where it can run."""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

MANAGER_NAME = "org.freedesktop.systemd1"
MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={folder}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# The stand-in answers as systemd does: a unit file it cannot find is FileNotFound; a request that
# needs rights is AccessDenied when polkit would refuse it (switched on by a file "refuse" in the
# unit folder); anyone may ask for a unit file's state.
REFUSED = ("if os.path.exists({folder!r} + '/refuse'): raise dbus.exceptions.DBusException("
           "'Access denied', name='org.freedesktop.DBus.Error.AccessDenied')\n")
UNIT_FILE_STATE = ("import os\n"
                   "if not os.path.exists({folder!r} + '/' + args[0]): raise dbus.exceptions."
                   "DBusException('No such file or directory', "
                   "name='org.freedesktop.DBus.Error.FileNotFound')\nret = 'disabled'\n")
# A started unit stays loaded (file "loaded") until it stops, even when its file is removed.
JOB = "import os\n" + REFUSED + "ret = dbus.ObjectPath('/org/freedesktop/systemd1/job/1')\n"
START = JOB + "open({folder!r} + '/loaded', 'w').close()\n"
STOP = JOB + "os.path.exists({folder!r} + '/loaded') and os.remove({folder!r} + '/loaded')\n"
GET_UNIT = ("import os\n"
            "if not os.path.exists({folder!r} + '/loaded'): raise dbus.exceptions.DBusException("
            "'Unit ' + args[0] + ' not loaded.', name='org.freedesktop.systemd1.NoSuchUnit')\n"
            "ret = dbus.ObjectPath('/org/freedesktop/systemd1/unit/alvorin_2eservice')\n")
RELOAD = "import os\n" + REFUSED
# A reload job plays the service too, when a test gives it lines to add to a log (file "answer" in
# the unit folder: the log's path on its first line, then the lines).
RELOAD_UNIT = JOB + ("if os.path.exists({folder!r} + '/answer'):\n"
                     "    log, lines = open({folder!r} + '/answer').read().split('\\n', 1)\n"
                     "    open(log, 'a').write(lines)\n")


def pytest_addoption(parser):
    root = Path(__file__).resolve().parents[2] / "build"
    parser.addoption("--bin-dir", default=str(root / "bin"), help="folder with the built programs")
    parser.addoption("--build-dir", default=str(root), help="the build folder (for cpack)")


@pytest.fixture(scope="session")
def bin_dir(request):
    return Path(request.config.getoption("--bin-dir")).resolve()


@pytest.fixture(scope="session")
def build_dir(request):
    return Path(request.config.getoption("--build-dir")).resolve()


@pytest.fixture
def folder():
    path = Path(tempfile.mkdtemp(prefix="alvorin-systemd-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def start_bus(folder):
    """A private dbus-daemon; returns (pid, address)."""
    config = folder / "bus.conf"
    config.write_text(BUS_CONFIG.format(folder=folder))
    lines = subprocess.check_output(
        ["dbus-daemon", "--fork", "--print-address=1", "--print-pid=1",
         f"--config-file={config}"], text=True).split()
    return int(lines[1]), lines[0]


def stop_process(pid):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        pass


class Manager:
    """The stand-in systemd manager on a private bus, recording the calls it gets."""

    def __init__(self, folder):
        import dbus
        self.units = folder / "units"
        self.units.mkdir()
        self.bus_pid, self.address = start_bus(folder)
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", MANAGER_NAME, MANAGER_PATH,
             MANAGER_INTERFACE], env=environment, stdout=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(self.address)
        self.mock = self._wait_for_object(dbus)
        self._add_methods()

    def _wait_for_object(self, dbus):
        deadline = time.monotonic() + 30
        while True:
            try:
                mock = dbus.Interface(self.bus.get_object(MANAGER_NAME, MANAGER_PATH),
                                      "org.freedesktop.DBus.Mock")
                mock.GetCalls()
                return mock
            except dbus.exceptions.DBusException:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def _add_methods(self):
        folder = str(self.units)
        self.mock.AddMethods(MANAGER_INTERFACE, [
            ("GetUnitFileState", "s", "s", UNIT_FILE_STATE.format(folder=folder)),
            ("GetUnit", "s", "o", GET_UNIT.format(folder=folder)),
            ("StartUnit", "ss", "o", START.format(folder=folder)),
            ("StopUnit", "ss", "o", STOP.format(folder=folder)),
            ("ReloadUnit", "ss", "o", RELOAD_UNIT.format(folder=folder)),
            ("Reload", "", "", RELOAD.format(folder=folder)),
        ])

    def calls(self, method):
        return [tuple(str(a) for a in args) for _, args in self.mock.GetMethodCalls(method)]

    def answer_reloads(self, log, lines):
        """Each reload job adds lines to the log, as the service does when it reloads."""
        (self.units / "answer").write_text(f"{log}\n" + "".join(f"{line}\n" for line in lines))

    def refuse(self, refused=True):
        marker = self.units / "refuse"
        marker.touch() if refused else marker.unlink(missing_ok=True)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        stop_process(self.bus_pid)


@pytest.fixture
def manager(folder):
    made = Manager(folder)
    yield made
    made.close()


@pytest.fixture
def empty_bus(folder):
    """A private bus on which no service manager runs."""
    (folder / "empty").mkdir()
    pid, address = start_bus(folder / "empty")
    yield address
    stop_process(pid)


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=300,
                          **options)


@pytest.fixture(scope="module")
def package(build_dir, tmp_path_factory):
    """The Debian package, built with cpack from the build folder."""
    if shutil.which("dpkg-deb") is None or shutil.which("cpack") is None:
        pytest.skip("dpkg-deb or cpack is not installed: the package is not built")
    output = tmp_path_factory.mktemp("package")
    run("cpack", "-G", "DEB", "-B", str(output), cwd=build_dir)
    built = list(output.glob("alvorin_*_amd64.deb"))
    assert len(built) == 1, built
    return built[0]


def copy_program(bin_dir, folder):
    """The program in a folder of its own, with settings that a reload checks and accepts."""
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / "alvorin"
    shutil.copy2(bin_dir / "alvorin", program)
    shutil.copy2(bin_dir / "alvorin-sdk-host", folder / "alvorin-sdk-host")
    settings = folder / "connection.ini"
    settings.write_text("host\t127.0.0.1\nport\t10000\npanel_id\t1\nlogin\t9627\nlocal_port\t10050\n")
    settings.chmod(0o600)
    return program


def run_word(program, word, bus_address, unit_folder):
    """Runs one command word against the given bus and unit folder."""
    environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address,
                       ALVORIN_SYSTEMD_UNIT_DIR=str(unit_folder))
    environment.pop("NOTIFY_SOCKET", None)
    return subprocess.run([str(program), word], env=environment, capture_output=True, text=True,
                          timeout=60)


def verify_unit(unit_file, root=None):
    """systemd-analyze verify on a unit file; skips with a message where it cannot run."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed: the unit file is not verified")
    command = ["systemd-analyze", "verify"]
    if root is not None:
        command.append(f"--root={root}")
    result = subprocess.run(command + [str(unit_file)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stderr
