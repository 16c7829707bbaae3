"""Panel-side fault figures of the real programs on loopback; prints each figure as it is measured.

- command wait: a working panel and N silent modules (they take connections and never answer);
  the time from a server's arm or disarm to the working panel's receipt, for N = 1, 2 and 8;
- command wait with a panel address that never answers (packets dropped in a network namespace
  of the run's own, as root; left out where none can be made);
- stop time with 8 silent modules: SIGTERM to the end of the service;
- a flapping module (it drops every link right after the first answer that follows the login):
  reconnections a second, and link status texts a second to one server of that panel;
- a stalled module (its link stays up, it answers nothing) beside a healthy panel: once the
  service has found it slow, a server's command to the healthy panel every second for 60 s; the
  commands that waited over 1 s, the median wait, and the stop time;
- 1,000 panel entries whose addresses refuse every connection: the service's CPU and its log's
  growth over a minute once the retry delays have grown;
- a server sending arm and disarm for panel 2 back to back, with panel 2 answering and then with
  its module stalled: panel 1's link dropped and restored, the time until it is linked again; a
  trouble raised on panel 1, the time until its server has it; resident memory over the stream;
- the SDK host with 4 panels: its resident memory beside the service's; a crash of the library,
  from the servers' "Connection lost" to the states they get from the new host; the stop time
  during a call that never returns;
- a poisoned panel: six panels, the library faulting whenever it connects panel 3, then on its
  own thread 1.5 s after panel 3 is linked: the host ends until panel 3 is alone in its host, the
  time from the first fault until every healthy panel is linked again away from it, and the
  share of the next 90 s that each healthy panel is linked; then the SDK hosts left and whether
  the healthy panels share one host again (the quiet period before they return shortened to 5 s);
- a stuck neighbour: a host per panel (sdk_process isolated), four panels, the library's
  DisconnectPanel hanging for panel 2 once its link drops, while panel 1 changes 5,000 times a
  second and panels 3 and 4 once every 100 ms: the healthy panels' delivery latency (the control
  line at the emulator to the update at the server) before and during the hang, and the healthy
  panels' hosts that ended;
- the log under a flood of 100,000 state changes a second from the library (its test switch):
  the log's growth a second, and the changes a second that reach a server; then the service's
  resident memory before such a flood (the same service without it), at its peak, at its end and
  a minute after it;
- a zone list of 20,000 zones (the library's test switch): the service's and its SDK host's
  resident memory idle (the same panel with its own few zones), at the peak during the read,
  and after it, against the list's bytes as UTF-16.

Usage: python3 bench/faults/measure.py [--bin-dir build-release/bin] [--commands 3]
                                       [--only stalled|unreachable|stream|host|poison|stuck|
                                               flood|large]
                                       [--stream-seconds 150]
"""
import argparse
import contextlib
import collections
import json
import math
import os
import urllib.request
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from conftest import (PROCESS_GONE, Client, Emulator, Service, child_processes,  # noqa: E402
                      free_port, wait_for_port)
from test_network_faults import SilentNetwork  # noqa: E402
from test_server_attack import frame, login_frame, read_frame  # noqa: E402

COMMAND_LIMIT = 150.0  # a command not received by then is shown as over it
FLAP_SECONDS = 20.0
STALL_SECONDS = 60
UNREACHABLE_PANELS = 1000
GROWN_DELAYS = 45.0  # the retry delays reach their longest (30 s) after about 31 s
UNREACHABLE_SECONDS = 60.0


