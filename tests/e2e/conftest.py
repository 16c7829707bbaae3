"""Harness for end-to-end tests: real panel-emulator, alvorin and alvorin-client over loopback."""
import os
import queue
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--bin-dir", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"),
                     help="folder with alvorin, alvorin-client, panel-emulator and libParadoxAPI.so")
    parser.addoption("--no-memory-check", action="store_true",
                     help="judge no resident memory (sanitizer builds hold freed memory aside)")


@pytest.fixture(scope="session")
def memory_checked(request):
    """Whether the service's resident memory means anything in this build."""
    return not request.config.getoption("--no-memory-check")


@pytest.fixture(scope="session")
def bin_dir(request):
    path = Path(request.config.getoption("--bin-dir")).resolve()
    for name in ("alvorin", "alvorin-client", "panel-emulator", "libParadoxAPI.so"):
        assert (path / name).exists(), f"{name} not built in {path}"
    return path


# Ports for the programs under test come from below the kernel's range of ephemeral ports: a port
# that bind(0) handed out and that was closed again can be taken at once by another test's
# outgoing connection (the floods open thousands), and the service then cannot listen on it.
_ports = random.Random(os.getpid() ^ time.monotonic_ns())


def free_port():
    for _ in range(1000):
        port = _ports.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port from 20000 to 32767")


def wait_for_port(port, timeout=10.0, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"process ended with {process.returncode} before port {port} opened")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} did not open")


PROCESS_GONE = (FileNotFoundError, ProcessLookupError)


def child_processes(pid):
    """The child processes of a process, of whichever of its threads started them, as (pid, program
    name) pairs; the name is None for a child that ended and was not yet reaped. Threads and
    children come and go while /proc is read: one that vanished meanwhile is left out."""
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except PROCESS_GONE:
        return []
    found = []
    for task in tasks:
        try:
            listed = (task / "children").read_text().split()
        except PROCESS_GONE:
            continue
        for child in listed:
            try:
                found.append((int(child), Path(os.readlink(f"/proc/{child}/exe")).name))
            except PROCESS_GONE:
                found.append((int(child), None))
    return found


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class LineReader:
    """Collects a process's output lines on a thread so tests can wait for patterns."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def expect(self, pattern, timeout=10.0):
        """Next line (from now on) matching pattern; fails on timeout or end of output."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines[-40:]))
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"output ended before {pattern!r}:\n" + "\n".join(self.lines[-40:]))
            match = regex.search(line)
            if match:
                return match

    def drain(self, seconds):
        """Lines that arrive within the given time."""
        got = []
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                break
            if line is None:
                break
            got.append(line)
        return got


class Emulator:
    """One panel-emulator process and its control port."""

    def __init__(self, bin_dir, panel_file=None, port=None):
        self.bin_dir = bin_dir
        self.port = port or free_port()
        self.control_port = free_port()
        self.panel_file = panel_file
        self.process = None
        self.output = None

    def start(self):
        args = [str(self.bin_dir / "panel-emulator"), "--port", str(self.port),
                "--control-port", str(self.control_port)]
        if self.panel_file:
            args += ["--panel-file", str(self.panel_file)]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.output = LineReader(self.process.stdout)
        wait_for_port(self.control_port, process=self.process)
        return self

    def ctl(self, command):
        """Sends one control line and returns the answer line."""
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=5) as s:
            s.sendall((command + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        text = answer.decode("utf-8", "replace").strip()
        assert text.startswith("ok"), f"{command!r} answered {text!r}"
        return text

    def stop(self, kill=False):
        if self.process and self.process.poll() is None:
            if kill:
                self.process.kill()
            else:
                self.process.terminate()
            self.process.wait(timeout=10)


class Service:
    """alvorin copied into a folder of its own, with the stand-in SDK beside it."""

    def __init__(self, bin_dir, folder, panels, with_sdk=True, extra_lines=(), open_files=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.local_port = free_port()
        # The service and the SDK host it starts beside itself.
        for program in ("alvorin", "alvorin-sdk-host"):
            shutil.copy2(bin_dir / program, self.folder / program)
        if with_sdk:
            shutil.copy2(bin_dir / "libParadoxAPI.so", self.folder / "libParadoxAPI.so")
        self.write_settings(panels, extra_lines)
        self.open_files = open_files
        self.process = None

    def write_settings(self, panels, extra_lines=()):
        """connection.ini with one block per panel and the service's local port."""
        lines = ["#Alvorin utility ini file"]
        for panel in panels:
            lines += [f"host\t{panel.get('host', '127.0.0.1')}", f"port\t{panel['port']}",
                      f"panel_id\t{panel['panel_id']}", f"login\t{panel.get('login', '9627')}",
                      f"password\t{panel.get('password', 'vintare')}"]
        lines += ["#Local settings:", f"local_port\t{self.local_port}", *extra_lines]
        (self.folder / "connection.ini").write_text("\n".join(lines) + "\n")

    @property
    def log_path(self):
        return self.folder / "alvorin.log"

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def _limit_open_files(self):
        """In the child: a soft limit on open files as a service manager may set it."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, hard))

    def start(self, wait=True):
        self.process = subprocess.Popen([str(self.folder / "alvorin")], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL,
                                        preexec_fn=self._limit_open_files if self.open_files else None)
        if wait:
            wait_for_port(self.local_port, process=self.process)
        return self

    def wait_log(self, pattern, timeout=10.0):
        regex = re.compile(pattern)
        if not wait_until(lambda: regex.search(self.log()), timeout):
            raise AssertionError(f"log has no {pattern!r}:\n{self.log()[-3000:]}")

    def stop(self, timeout=20.0):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=timeout)
        return self.process.returncode if self.process else None


class Client:
    """alvorin-client for one panel."""

    def __init__(self, bin_dir, service, panel_id, login="9627", password="vintare"):
        self.base = [str(bin_dir / "alvorin-client"), "--port", str(service.local_port),
                     "--panel", str(panel_id), "--login", login, "--password", password]
        self.process = None
        self.output = None

    def watch(self):
        self.process = subprocess.Popen(self.base + ["watch"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = LineReader(self.process.stdout)
        return self

    def run(self, *command, timeout=15):
        return subprocess.run(self.base + list(command), capture_output=True, text=True,
                              timeout=timeout)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


@pytest.fixture
def programs(bin_dir, tmp_path):
    """Starts what a test asks for and stops all of it afterwards."""
    started = []

    class Programs:
        def emulator(self, **kwargs):
            e = Emulator(bin_dir, **kwargs).start()
            started.append(e)
            return e

        def service(self, panels, name="service", wait=True, **kwargs):
            s = Service(bin_dir, tmp_path / name, panels, **kwargs)
            started.append(s)
            return s.start(wait=wait)

        def client(self, service, panel_id, **kwargs):
            c = Client(bin_dir, service, panel_id, **kwargs)
            started.append(c)
            return c

    yield Programs()
    failures = []
    for program in reversed(started):
        try:
            program.stop()
        except Exception as error:
            failures.append(f"{type(program).__name__} did not stop: {error}")
        # The service always exits 0; anything else is a crash or a sanitizer report.
        if isinstance(program, Service) and program.process.returncode not in (0, None):
            failures.append(f"alvorin exited with {program.process.returncode}:\n{program.log()[-2000:]}")
    assert not failures, "\n".join(failures)