class QuietEmulator(Emulator):
    """An emulator whose output is dropped: at thousands of changes a second, reading its lines
    would cost the measuring process more than the changes cost the programs measured."""

    def start(self):
        self.process = subprocess.Popen(
            [str(self.bin_dir / "panel-emulator"), "--port", str(self.port), "--control-port",
             str(self.control_port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_for_port(self.control_port, process=self.process)
        return self


class Run:
    """Programs started for one measurement, stopped (killed if need be) at its end."""

    def __init__(self, bin_dir, folder):
        self.bin_dir, self.folder, self.started, self.sockets = bin_dir, Path(folder), [], []

    def emulator(self, kind=Emulator):
        emulator = kind(self.bin_dir).start()
        self.started.append(emulator)
        return emulator

    def silent_module(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        self.sockets.append(listener)
        return listener.getsockname()[1]

    def service(self, panels, extra_lines=()):
        service = Service(self.bin_dir, self.folder / f"service{len(self.started)}", panels,
                          extra_lines=extra_lines)
        self.started.append(service.start())
        return service

    def client(self, service, panel_id):
        client = Client(self.bin_dir, service, panel_id)
        self.started.append(client)
        return client

    def close(self):
        for program in reversed(self.started):
            process = getattr(program, "process", None)
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        for listener in self.sockets:
            listener.close()


def command_waits(run, silent, commands, others=()):
    working = run.emulator()
    panels = [{"port": working.port, "panel_id": 1}]
    panels += [{"port": run.silent_module(), "panel_id": 2 + i} for i in range(silent)]
    panels += [dict(other, panel_id=2 + silent + i) for i, other in enumerate(others)]
    service = run.service(panels)
    service.wait_log(r"Send new tree\n", timeout=COMMAND_LIMIT)
    client = run.client(service, 1)
    waits = []
    for index in range(commands):
        word = ("arm", "disarm")[index % 2]
        sent = time.monotonic()
        client.run(word, "1")
        try:
            working.output.expect(r"client command: area 1 " + word, timeout=COMMAND_LIMIT)
            waits.append(time.monotonic() - sent)
        except AssertionError:
            waits.append(float("inf"))
    return service, waits


def stop_time(service):
    started = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    try:
        service.process.wait(timeout=COMMAND_LIMIT)
    except Exception:
        return float("inf")
    return time.monotonic() - started


def counted(pattern, lines):
    return sum(1 for line in lines if re.search(pattern, line))


def flapping(run):
    module = run.emulator()
    module.ctl("link flap")
    service = run.service([{"port": module.port, "panel_id": 1}])
    watcher = run.client(service, 1).watch()
    service.wait_log(r"connect status = connected", timeout=30)
    connects = lambda: counted(r"connect status = connected", service.log().splitlines())
    texts = lambda: counted(r' status "', list(watcher.output.lines))
    first_connects, first_texts = connects(), texts()
    time.sleep(FLAP_SECONDS)
    return ((connects() - first_connects) / FLAP_SECONDS,
            (texts() - first_texts) / FLAP_SECONDS)


def unanswered_address(bin_dir, folder, commands):
    network = SilentNetwork()
    try:
        network.open()
    except Exception as error:
        print(f"command wait with an unanswered address: not measured ({error})", flush=True)
        network.close()
        return
    run = Run(bin_dir, folder)
    try:
        network.silence()
        address = {"host": network.panel_address, "port": 10000}
        _, waits = command_waits(run, 0, commands, [address])
        print("command wait with an unanswered panel address: "
              + ", ".join(shown(w) for w in waits) + f" (longest {shown(max(waits))})", flush=True)
    finally:
        run.close()
        network.close()


def control_frame(panel_id, arm):
    return frame(6, f"1:{1 if arm else 0}:{panel_id}:1".encode())


def stalled_module(run):
    stalled, healthy = run.emulator(), run.emulator()
    service = run.service([{"port": stalled.port, "panel_id": 1},
                           {"port": healthy.port, "panel_id": 2}])
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=COMMAND_LIMIT)
    stalled.ctl("link stall")
    service.wait_log(r"panel_id 1 does not answer in time", timeout=COMMAND_LIMIT)
    server = socket.create_connection(("127.0.0.1", service.local_port), timeout=10)
    server.sendall(login_frame(2, "9627", "vintare"))
    assert read_frame(server) == (2, b"OK"), "the healthy panel's login was refused"
    waits = []
    started = time.monotonic()
    for index in range(STALL_SECONDS):
        time.sleep(max(0.0, started + index - time.monotonic()))
        arm = index % 2 == 0
        sent = time.monotonic()
        server.sendall(control_frame(2, arm))
        try:
            healthy.output.expect(r"client command: area 1 " + ("arm" if arm else "disarm"),
                                  timeout=COMMAND_LIMIT)
            waits.append(time.monotonic() - sent)
        except AssertionError:
            waits.append(float("inf"))
    server.close()
    return service, waits


def print_stalled_module(bin_dir, folder):
    run = Run(bin_dir, folder)
    try:
        service, waits = stalled_module(run)
        late = sum(1 for w in waits if w > 1.0)
        median = statistics.median(waits) * 1000
        print(f"stalled module beside a healthy panel, {len(waits)} commands to the healthy one, "
              f"one a second: {late} waited over 1 s (target at most 3: "
              f"{'met' if late <= 3 else 'missed'}), median {median:.1f} ms (target < 50 ms: "
              f"{'met' if median < 50 else 'missed'}), longest {shown(max(waits))}", flush=True)
        stop = stop_time(service)
        print(f"stop time with a stalled module: {shown(stop)} (target < 6 s: "
              f"{'met' if stop < 6 else 'missed'})", flush=True)
    finally:
        run.close()


class CommandStream:
    """A server logged in for a panel, sending arm and disarm for it back to back until closed."""

    def __init__(self, service, panel_id):
        self.server = socket.create_connection(("127.0.0.1", service.local_port), timeout=10)
        self.server.sendall(login_frame(panel_id, "9627", "vintare"))
        assert read_frame(self.server) == (2, b"OK"), "the stream's login was refused"
        self.panel_id, self.sent, self.done = panel_id, 0, threading.Event()
        self.thread = threading.Thread(target=self._send, daemon=True)
        self.thread.start()

    def _send(self):
        while not self.done.is_set():
            self.server.sendall(control_frame(self.panel_id, self.sent % 2 == 0))
            self.sent += 1
            time.sleep(0.001)

    def close(self):
        self.done.set()
        self.thread.join()
        self.server.close()


def seconds_until(condition, limit):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if condition():
            return time.monotonic() - started
        time.sleep(0.01)
    return float("inf")


def under_command_stream(run, seconds, stalled):
    """Reconnection and trouble delays of panel 1 while a server streams commands to panel 2."""
    first, busy = run.emulator(), run.emulator()
    service = run.service([{"port": first.port, "panel_id": 1},
                           {"port": busy.port, "panel_id": 2}])
    service.wait_log(r"Send new tree\n(.|\n)*Send new tree\n", timeout=COMMAND_LIMIT)
    watcher = run.client(service, 1).watch()
    if stalled:
        busy.ctl("link stall")
    stream = CommandStream(service, 2)
    try:
        started, memory = time.monotonic(), [resident_mib(service.process.pid)]
        links = lambda: counted(r"panel_id 1 connect status = connected", service.log().splitlines())
        # One loss and one trouble: a link lost again within 30 s, or a trouble raised again
        # within five minutes, waits longer by design.
        before = links()
        first.ctl("link drop")
        time.sleep(0.5)
        first.ctl("link accept")
        reconnects = [seconds_until(lambda: links() > before, COMMAND_LIMIT)]
        raised = time.monotonic()
        first.ctl("trouble add Stream trouble")
        try:
            watcher.output.expect("Stream trouble", timeout=COMMAND_LIMIT)
            troubles = [time.monotonic() - raised]
        except AssertionError:
            troubles = [float("inf")]
        time.sleep(max(0.0, started + seconds - time.monotonic()))
        memory.append(resident_mib(service.process.pid))
        return stream.sent, reconnects, troubles, memory
    finally:
        stream.close()


def print_command_stream(bin_dir, folder, seconds):
    for stalled in (False, True):
        run = Run(bin_dir, folder)
        try:
            sent, reconnects, troubles, memory = under_command_stream(run, seconds, stalled)
            panel = "stalled" if stalled else "answering"
            print(f"command stream to an {panel} panel 2 for {seconds} s ({sent} commands): panel 1 "
                  f"linked again {shown(max(reconnects))} after its link returned (target: its "
                  f"retry delay, 1 s here, + 2 s), a trouble at its server "
                  f"after {shown(max(troubles))} (target 4 s: "
                  f"{'met' if max(troubles) <= 4 else 'missed'}), resident memory "
                  f"{memory[0]:.1f} -> {max(memory):.1f} MiB", flush=True)
        finally:
            run.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def log_lines(service):
    with open(service.log_path, "rb") as log:
        return sum(1 for _ in log)


def print_unreachable_panels(bin_dir, folder):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]  # bound, never listening: every connection is refused
    run = Run(bin_dir, folder)
    try:
        panels = [{"port": port, "panel_id": 100 + i} for i in range(UNREACHABLE_PANELS)]
        service = run.service(panels)
        time.sleep(GROWN_DELAYS)
        pid = service.process.pid
        cpu, lines, started = cpu_seconds(pid), log_lines(service), time.monotonic()
        time.sleep(UNREACHABLE_SECONDS)
        wall = time.monotonic() - started
        share = 100 * (cpu_seconds(pid) - cpu) / wall
        per_panel = (log_lines(service) - lines) / UNREACHABLE_PANELS * 60 / wall
        print(f"{UNREACHABLE_PANELS} unreachable panels, retry delays grown: CPU {share:.2f} % "
              f"of one core (target < 5 %: {'met' if share < 5 else 'missed'}), log "
              f"{per_panel:.1f} lines a minute per panel", flush=True)
    finally:
        run.close()
        closed.close()


# A thread, a child or a process that vanished between the listing of /proc and its reading.
GONE = PROCESS_GONE


def sdk_host_pids(service):
    """The service's SDK hosts, children of whichever of its threads started them."""
    return [pid for pid, name in child_processes(service.process.pid)
            if name is not None and name.endswith("alvorin-sdk-host")]


def sdk_host_pid(service):
    pids = sdk_host_pids(service)
    if not pids:
        raise AssertionError("the service has no SDK host")
    return pids[0]


def status_mib(pid, field):
    """A memory figure of the process's status, in MiB; NaN (printed so) once it is gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except GONE:
        return float("nan")
    found = re.search(rf"{field}:\s+(\d+) kB", status)
    return int(found[1]) / 1024 if found else float("nan")


def resident_mib(pid):
    return status_mib(pid, "VmRSS")


def print_sdk_host(bin_dir, folder):
    fault = Path(folder) / "sdk-fault"
    os.environ["ALVORIN_TEST_SDK_FAULT"] = str(fault)
    run = Run(bin_dir, folder)
    try:
        emulators = [run.emulator() for _ in range(4)]
        service = run.service([{"port": e.port, "panel_id": 1 + i} for i, e in enumerate(emulators)])
        watchers = [run.client(service, 1 + i).watch() for i in range(4)]
        for watcher in watchers:
            watcher.output.expect(r" tree 9$", timeout=30)
        print(f"SDK host with 4 panels: resident memory {resident_mib(sdk_host_pid(service)):.1f} "
              f"MiB (the service {resident_mib(service.process.pid):.1f} MiB)", flush=True)
        fault.write_text("crash ReadMonitoring\n")  # the next trouble poll
        watchers[0].output.expect(r'status "Connection lost"', timeout=15)
        lost = time.monotonic()
        watchers[0].output.expect(r'status "Connection established"', timeout=90)
        linked = time.monotonic() - lost
        watchers[0].output.expect(r"update area 1 ", timeout=30)
        print(f"a crash of the library: servers linked again after {linked:.2f} s, states after "
              f"{time.monotonic() - lost:.2f} s (restart delay 1 s included)", flush=True)
        fault.write_text("hang ControlArea\n")
        run.client(service, 1).run("arm", "1")
        time.sleep(0.5)
        asked = time.monotonic()
        service.stop()
        print(f"stop during a call that never returns: {time.monotonic() - asked:.2f} s "
              f"(target 3 s)", flush=True)
    finally:
        del os.environ["ALVORIN_TEST_SDK_FAULT"]
        run.close()


POISON_PANELS = 6
POISONED = 3
POISON_WATCH_SECONDS = 90.0
# The quiet period after which healthy panels that a split moved return to the shared host, given
# to the service through its test switch: ten minutes would outlast the benchmark.
QUIET_MS = 5000


def metrics_text(status_port):
    with urllib.request.urlopen(f"http://127.0.0.1:{status_port}/metrics", timeout=5) as answer:
        return answer.read().decode()


def metric_values(text, name):
    """{labels: value} of one family of the service's metrics."""
    return {labels: float(value)
            for labels, value in re.findall(rf"^{name}(\{{[^}}]*\}})? (\S+)$", text, re.M)}


def panel_states(status_port):
    """{panel id: (linked, its SDK host)}, the SDK host ends so far and the SDK hosts running,
    from /status and /metrics."""
    with urllib.request.urlopen(f"http://127.0.0.1:{status_port}/status", timeout=5) as answer:
        panels = json.load(answer)["panels"]
    text = metrics_text(status_port)
    ends = sum(metric_values(text, "alvorin_sdk_host_ends_total").values())
    hosts = sum(metric_values(text, "alvorin_sdk_hosts").values())
    return {p["panel_id"]: (p["linked"], p["sdk_host"]) for p in panels}, int(ends), int(hosts)


def together_text(states, healthy, hosts, since):
    """The SDK hosts running and whether the healthy panels share one again."""
    shared = {states[p][1] for p in healthy}
    together = (f"together again {since:.1f} s after the first fault" if len(shared) == 1
                else "not together (their hosts: " + ", ".join(f"{p}: {states[p][1]}"
                                                              for p in healthy) + ")")
    return (f"at the end {hosts} SDK hosts; the healthy panels {together} (quiet period "
            f"shortened to {QUIET_MS / 1000:.0f} s for the benchmark)")


def print_poisoned_panel(bin_dir, folder, fault_text, kind):
    fault = Path(folder) / "sdk-fault"
    fault.write_text(fault_text + "\n")
    os.environ["ALVORIN_TEST_SDK_FAULT"] = str(fault)
    os.environ["ALVORIN_TEST_SDK_QUIET_MS"] = str(QUIET_MS)
    run = Run(bin_dir, folder)
    try:
        emulators = [run.emulator() for _ in range(POISON_PANELS)]
        status_port = free_port()
        service = run.service([{"port": e.port, "panel_id": 1 + i} for i, e in enumerate(emulators)],
                              extra_lines=[f"status_port\t{status_port}"])
        healthy = [p for p in range(1, POISON_PANELS + 1) if p != POISONED]
        service.wait_log(r"Paradox: the SDK host ended", timeout=60)
        first_fault = time.monotonic()
        alone_after = served_after = None
        while served_after is None and time.monotonic() - first_fault < 300:
            states, ends, _ = panel_states(status_port)
            faulty_host = states[POISONED][1]
            apart = all(states[p][1] != faulty_host for p in healthy)
            if apart and alone_after is None:
                alone_after = ends
            if apart and all(states[p][0] for p in healthy):
                served_after = time.monotonic() - first_fault
            time.sleep(0.05)
        linked = {p: 0 for p in healthy}
        samples, since = 0, None
        watch_end = time.monotonic() + POISON_WATCH_SECONDS
        while time.monotonic() < watch_end:
            states, _, hosts = panel_states(status_port)
            samples += 1
            for p in healthy:
                linked[p] += states[p][0]
            if len({states[p][1] for p in healthy}) > 1:
                since = None
            elif since is None:
                since = time.monotonic() - first_fault
            time.sleep(0.1)
        shares = ", ".join(f"{p}: {100.0 * linked[p] / samples:.2f} %" for p in healthy)
        print(f"poisoned panel, fault {kind}: panel {POISONED} alone after {alone_after} host "
              f"ends; every healthy panel linked apart from it {served_after:.2f} s after the "
              f"first fault; linked over the next {POISON_WATCH_SECONDS:.0f} s: {shares} "
              f"(target 99 %); {together_text(states, healthy, hosts, since)}", flush=True)
    finally:
        del os.environ["ALVORIN_TEST_SDK_FAULT"]
        del os.environ["ALVORIN_TEST_SDK_QUIET_MS"]
        run.close()


FLOOD_RATE = 100_000
FLOOD_SECONDS = 40
FLOOD_MEASURED = 20.0
LARGE_ZONES = 20_000
HOST_AFTER_BOUND_MIB = 4.0


TREE, UPDATE = 4, 5  # the frames' command codes


class ServerFrames:
    """A server logged in for a panel that asked for its tree: each frame it receives goes to
    on_frame(command, data, offset of the payload in data), on a thread of its own until closed."""

    def __init__(self, service, panel_id):
        self.server = socket.create_connection(("127.0.0.1", service.local_port), timeout=10)
        self.server.sendall(login_frame(panel_id, "9627", "vintare"))
        assert read_frame(self.server) == (2, b"OK"), f"panel {panel_id}'s server login was refused"
        self.server.sendall(frame(3))
        self.closed, self.done, self.tree = False, threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def on_frame(self, command, data, at):
        pass

    def _read(self):
        pending = bytearray()
        self.server.settimeout(0.5)
        while not self.done.is_set():
            try:
                chunk = self.server.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                self.closed = True
                return
            pending += chunk
            at, size = 0, len(pending)
            while size - at >= 7:
                length = int.from_bytes(pending[at + 2:at + 6], "little")
                if size - at < 7 + length:
                    break
                command = pending[at + 6]
                if command == TREE:
                    self.tree.set()
                self.on_frame(command, pending, at + 7)
                at += 7 + length
            del pending[:at]

    def close(self):
        if not self.done.is_set():
            self.done.set()
            self.thread.join()
            self.server.close()


class UpdateCounter(ServerFrames):
    """A server logged in for a panel with its tree, counting the state updates it receives."""

    def __init__(self, service, panel_id):
        self.updates = 0
        super().__init__(service, panel_id)

    def on_frame(self, command, data, at):
        self.updates += command == UPDATE


@contextlib.contextmanager
def watched_panel(bin_dir, folder, flood_seconds=None, servers=1):
    """A service with one panel whose tree is sent and servers that count its updates (the first
    is given); the library floods the panel with state changes from its link for `flood_seconds`
    when given."""
    if flood_seconds:
        fault = Path(folder) / "flood-fault"
        Path(folder).mkdir(parents=True, exist_ok=True)
        fault.write_text(f"flood StartMonitoring {FLOOD_RATE} {flood_seconds}\n")
        os.environ["ALVORIN_TEST_SDK_FAULT"] = str(fault)
    run = Run(bin_dir, folder)
    counters = []
    try:
        emulator = run.emulator()
        service = run.service([{"port": emulator.port, "panel_id": 1}])
        service.wait_log(r"Send new tree\n", timeout=60)
        counters += [UpdateCounter(service, 1) for _ in range(servers)]
        yield service, counters[0]
    finally:
        os.environ.pop("ALVORIN_TEST_SDK_FAULT", None)
        for counter in counters:
            counter.close()
        run.close()


def print_log_flood(bin_dir, folder):
    with watched_panel(bin_dir, folder, FLOOD_SECONDS) as (service, counter):
        time.sleep(2)  # the tree and the first burst
        size, updates, started = service.log_path.stat().st_size, counter.updates, time.monotonic()
        time.sleep(FLOOD_MEASURED)
        wall = time.monotonic() - started
        grown = (service.log_path.stat().st_size - size) / 1024 / wall
        reached = (counter.updates - updates) / wall
        taken = sum(int(n) for n in re.findall(r"panel_id 1: (\d+) more state changes",
                                                service.log()))
        closed = " (then closed for output it did not read in time)" if counter.closed else ""
        print(f"a flood of {FLOOD_RATE} state changes a second asked of the library: the log "
              f"grew {grown:.1f} KiB a second (bound 50 KiB/s: {'met' if grown <= 50 else 'missed'})"
              f"; {reached:.0f} changes a second reached a server{closed}; the log sums up "
              f"{taken} changes", flush=True)


FLOOD_MEMORY_SECONDS = 30  # the flood whose memory is watched
MEMORY_SETTLED = 60.0  # the wait after its end
MEMORY_BOUND_MIB = 2.0
MEMORY_SERVERS = 4  # a server alone keeps up and leaves the heaps small; a few together do not


def print_flood_memory(bin_dir, folder):
    """The service's resident memory before a flood of state changes (the same service without
    it), at the flood's peak, and a minute after the flood's end."""
    with watched_panel(bin_dir, Path(folder) / "memory-before", servers=MEMORY_SERVERS) as (
            service, _):
        time.sleep(5)
        before = resident_mib(service.process.pid)
    with watched_panel(bin_dir, Path(folder) / "memory-flood", FLOOD_MEMORY_SECONDS,
                       MEMORY_SERVERS) as (service, _):
        time.sleep(FLOOD_MEMORY_SECONDS)
        at_end = resident_mib(service.process.pid)
        time.sleep(MEMORY_SETTLED)
        pid = service.process.pid
        peak, after = peak_resident_mib(pid), resident_mib(pid)
    met = after - before <= MEMORY_BOUND_MIB
    print(f"the service's memory under a flood of {FLOOD_RATE} state changes a second for "
          f"{FLOOD_MEMORY_SECONDS} s from the panel's link, {MEMORY_SERVERS} servers: before {before:.1f} MiB (the same "
          f"service without the flood), at the peak {peak:.1f} MiB, at the flood's end "
          f"{at_end:.1f} MiB, {MEMORY_SETTLED:.0f} s after it {after:.1f} MiB "
          f"({after - before:+.1f} MiB; bound {MEMORY_BOUND_MIB:.0f} MiB over before: "
          f"{'met' if met else 'missed'})", flush=True)


STUCK_PANELS = 4
HUNG, BUSY, MARKED = 2, 1, (3, 4)
BUSY_RATE = 5000
MARKER_RATE = 10
STUCK_CALM = 5.0  # seconds of the load measured before the link drops
STUCK_LIMIT = 45.0  # the hang lasts until panel 2's host is ended past its call limit (30 s)
STUCK_DRAIN = 60.0
DELIVERY_TARGET_MS = 100.0
ZONE, ZONE_OPENED, ZONE_CLOSED = 2, 1, 2


class ZoneTimer(ServerFrames):
    """A server of one panel timing zone 1's updates: each is matched, in order, with the change
    asked for at the emulator; a change passed over by a later one's update was not delivered."""

    def __init__(self, service, panel_id):
        self.lock = threading.Lock()
        self.waiting = collections.deque()  # (asked, state) not delivered yet
        self.delivered, self.passed = [], []  # (asked, seconds to the update); asked
        super().__init__(service, panel_id)

    def asked(self, when, states):
        with self.lock:
            self.waiting.extend((when, state) for state in states)

    def on_frame(self, command, data, at):
        if command != UPDATE:
            return
        kind, number, _, state = struct.unpack_from("<4i", data, at + 12)
        if kind != ZONE or number != 1:
            return
        now = time.monotonic()
        with self.lock:
            while self.waiting:
                asked, wanted = self.waiting.popleft()
                if wanted == state:
                    self.delivered.append((asked, now - asked))
                    return
                self.passed.append(asked)

    def window(self, start, end):
        """The delivery times of the changes asked for from start to end, and the count of those
        not delivered."""
        inside = lambda asked: start <= asked < end
        with self.lock:
            times = [seconds for asked, seconds in self.delivered if inside(asked)]
            lost = sum(map(inside, self.passed)) + sum(inside(asked) for asked, _ in self.waiting)
        return times, lost


class ZoneDriver:
    """Opens and closes zone 1 of an emulator at a steady rate over one held control connection,
    the lines due at each tick in one write, and tells the timer of each change as it asks."""

    TICK = 0.005

    def __init__(self, emulator, timer, rate):
        self.control = socket.create_connection(("127.0.0.1", emulator.control_port), timeout=10)
        self.control.settimeout(None)  # a write may wait as long as the emulator takes
        self.timer, self.rate, self.asked = timer, rate, 0
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._ask, daemon=True),
                        threading.Thread(target=self._read_answers, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _ask(self):
        started = time.monotonic()
        while not self.done.is_set():
            now = time.monotonic()
            due = int((now - started) * self.rate) + 1
            states = [ZONE_CLOSED if n % 2 else ZONE_OPENED for n in range(self.asked, due)]
            if states:
                self.timer.asked(now, states)
                self.control.sendall(b"".join(b"zone 1 close\n" if s == ZONE_CLOSED
                                              else b"zone 1 open\n" for s in states))
                self.asked = due
            self.done.wait(self.TICK)

    def _read_answers(self):
        # The answers only need reading, or the emulator's writes would stop; close() ends the
        # connection, and with it the loop (by a reset when answers were still on their way).
        try:
            while self.control.recv(1 << 16):
                pass
        except ConnectionError:
            pass

    def close(self):
        if not self.done.is_set():
            self.done.set()
            self.threads[0].join()
            self.control.shutdown(socket.SHUT_RDWR)
            self.threads[1].join()
            self.control.close()


def host_panels(service, emulators):
    """{SDK host pid: panel id} of the hosts linked to an emulator, by the host's socket whose
    far end is the emulator's module port."""
    panel_of_port = {e.port: 1 + i for i, e in enumerate(emulators)}
    panel_of_socket = {}
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        far_port = int(fields[2].split(":")[1], 16)
        if far_port in panel_of_port:
            panel_of_socket[f"socket:[{fields[9]}]"] = panel_of_port[far_port]
    panels = {}
    for pid in sdk_host_pids(service):
        try:
            for descriptor in Path(f"/proc/{pid}/fd").iterdir():
                panel = panel_of_socket.get(os.readlink(descriptor))
                if panel:
                    panels[pid] = panel
        except GONE:
            continue
    return panels


def running(pid):
    """Whether the process runs (not ended, nor ended and not reaped yet)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except GONE:
        return False


def host_ends(status_port):
    """{how: count} of the SDK hosts' ends that the service did not ask for."""
    counts = metric_values(metrics_text(status_port), "alvorin_sdk_host_ends_total")
    return {re.search(r'reason="([^"]*)"', labels)[1]: int(count)
            for labels, count in counts.items() if count}


def delivery(timers, start, end):
    """The delivery times, in order, of the timers' changes asked for from start to end, a change
    not delivered as infinite."""
    times = []
    for timer in timers:
        delivered, lost = timer.window(start, end)
        times += delivered + [float("inf")] * lost
    return sorted(times)


def at_share(ordered, share):
    """The value at a share of the ordered values (0.5: the median), by the nearest rank."""
    return ordered[max(1, math.ceil(share * len(ordered))) - 1] if ordered else float("nan")


def delivery_text(ordered):
    shown_ms = lambda s: "not delivered" if s == float("inf") else f"{s * 1000:.1f} ms"
    lost = ordered.count(float("inf"))
    return (f"p50 {shown_ms(at_share(ordered, 0.5))}, p99 {shown_ms(at_share(ordered, 0.99))}, "
            f"max {shown_ms(at_share(ordered, 1.0))} ({len(ordered)} changes, {lost} not "
            f"delivered)")


def wait_for_hosts(service, emulators):
    """{panel id: its SDK host's pid}, once every panel's host is linked to its emulator."""
    found = {}
    seconds_until(lambda: len(found.update(host_panels(service, emulators)) or found)
                  == len(emulators), 30)
    by_panel = {panel: pid for pid, panel in found.items()}
    assert len(by_panel) == len(emulators), f"only the hosts of panels {sorted(by_panel)} linked"
    return by_panel


def stuck_neighbour(run, status_port):
    """Runs the hang under load; gives the servers' timers, the hang's start and end, its length
    (infinite past STUCK_LIMIT), the healthy panels whose hosts ended, and the hosts' ends."""
    emulators = [run.emulator(QuietEmulator) for _ in range(STUCK_PANELS)]
    service = run.service([{"port": e.port, "panel_id": 1 + i} for i, e in enumerate(emulators)],
                          extra_lines=["sdk_process\tisolated", f"status_port\t{status_port}"])
    timers = {p: ZoneTimer(service, p) for p in range(1, STUCK_PANELS + 1)}
    drivers = []
    try:
        assert all(t.tree.wait(60) for t in timers.values()), "a server had no tree within 60 s"
        host_of = wait_for_hosts(service, emulators)
        drivers.append(ZoneDriver(emulators[BUSY - 1], timers[BUSY], BUSY_RATE))
        drivers += [ZoneDriver(emulators[p - 1], timers[p], MARKER_RATE) for p in MARKED]
        time.sleep(STUCK_CALM)
        dropped = time.monotonic()
        emulators[HUNG - 1].ctl("link drop")
        hang = seconds_until(lambda: not running(host_of[HUNG]), STUCK_LIMIT)
        ended = time.monotonic()
        for driver in drivers:
            driver.close()
        healthy = [timers[p] for p in (BUSY, *MARKED)]
        seconds_until(lambda: not any(t.waiting for t in healthy), STUCK_DRAIN)
        gone = [p for p in (BUSY, *MARKED) if not running(host_of[p])]
        ends = host_ends(status_port)
        service.stop()
        return timers, (dropped, ended), hang, gone, ends
    finally:
        for driver in drivers:
            driver.close()
        for timer in timers.values():
            timer.close()


def print_stuck_neighbour(bin_dir, folder):
    fault = Path(folder) / "sdk-fault"
    fault.write_text(f"panel-hang DisconnectPanel {HUNG}\n")
    os.environ["ALVORIN_TEST_SDK_FAULT"] = str(fault)
    run = Run(bin_dir, folder)
    try:
        timers, (dropped, ended), hang, gone, ends = stuck_neighbour(run, free_port())
    finally:
        del os.environ["ALVORIN_TEST_SDK_FAULT"]
        run.close()
    busy, markers = [timers[BUSY]], [timers[p] for p in MARKED]
    print(f"stuck neighbour: a host per panel (sdk_process isolated), {STUCK_PANELS} panels; "
          f"panel {HUNG}'s DisconnectPanel hangs once its link drops, panel {BUSY} changes "
          f"{BUSY_RATE} times a second, panels {MARKED[0]} and {MARKED[1]} {MARKER_RATE} times a "
          f"second each (control line at the emulator to the update at the server):", flush=True)
    calm = delivery(busy + markers, dropped - STUCK_CALM, dropped)
    print(f"  before the hang ({STUCK_CALM:.0f} s): healthy delivery {delivery_text(calm)}",
          flush=True)
    during = delivery(busy + markers, dropped, ended)
    p99_ms = at_share(during, 0.99) * 1000
    how = (f"until panel {HUNG}'s host was ended" if hang != float("inf")
           else f"panel {HUNG}'s host still running at its end")
    print(f"  during the hang ({ended - dropped:.1f} s, {how}): healthy delivery "
          f"{delivery_text(during)}; target p99 < {DELIVERY_TARGET_MS:.0f} ms: "
          f"{'met' if p99_ms < DELIVERY_TARGET_MS else 'missed'}", flush=True)
    print(f"    panel {BUSY}: {delivery_text(delivery(busy, dropped, ended))}", flush=True)
    print(f"    panels {MARKED[0]} and {MARKED[1]}: "
          f"{delivery_text(delivery(markers, dropped, ended))}", flush=True)
    reasons = ", ".join(f"{reason} {count}" for reason, count in sorted(ends.items())) or "none"
    which = f" (panel {', '.join(map(str, gone))})" if gone else ""
    print(f"  healthy hosts ended: {len(gone)}{which} (target 0: {'met' if not gone else 'missed'})"
          f"; SDK host ends the service counted, by how: {reasons}", flush=True)


def peak_resident_mib(pid):
    return status_mib(pid, "VmHWM")


def large_list_mib(zones):
    """The stand-in library's list of that many zones, as UTF-16."""
    units = len('<?xml version="1.0" encoding="utf-8"?><objects></objects>')
    for number in range(1, zones + 1):
        n = str(number)
        units += len(f'<object objectname="TPanelZone" name="Zone{n}"><published><method '
                     f'name="ZoneNo" type="Integer">{n}</method><method name="ZoneLabel" '
                     f'type="UnicodeString">Zone {n} in hall B</method><method name="ZoneEnabled" '
                     f'type="Boolean">True</method><method name="ZonePartition" '
                     f'type="Integer">0</method></published></object>')
    return units * 2 / 1024 / 1024


def service_after_its_tree(run, zones):
    """A service whose panel has the emulator's zones, or a list of that many; its pid and its
    SDK host's, once its tree is sent and the read is over."""
    Path(run.folder).mkdir(parents=True, exist_ok=True)
    fault = Path(run.folder) / "large-fault"
    fault.write_text(f"large ReadAllZones {zones} 0\n" if zones else "none none 0 0\n")
    os.environ["ALVORIN_TEST_SDK_FAULT"] = str(fault)
    try:
        emulator = run.emulator()
        service = run.service([{"port": emulator.port, "panel_id": 1}])
        service.wait_log(r"Send new tree\n", timeout=300)
        time.sleep(5)
        return service.process.pid, sdk_host_pid(service)
    finally:
        del os.environ["ALVORIN_TEST_SDK_FAULT"]


def print_large_panel(bin_dir, folder):
    document = large_list_mib(LARGE_ZONES)
    # A folder each, so that the second service's log does not hold the first one's lines.
    run = Run(bin_dir, Path(folder) / "idle")
    try:
        pid, host = service_after_its_tree(run, 0)
        idle, host_idle = resident_mib(pid), resident_mib(host)
    finally:
        run.close()
    run = Run(bin_dir, Path(folder) / "large")
    try:
        pid, host = service_after_its_tree(run, LARGE_ZONES)
        peak, after = peak_resident_mib(pid), resident_mib(pid)
        host_peak, host_after = peak_resident_mib(host), resident_mib(host)
        peak_met = host_peak - host_idle <= 2 * document
        after_met = host_after - host_idle <= HOST_AFTER_BOUND_MIB
        print(f"a list of {LARGE_ZONES} zones, {document:.1f} MiB as UTF-16: the service idle "
              f"{idle:.1f} MiB, at its peak {peak:.1f} MiB ({(peak - idle) / document:.1f} times "
              f"the list over idle; bound 8), after the read {after:.1f} MiB ({after - idle:.1f} "
              f"MiB over idle, the model included; bound 16 MiB and the model)", flush=True)
        print(f"  its SDK host: idle {host_idle:.1f} MiB, at its peak {host_peak:.1f} MiB "
              f"({(host_peak - host_idle) / document:.2f} times the list over idle; bound 2: "
              f"{'met' if peak_met else 'missed'}), after the tree {host_after:.1f} MiB "
              f"({host_after - host_idle:+.1f} MiB; bound {HOST_AFTER_BOUND_MIB:.0f} MiB over "
              f"idle: {'met' if after_met else 'missed'})", flush=True)
    finally:
        run.close()


def shown(seconds):
    return "over %.0f s" % COMMAND_LIMIT if seconds == float("inf") else "%.2f s" % seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", default=str(Path(__file__).resolve().parents[2] /
                                                 "build-release" / "bin"))
    parser.add_argument("--commands", type=int, default=3)
    parser.add_argument("--only", choices=["stalled", "unreachable", "stream", "host", "poison",
                                           "stuck", "flood", "large"],
                        help="print only the stalled module's, the unreachable panels', the "
                             "command stream's, the SDK host's, the poisoned panel's, the stuck "
                             "neighbour's, the state-change flood's or the large zone list's "
                             "figures")
    parser.add_argument("--stream-seconds", type=int, default=150)
    options = parser.parse_args()
    bin_dir = Path(options.bin_dir).resolve()
    with tempfile.TemporaryDirectory(prefix="alvorin-faults-") as folder:
        if options.only in (None, "stream"):
            print_command_stream(bin_dir, folder, options.stream_seconds)
        if options.only in (None, "stalled"):
            print_stalled_module(bin_dir, folder)
        if options.only in (None, "unreachable"):
            print_unreachable_panels(bin_dir, folder)
        if options.only in (None, "host"):
            print_sdk_host(bin_dir, folder)
        if options.only in (None, "poison"):
            print_poisoned_panel(bin_dir, folder, f"panel-crash ConnectPanel {POISONED}",
                                 "in ConnectPanel")
            print_poisoned_panel(bin_dir, folder, f"panel-crash-later ConnectPanel {POISONED} 1500",
                                 "on the library's own thread")
        if options.only in (None, "stuck"):
            print_stuck_neighbour(bin_dir, folder)
        if options.only in (None, "flood"):
            print_log_flood(bin_dir, folder)
            print_flood_memory(bin_dir, folder)
        if options.only in (None, "large"):
            print_large_panel(bin_dir, folder)
        if options.only:
            return
        for silent in (1, 2, 8):
            run = Run(bin_dir, folder)
            try:
                service, waits = command_waits(run, silent, options.commands)
                print(f"command wait with {silent} silent panel(s): "
                      + ", ".join(shown(w) for w in waits) + f" (longest {shown(max(waits))})",
                      flush=True)
                if silent == 8:
                    print(f"stop time with 8 silent panels: {shown(stop_time(service))}",
                          flush=True)
            finally:
                run.close()
        unanswered_address(bin_dir, folder, max(options.commands, 8))
        run = Run(bin_dir, folder)
        try:
            per_second, texts = flapping(run)
            print(f"flapping module: {per_second:.2f} reconnections a second, "
                  f"{texts:.2f} link status texts a second to a server", flush=True)
        finally:
            run.close()


if __name__ == "__main__":
    main()
