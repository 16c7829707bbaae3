"""A seeded fault campaign against the real programs on loopback: panels on emulators, servers
watching them, faults drawn from a seed, and the truth checked at calm windows.

Each panel has its own panel-emulator, two servers that watch it and one that logs in and out.
A schedule drawn from the seed (printed first; --seed replays it) plays faults for --seconds:
the library's faults for one "poison" panel, the SDK host killed or stopped and resumed, a
panel's link dropped and restored at its emulator, bursts of state changes, servers' commands
(also for panels that are down), servers with a wrong password, servers that stop reading.
Every --fault-seconds the faults pause for a calm window, which waits (within bounds) for the
service to settle and then judges:
- state: each watching server's view (its tree, then its updates in order) equals its panel's
  state at the emulator; a server of a panel that is not linked was told "Connection lost" after
  its last update;
- stream: the changes made at an emulator while its panel stayed linked, and a probe of changes
  made in the window, reached every watching server in order;
- commands: each reached its panel at most once;
- isolation: once the poison panel is set apart, every healthy panel is linked; at the end the
  healthy panels share one host again after the quiet period;
- bounds: the service lives, and its descriptors, threads, children and memory stay bounded.
The first violation stops the campaign with the invariant, the panel and server, the last
seconds of the schedule and of the service's log, and the seed; it then exits 1.

Usage: python3 bench/chaos/chaos.py [--seed N] [--seconds 60] [--panels 8]
           [--sdk-process inside|separate|isolated] [--bin-dir build/bin]
"""
import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from conftest import Service, child_processes, free_port, wait_for_port  # noqa: E402
from floods import frame, login_frame  # noqa: E402

CALM_BOUND = 100.0  # a host's restart delay grows to 60 s; then it connects and reads its panels
SETTLE = 5.0  # after a disturbance, a panel's link and read are given this long before its changes count
PROBE_CHANGES = 4
LOGIN, PASSWORD = "9627", "vintare"
AREAS, ZONES, PGMS = (1, 2), (1, 2, 3, 4, 5, 6), (1, 2)
TREE_REQUEST = 3
POISON_FAULTS = ("panel-crash ConnectPanel", "panel-crash ReadAllZones",
                 "panel-crash ControlArea", "panel-crash-later ConnectPanel")


class Violation(Exception):
    def __init__(self, invariant, panel=None, server=None, detail=""):
        super().__init__(invariant)
        self.invariant, self.panel, self.server, self.detail = invariant, panel, server, detail


def panel_file(folder):
    """One panel's file: labels without blanks, so that a tree's table splits on blanks."""
    lines = ["description MG5050", f"user-code {LOGIN}", f"password {PASSWORD}"]
    lines += [f"area {n} enabled A{n}" for n in AREAS]
    lines += [f"zone {n} {AREAS[(n - 1) % 2]} enabled Z{n}" for n in ZONES]
    lines += [f"pgm {n} 0000A00{n} P{n}" for n in PGMS]
    path = Path(folder) / "panel.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


def mapped(kind, words):
    """(state, arm) that the service shows for an object with these status words."""
    multi = "," in words
    if kind == "pgm":
        return (0 if words == "On" else 1), 0
    arm = 0
    if multi and kind == "area":
        arm = 2 if "Sleep Armed" in words else 1 if "Armed" in words else 0
    elif multi and kind == "zone" and "Bypassed" in words:
        arm = 4
    for word, state in (("Opened", 1), ("Closed", 2), ("Alarm", 3), ("Trouble", 6)):
        if word in words:
            return state, arm
    if "Bypassed" in words and "Armed" not in words or "Ready" in words:
        return 4, arm
    if kind == "area" and "Armed" in words:
        return 4, arm
    return 7, arm


STATUS_ITEM = re.compile(r"(Area|Zone|PGM)(\d+)=(.*?)(?= (?:Area|Zone|PGM)\d+=|;)")


def emulator_view(status_answer):
    """{(kind, number): (state, arm)} from an emulator's status answer."""
    return {(kind.lower(), int(n)): mapped(kind.lower(), words)
            for kind, n, words in STATUS_ITEM.findall(status_answer)}


class StampedLines:
    """A process's output lines, each with the monotonic time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))


CHANGE_LINE = re.compile(r"^(?:control|client command): .*-> ok (area|zone|pgm) (\d+) (.+)$")
SESSION_LINE = re.compile(r"^client (connected|logged in|disconnected|dropped|link closed|closed)")


class Panel:
    """One emulator and what the campaign knows of it."""

    def __init__(self, bin_dir, panel_id, folder):
        self.panel_id, self.bin_dir = panel_id, bin_dir
        self.port, self.control_port = free_port(), free_port()
        self.file = panel_file(folder)
        self.process = subprocess.Popen(
            [str(bin_dir / "panel-emulator"), "--port", str(self.port), "--control-port",
             str(self.control_port), "--panel-file", str(self.file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = StampedLines(self.process.stdout)
        wait_for_port(self.control_port, process=self.process)
        self.control = None
        self.dropped = False
        self.words_at_start = {(kind.lower(), int(n)): words
                               for kind, n, words in STATUS_ITEM.findall(self.ctl("status"))}

    def ctl(self, command):
        """The answer to one control line, on a held connection (opened again if it broke)."""
        for _ in range(2):
            try:
                if self.control is None:
                    sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
                    self.control = (sock, sock.makefile("rb"))
                self.control[0].sendall((command + "\n").encode())
                answer = self.control[1].readline().decode("utf-8", "replace").strip()
                if answer:
                    return answer
            except OSError:
                pass
            self.control = None
        raise Violation("emulator answers", self.panel_id, detail=f"no answer to {command!r}")

    def changes(self, since=0.0):
        """[(stamp, (kind, number), (state, arm))] of the emulator's state changes after `since`,
        in the order it made them; a command that left an object as it was is no change."""
        words, result = {}, []
        for stamp, line in list(self.output.lines):
            match = CHANGE_LINE.match(line)
            if not match:
                continue
            key = (match[1], int(match[2]))
            if words.get(key, self.words_at_start.get(key)) != match[3] and stamp > since:
                result.append((stamp, key, mapped(match[1], match[3])))
            words[key] = match[3]
        return result

    def session_times(self):
        return [stamp for stamp, line in list(self.output.lines) if SESSION_LINE.match(line)]

    def command_lines(self):
        return [line.split("client command: ", 1)[1].split(" ->")[0].strip()
                for _, line in list(self.output.lines) if "client command: " in line]


class Watcher:
    """One server watching a panel: alvorin-client watch, and the view built from its lines."""

    def __init__(self, bin_dir, service, panel_id, name):
        self.panel_id, self.name = panel_id, name
        self.process = subprocess.Popen(
            [str(bin_dir / "alvorin-client"), "--port", str(service.local_port), "--panel",
             str(panel_id), "--login", LOGIN, "--password", PASSWORD, "watch"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = StampedLines(self.process.stdout)
        self.parsed = 0
        self.started = time.monotonic()
        self.view = {}
        self.events = []  # (stamp, "tree"|"update"|"lost"|"established", key, value)

    def parse(self):
        """Applies the lines read since the last call; a tree whose rows are not all in yet
        waits for them."""
        lines = list(self.output.lines)
        while self.parsed < len(lines):
            stamp, line = lines[self.parsed]
            words = line.split()
            if len(words) >= 3 and words[1] == "tree":
                count = int(words[2])
                if self.parsed + 2 + count > len(lines):
                    return
                rows = [lines[self.parsed + 2 + i][1].split() for i in range(count)]
                self.view = {(r[0], int(r[1])): (int(r[3]), int(r[4])) for r in rows}
                self.events.append((stamp, "tree", None, None))
                self.parsed += 2 + count
                continue
            if len(words) >= 6 and words[1] == "update":
                key = (words[2], int(words[3]))
                value = (int(words[4].split("=")[1]), int(words[5].split("=")[1]))
                self.view[key] = value
                self.events.append((stamp, "update", key, value))
            elif len(words) >= 2 and words[1] == "status":
                self.events.append((stamp, "lost" if "lost" in line else "established", None,
                                    None))
            self.parsed += 1

    def told_lost_last(self):
        """Whether the last thing this server heard is that the link is lost."""
        return bool(self.events) and self.events[-1][1] == "lost"

    def updates_after(self, since):
        return [(key, value) for stamp, kind, key, value in self.events
                if kind == "update" and stamp >= since]

    def tree_times(self):
        return [stamp for stamp, kind, _, _ in self.events if kind == "tree"]

    def status_times(self):
        return [stamp for stamp, kind, _, _ in self.events if kind in ("lost", "established")]


def write_lines(path, stamped):
    path.write_text("".join(f"{stamp:.3f} {line}\n" for stamp, line in list(stamped)))


def is_subsequence(expected, got):
    it = iter(got)
    return all(any(item == seen for seen in it) for item in expected)


def first_missing(expected, got):
    """The index of the first expected item that `got` does not hold in order."""
    it = iter(got)
    for index, item in enumerate(expected):
        if not any(item == seen for seen in it):
            return index
    return None


def proc_children(pid):
    """Pids of the process's children (its SDK hosts), tolerating tasks that vanish."""
    return sorted(child for child, _ in child_processes(pid))


def resources(pid):
    """Descriptors, threads, children and resident kB of the process; None once it is gone."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return None
    field = lambda name: int(re.search(rf"^{name}:\s+(\d+)", status, re.M)[1])  # noqa: E731
    return {"fds": fds, "threads": field("Threads"), "children": len(proc_children(pid)),
            "rss_kb": field("VmRSS")}


def metrics(port):
    """{name{labels}: value} from /metrics, by plain text (names and labels as written)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
        text = answer.read().decode()
    figures = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            figures[name] = float(value)
    return figures


def panel_figure(figures, name, panel_id, default=None):
    return figures.get(f'{name}{{panel_id="{panel_id}"}}', default)


def make_schedule(rng, args, poison):
    """[(time, kind, args)] over the fault time, sorted; every fault that lasts has its end."""
    events = []
    panels = list(range(1, args.panels + 1))
    t = 0.0
    while t < args.seconds:
        t += rng.expovariate(args.rate)
        kind = rng.choices(["drop", "burst", "kill", "stop", "command", "command_poison",
                            "wrong_login", "stalled_reader", "login_out", "hang",
                            "reload_remove", "reload_password", "reload_refused"],
                           weights=[3, 6, 2, 1, 5, 2, 1, 1, 2, 0.3, 0.5, 0.5, 0.5])[0]
        panel = rng.choice(panels)
        if kind == "drop":
            length = rng.uniform(0.3, 4.0)
            events += [(t, "drop", (panel,)), (t + length, "accept", (panel,))]
        elif kind == "burst":
            events.append((t, "burst", (panel, [burst_word(rng) for _ in range(rng.randint(5, 40))])))
        elif kind == "kill":
            events.append((t, "kill", (rng.random(),)))
        elif kind == "stop":
            length = rng.uniform(0.5, 5.0)
            events += [(t, "stop", (rng.random(), length))]
        elif kind == "hang":
            # A PGM command for the panel then hangs in the library until the call's limit.
            events += [(t, "hang", (panel,)), (t + 0.5, "command", (panel, ["pgm", "1", "on"]))]
        elif kind in ("reload_remove", "reload_password"):
            if kind == "reload_remove" and panel == poison:
                continue
            target = poison if kind == "reload_password" and rng.random() < 0.5 else panel
            events += [(t, kind, (target,)), (t + rng.uniform(1.0, 6.0), "reload_restore", (target,))]
        elif kind in ("command", "command_poison"):
            target = poison if kind == "command_poison" else panel
            events.append((t, "command", (target, command_words(rng))))
        else:
            events.append((t, kind, (panel,)))
    return sorted((e for e in events if e[0] < args.seconds), key=lambda e: e[0])


def burst_word(rng):
    kind = rng.choice(["zone", "zone", "area", "pgm"])
    if kind == "zone":
        return f"zone {rng.choice(ZONES)} {rng.choice(['open', 'close', 'bypass', 'unbypass'])}"
    if kind == "area":
        return f"area {rng.choice(AREAS)} {rng.choice(['arm', 'sleep', 'disarm'])}"
    return f"pgm {rng.choice(PGMS)} {rng.choice(['on', 'off'])}"


def command_words(rng):
    if rng.random() < 0.6:
        return [rng.choice(["arm", "disarm"]), str(rng.choice(AREAS))]
    return ["pgm", str(rng.choice(PGMS)), rng.choice(["on", "off"])]


def command_text(words):
    """The text the emulator prints for a server's command."""
    if words[0] == "pgm":
        return f"pgm {words[1]} {words[2]}"
    return f"area {words[1]} {words[0]}"


class Campaign:
    def __init__(self, args, folder):
        self.args, self.folder = args, Path(folder)
        self.rng = random.Random(args.seed)
        self.poison = self.rng.randint(1, args.panels)
        self.poison_fault = self.rng.choice(POISON_FAULTS)
        self.schedule = make_schedule(self.rng, args, self.poison)
        self.started = time.monotonic()
        self.played = []  # (seconds since start, text)
        self.counts = {}
        self.checked = {"states": 0, "changes": 0, "commands": 0, "probes disturbed": 0}
        self.disturbed = {}  # panel -> monotonic time of the campaign's last fault touching it
        self.stopped_hosts = {}  # pid -> time to resume
        self.commands_sent = {}  # (panel, text) -> count
        self.background = []
        self.trend = []
        self.linked_time = {}
        self.windows = 0
        self.panels, self.watchers, self.service = {}, [], None
        self.stalled = []
        self.closing = {}  # panels whose servers a reload may have closed
        self.reloads = self.refused_reloads = 0

    # --- programs ---------------------------------------------------------------------------

    def write_faults(self, extra=None):
        """The stand-in library's fault file: the poison panel's fault, and one more for a while.
        Written aside and renamed, so that a library reading it never sees half a file. With the
        library inside the service, a library fault would end the service itself: none then."""
        if self.args.sdk_process == "inside":
            return self.fault_file.write_text("")
        lines = [self.poison_line] + ([extra] if extra else [])
        aside = self.fault_file.with_suffix(".new")
        aside.write_text("\n".join(lines) + "\n")
        aside.replace(self.fault_file)

    def start(self):
        self.fault_file = self.folder / "faults.txt"
        line = f"{self.poison_fault} {self.poison}"
        if self.poison_fault.startswith("panel-crash-later"):
            line += f" {self.rng.randint(300, 3000)}"
        self.poison_line = line
        self.write_faults()
        os.environ["ALVORIN_TEST_SDK_FAULT"] = str(self.fault_file)
        os.environ["ALVORIN_TEST_SDK_QUIET_MS"] = str(self.args.quiet_ms)
        for n in range(1, self.args.panels + 1):
            folder = self.folder / f"panel{n}"
            folder.mkdir()
            self.panels[n] = Panel(self.args.bin_dir, n, folder)
        self.status_port = free_port()
        self.entries = {n: {"port": p.port, "panel_id": n} for n, p in self.panels.items()}
        self.extra_lines = [f"status_port\t{self.status_port}",
                            f"sdk_process\t{self.args.sdk_process}"]
        self.service = Service(self.args.bin_dir, self.folder / "service",
                               list(self.entries.values()), extra_lines=self.extra_lines)
        self.service.start()
        wait_for_port(self.status_port, process=self.service.process)
        for n in self.panels:
            for index in (1, 2):
                self.watchers.append(Watcher(self.args.bin_dir, self.service, n, f"watcher {n}.{index}"))
        poison = "none (the library runs inside)" if self.args.sdk_process == "inside" else \
            f"panel {self.poison} with '{line}'"
        self.note(f"started: {self.args.panels} panels, poison {poison}, "
                  f"sdk_process {self.args.sdk_process}")

    def stop(self):
        for pid in list(self.stopped_hosts):
            self.signal(pid, signal.SIGCONT)
        for process in [w.process for w in self.watchers] + self.background:
            if process.poll() is None:
                process.kill()
                process.wait()
        for sock in self.stalled:
            sock.close()
        code = None
        if self.service and self.service.process.poll() is None:
            self.service.process.send_signal(signal.SIGTERM)
            try:
                code = self.service.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.service.process.kill()
        for panel in self.panels.values():
            if panel.process.poll() is None:
                panel.process.terminate()
                panel.process.wait(timeout=10)
        self.keep_outputs()
        return code

    def keep_outputs(self):
        """The emulators' and servers' lines beside the service's log, for a look afterwards."""
        for n, panel in self.panels.items():
            write_lines(self.folder / f"panel{n}" / "emulator.log", panel.output.lines)
        for index, watcher in enumerate(self.watchers):
            write_lines(self.folder / f"panel{watcher.panel_id}" / f"watcher{index}.log",
                        watcher.output.lines)

    # --- faults -----------------------------------------------------------------------------

    def note(self, text):
        self.played.append((time.monotonic() - self.started, text))

    def count(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def disturb(self, panels=None):
        now = time.monotonic()
        for n in panels or self.panels:
            self.disturbed[n] = now

    def hosts(self):
        return proc_children(self.service.process.pid)

    def signal(self, pid, number):
        try:
            os.kill(pid, number)
            return True
        except ProcessLookupError:
            return False
        finally:
            if number == signal.SIGCONT:
                self.stopped_hosts.pop(pid, None)

    def play(self, kind, args):
        if kind == "drop":
            panel = self.panels[args[0]]
            panel.ctl("link drop")
            panel.dropped = True
            self.disturb([args[0]])
            self.count("link dropped")
        elif kind == "accept":
            panel = self.panels[args[0]]
            if panel.dropped:
                panel.ctl("link accept")
                panel.dropped = False
                self.disturb([args[0]])
        elif kind == "burst":
            for word in args[1]:
                panel = self.panels[args[0]]
                panel.ctl(word)
            self.count("state-change burst")
            self.checked.setdefault("burst changes", 0)
            self.checked["burst changes"] += len(args[1])
        elif kind in ("kill", "stop"):
            hosts = [pid for pid in self.hosts() if pid not in self.stopped_hosts]
            if not hosts:
                return self.note(f"{kind}: no SDK host to signal")
            pid = hosts[int(args[0] * len(hosts))]
            self.disturb()
            if kind == "kill":
                if self.signal(pid, signal.SIGKILL):
                    self.count("SDK host killed")
            elif self.signal(pid, signal.SIGSTOP):
                self.stopped_hosts[pid] = time.monotonic() + args[1]
                self.count("SDK host stopped")
            return self.note(f"{kind} SDK host pid {pid}")
        elif kind == "command":
            self.command(args[0], args[1])
        elif kind == "wrong_login":
            self.spawn(args[0], ["--password", "wrong_pw", "tree"], password=None)
            self.count("wrong-password login")
        elif kind == "login_out":
            self.spawn(args[0], ["tree"])
            self.count("server logged in and out")
        elif kind == "stalled_reader":
            self.stalled_reader(args[0])
        elif kind == "hang" and self.args.sdk_process == "inside":
            return self.note("hang: not with the library inside the service")
        elif kind == "hang":
            self.write_faults(extra=f"panel-hang ControlPGM {args[0]}")
            self.disturb()
            self.count("call that hangs")
        elif kind.startswith("reload"):
            self.reload(kind, args[0])
        self.note(f"{kind} {args if kind != 'burst' else (args[0], len(args[1]))}")

    def spawn(self, panel_id, words, password=PASSWORD):
        command = [str(self.args.bin_dir / "alvorin-client"), "--port",
                   str(self.service.local_port), "--panel", str(panel_id), "--login", LOGIN,
                   "--timeout", "5"]
        command += (["--password", password] if password else []) + words
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        process.chaos_words = words
        self.background.append(process)
        return process

    def command(self, panel_id, words):
        key = (panel_id, command_text(words))
        self.commands_sent[key] = self.commands_sent.get(key, 0) + 1
        self.spawn(panel_id, words)
        self.count("server command")

    def stalled_reader(self, panel_id):
        """A server that logs in, asks for the tree and never reads; closed at the next window."""
        try:
            sock = socket.create_connection(("127.0.0.1", self.service.local_port), timeout=5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(login_frame(panel_id, LOGIN, PASSWORD) + frame(TREE_REQUEST))
            self.stalled.append(sock)
            self.count("server that stops reading")
        except OSError as error:
            self.note(f"stalled reader not connected: {error}")

    def reload(self, kind, panel_id):
        """Rewrites connection.ini and sends SIGHUP: a panel removed, its password changed (its
        servers are closed then), its entry restored, or a file with a fault that is refused."""
        entries = dict(self.entries)
        if kind == "reload_remove":
            entries.pop(panel_id, None)
        elif kind == "reload_password" and panel_id in entries:
            entries[panel_id] = dict(entries[panel_id], password="Changed_pw_9")
        elif kind == "reload_restore":
            entries[panel_id] = {"port": self.panels[panel_id].port, "panel_id": panel_id}
        if kind != "reload_refused" and entries == self.entries:
            return
        if not self.previous_reloads_done(10):
            return self.note(f"{kind} left out: the previous reload is still running")
        if kind != "reload_refused":
            self.entries = entries
            self.closing[panel_id] = True
            self.disturb([panel_id])
        text = self.settings_text(entries)
        if kind == "reload_refused":
            # A port that is not a number: the whole file is refused, nothing changes.
            text = text.replace("\nport\t", "\nport\t12x4 #", 1)
            self.refused_reloads += 1
        self.send_reload(text)
        self.count({"reload_remove": "reload: panel removed", "reload_password":
                    "reload: password changed", "reload_restore": "reload: entry restored",
                    "reload_refused": "reload: refused file"}[kind])

    def restore_entries(self):
        """At a calm window: the settings as at the start, and servers again for the panels
        whose servers a reload closed."""
        self.write_faults()
        original = {n: {"port": p.port, "panel_id": n} for n, p in self.panels.items()}
        if self.entries != original:
            for n in self.panels:
                if self.entries.get(n) != original[n]:
                    self.closing[n] = True
                    self.disturb([n])
            self.entries = original
            self.previous_reloads_done(60)
            self.send_reload(self.settings_text(original))
        if not self.previous_reloads_done(60):
            raise Violation("a reload ends", detail=f"{self.reloads_done()} of {self.reloads} done")
        figures = metrics(self.status_port)
        refused = figures.get('alvorin_settings_reloads_total{result="refused"}', 0)
        if refused != self.refused_reloads:
            raise Violation("a file with a fault is refused",
                            detail=f"{refused} refused of {self.refused_reloads} faulty files")
        for n in list(self.closing):
            for watcher in [w for w in self.watchers if w.panel_id == n]:
                if watcher.process.poll() is None:
                    watcher.process.kill()
                    watcher.process.wait()
                self.watchers[self.watchers.index(watcher)] = Watcher(
                    self.args.bin_dir, self.service, n, watcher.name + "'")
        self.closing = {}

    def settings_text(self, entries):
        lines = ["#Alvorin utility ini file"]
        for entry in entries.values():
            lines += ["host\t127.0.0.1", f"port\t{entry['port']}", f"panel_id\t{entry['panel_id']}",
                      f"login\t{LOGIN}", f"password\t{entry.get('password', PASSWORD)}"]
        lines += ["#Local settings:", f"local_port\t{self.service.local_port}", *self.extra_lines]
        return "\n".join(lines) + "\n"

    def send_reload(self, text):
        """Writes the file aside and renames it, so that the service never reads half of it, then
        sends SIGHUP. Each reload waits for the one before: two signals may make one reload."""
        path = self.service.folder / "connection.ini"
        aside = path.with_suffix(".new")
        aside.write_text(text)
        os.chmod(aside, 0o600)
        aside.replace(path)
        self.reloads += 1
        self.service.process.send_signal(signal.SIGHUP)

    def previous_reloads_done(self, bound):
        done = lambda: [] if self.reloads_done() >= self.reloads else ["reloads pending"]  # noqa: E731
        return not self.wait_for(done, bound)

    def reloads_done(self):
        figures = metrics(self.status_port)
        return sum(figures.get(f'alvorin_settings_reloads_total{{result="{r}"}}', 0)
                   for r in ("applied", "refused"))

    def resume_due(self, now, everything=False):
        for pid, due in list(self.stopped_hosts.items()):
            if everything or now >= due:
                self.signal(pid, signal.SIGCONT)
                self.disturb()
                self.note(f"resume SDK host pid {pid}")

    def run_faults(self, start, end):
        """Plays the schedule's events in [start, end) of fault time; returns at `end`."""
        began = time.monotonic() - start
        for when, kind, args in [e for e in self.schedule if start <= e[0] < end]:
            while (wait := began + when - time.monotonic()) > 0:
                self.resume_due(time.monotonic())
                self.watch_service()
                time.sleep(min(wait, 0.05))
            self.resume_due(time.monotonic())
            self.play(kind, args)
        while began + end > time.monotonic():
            self.resume_due(time.monotonic())
            self.watch_service()
            time.sleep(0.05)

    def watch_service(self):
        if self.service.process.poll() is not None:
            raise Violation("the service lives", detail=f"it ended with {self.service.process.returncode}")

    # --- calm windows -----------------------------------------------------------------------

    def calm(self, fault_start):
        """Ends every fault, waits for the service to settle and judges."""
        self.resume_due(0, everything=True)
        for n, panel in self.panels.items():
            if panel.dropped:
                panel.ctl("link accept")
                panel.dropped = False
                self.disturb([n])
        for sock in self.stalled:
            sock.close()
        self.stalled = []
        self.restore_entries()
        self.finish_background()
        began = time.monotonic()
        problems = self.wait_for(self.state_problems, CALM_BOUND)
        if problems:
            raise problems[0]
        self.checked["states"] += sum(len(w.view) for w in self.watchers
                                      if self.linked(w.panel_id))
        settled = time.monotonic() - began
        self.check_stream(fault_start)
        self.check_commands()
        self.sample_resources()
        self.windows += 1
        linked = [n for n in self.panels if self.linked(n)]
        print(f"calm window {self.windows}: settled in {settled:.1f} s, linked {linked}, "
              f"resources {self.trend[-1]}", flush=True)

    def finish_background(self):
        deadline = time.monotonic() + 30
        for process in self.background:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if "wrong_pw" in process.args and process.returncode == 0:
                raise Violation("a wrong password is refused", process.args[4],
                                detail="a login with a wrong password was accepted")
        self.background = [p for p in self.background if p.poll() is None]

    def wait_for(self, judge, bound):
        deadline = time.monotonic() + bound
        while True:
            self.watch_service()
            problems = judge()
            if not problems or time.monotonic() > deadline:
                return problems
            time.sleep(0.25)

    def linked(self, panel_id, figures=None):
        figures = figures or metrics(self.status_port)
        return panel_figure(figures, "alvorin_panel_linked", panel_id) == 1

    def set_apart(self, figures):
        return panel_figure(figures, "alvorin_panel_set_apart", self.poison) == 1

    def poison_fires_alone(self):
        """Whether the poison panel's fault fires with no command: the service must then set
        it apart within a calm window's bound (a few ends of its host)."""
        return self.args.sdk_process != "inside" and "ControlArea" not in self.poison_line

    def state_problems(self):
        figures = metrics(self.status_port)
        problems = []
        if self.poison_fires_alone() and not self.set_apart(figures):
            problems.append(Violation("isolation: the poison panel is set apart", self.poison,
                                      detail=f"its library fault '{self.poison_line}' keeps "
                                      "ending its host, and alvorin_panel_set_apart is not 1"))
        for n, panel in self.panels.items():
            truth = emulator_view(panel.ctl("status"))
            linked = panel_figure(figures, "alvorin_panel_linked", n) == 1
            # A poison panel whose fault needs a command links like the others in a calm window.
            must_link = n != self.poison or not (self.poison_fires_alone() or
                                                 self.set_apart(figures))
            if must_link and not linked:
                problems.append(Violation("isolation: every healthy panel is linked in a calm "
                                          "window", n, detail="alvorin_panel_linked is 0"))
            for watcher in (w for w in self.watchers if w.panel_id == n):
                watcher.parse()
                if watcher.process.poll() is not None and n not in self.closing:
                    problems.append(Violation("servers stay connected", n, watcher.name,
                                              "its watch ended"))
                elif linked and (watcher.view != truth or watcher.told_lost_last()):
                    problems.append(Violation(
                        "no state lost or invented", n, watcher.name,
                        "the server's view differs from the emulator's state: " +
                        view_difference(watcher.view, truth, watcher.told_lost_last())))
                elif not linked and watcher.events and not watcher.told_lost_last():
                    problems.append(Violation("a server of an unlinked panel was told "
                                              "\"Connection lost\" after its last update", n,
                                              watcher.name, f"last events {watcher.events[-3:]}"))
        return problems

    def check_stream(self, fault_start):
        """The changes of the segment made after each panel's last disturbance, then a probe made
        now, reached every watching server in order."""
        figures = metrics(self.status_port)
        probes = {}
        for n, panel in self.panels.items():
            if not self.linked(n, figures):
                continue
            probe_start = time.monotonic()
            for _ in range(PROBE_CHANGES):
                panel.ctl(self.flip(panel))
            probes[n] = probe_start
        deadline = time.monotonic() + 30
        for n, probe_start in probes.items():
            panel = self.panels[n]
            watchers = [w for w in self.watchers if w.panel_id == n]
            quiet_since = max([self.disturbed.get(n, 0.0), fault_start] + panel.session_times() +
                              [t for w in watchers for t in w.status_times()]) + SETTLE
            for watcher in watchers:
                # A server's tree holds the changes made before it; the ones after come as updates.
                # The probe counts whole: it was made once this server's view equalled its panel.
                since = max([quiet_since, watcher.started] + [t + 1.0 for t in watcher.tree_times()])
                since = min(since, probe_start)
                expected = [(key, value) for _, key, value in panel.changes(since)]
                got = []
                while time.monotonic() < deadline:
                    watcher.parse()
                    got = watcher.updates_after(since - 1.0)
                    if is_subsequence(expected, got):
                        break
                    time.sleep(0.1)
                disturbed = [t for t in panel.session_times() + watcher.status_times() +
                             watcher.tree_times() if t > probe_start]
                if disturbed:
                    self.checked["probes disturbed"] += 1
                    continue
                missing = first_missing(expected, got)
                if missing is not None:
                    raise Violation("no change lost in the stream", n, watcher.name,
                                    f"{len(expected)} changes made while linked; change "
                                    f"#{missing} {expected[missing]} did not arrive in order; "
                                    f"got {got[-12:]}")
                self.checked["changes"] += len(expected)

    def flip(self, panel):
        """A control word that changes an object for sure: the opposite of its state now."""
        truth = emulator_view(panel.ctl("status"))
        zone = random.Random(len(panel.output.lines)).choice(ZONES)
        return f"zone {zone} {'close' if truth[('zone', zone)][0] == 1 else 'open'}"

    def check_commands(self):
        for n, panel in self.panels.items():
            reached = {}
            for text in panel.command_lines():
                reached[text] = reached.get(text, 0) + 1
            for text, times in reached.items():
                sent = self.commands_sent.get((n, text), 0)
                if times > sent:
                    raise Violation("a command reaches its panel at most once", n,
                                    detail=f"'{text}' sent {sent} times, reached {times} times")
            self.checked["commands"] = sum(self.commands_sent.values())

    def sample_resources(self):
        figures = resources(self.service.process.pid)
        if figures is None:
            raise Violation("the service lives", detail="its /proc entry is gone")
        self.trend.append(figures)
        first = self.trend[0]
        for name, limit in (("fds", 2 * first["fds"] + 64), ("threads", 2 * first["threads"] + 16),
                            ("children", self.args.panels + 2), ("rss_kb", 3 * first["rss_kb"])):
            if figures[name] > limit:
                raise Violation("bounded resources", detail=f"{name} {figures[name]} over {limit}; "
                                f"trend {[t[name] for t in self.trend]}")

    def check_hosts_shared(self):
        """After the quiet period the healthy panels share one host again (separate mode)."""
        if self.args.sdk_process != "separate":
            return None

        def spread():
            # A panel named by two faults of its own (a call that hung, a host killed during its
            # call) is set apart by the service's rule, and stays apart like the poison panel.
            figures = metrics(self.status_port)
            self.apart = [n for n in self.panels
                          if panel_figure(figures, "alvorin_panel_set_apart", n) == 1]
            hosts = {panel_figure(figures, "alvorin_panel_sdk_host", n)
                     for n in self.panels if n != self.poison and n not in self.apart}
            return [] if len(hosts) <= 1 else [hosts]
        began = time.monotonic()
        left = self.wait_for(spread, self.args.quiet_ms / 1000 * 3 + 60)
        if left:
            raise Violation("isolation: the healthy panels share one host after the quiet period",
                            detail=f"they are on hosts {left[0]}")
        return time.monotonic() - began

    # --- the whole run ----------------------------------------------------------------------

    def run(self):
        print(f"seed {self.args.seed}", flush=True)
        self.start()
        print(self.played[-1][1], flush=True)
        print(f"schedule: {len(self.schedule)} events over {self.args.seconds} s of faults",
              flush=True)
        sampler = threading.Thread(target=self.sample_links, daemon=True)
        sampler.start()
        problems = self.wait_for(self.state_problems, CALM_BOUND)
        if problems:
            raise problems[0]
        print(f"settled at the start in {time.monotonic() - self.started:.1f} s", flush=True)
        t = 0.0
        while t < self.args.seconds:
            end = min(t + self.args.fault_seconds, self.args.seconds)
            fault_start = time.monotonic()
            self.run_faults(t, end)
            self.calm(fault_start)
            t = end
        shared_after = self.check_hosts_shared()
        self.summary(shared_after)

    def sample_links(self):
        """Adds the time between two looks at the metrics to each panel linked at both."""
        before, last = set(), time.monotonic()
        while self.service.process.poll() is None:
            try:
                figures = metrics(self.status_port)
            except OSError:
                figures = {}
            now = time.monotonic()
            linked = {n for n in self.panels if panel_figure(figures, "alvorin_panel_linked", n) == 1}
            for n in linked & before:
                self.linked_time[n] = self.linked_time.get(n, 0.0) + now - last
            before, last = linked, now
            time.sleep(0.5)

    def summary(self, shared_after):
        print("summary:")
        for kind, number in sorted(self.counts.items()):
            print(f"  {kind}: {number}")
        for kind, number in self.checked.items():
            print(f"  checked {kind}: {number}")
        print(f"  calm windows passed: {self.windows}")
        for name in ("fds", "threads", "children", "rss_kb"):
            print(f"  {name}: {' '.join(str(t[name]) for t in self.trend)}")
        total = time.monotonic() - self.started
        print("  time linked: " + ", ".join(f"panel {n} {self.linked_time.get(n, 0):.0f} s"
                                            for n in self.panels) + f" of {total:.0f} s")
        if hasattr(self, "apart"):
            print(f"  panels set apart at the end: {self.apart}")
        if shared_after is not None:
            print(f"  healthy panels shared one host {shared_after:.1f} s after the last window")
        print(f"seed {self.args.seed}: passed")

    def report(self, violation):
        print(f"\nVIOLATION: {violation.invariant}")
        print(f"  panel: {violation.panel}  server: {violation.server}")
        print(f"  {violation.detail}")
        now = self.played[-1][0] if self.played else 0.0
        print("  schedule, its last 10 s:")
        for when, text in self.played:
            if when > now - 10:
                print(f"    {when:7.2f} {text}")
        print("  service log, last lines:")
        for line in self.service.log().splitlines()[-40:] if self.service else []:
            print(f"    {line}")
        print(f"seed {self.args.seed}: FAILED")


def view_difference(view, truth, lost):
    differing = sorted(k for k in set(view) | set(truth) if view.get(k) != truth.get(k))
    text = ", ".join(f"{k[0]} {k[1]}: server {view.get(k)} panel {truth.get(k)}" for k in differing[:6])
    return text + (" (last told Connection lost)" if lost else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=60.0, help="fault time, calm windows not counted")
    parser.add_argument("--panels", type=int, default=8)
    parser.add_argument("--fault-seconds", type=float, default=12.0,
                        help="fault time between two calm windows")
    parser.add_argument("--rate", type=float, default=2.0, help="faults a second")
    # Longer than a panel takes to fault again (its host's restart delay, its link, its read),
    # or the faulty panel returns to the shared host before its own host shows the fault.
    parser.add_argument("--quiet-ms", type=int, default=20000,
                        help="the quiet period before split panels return to the shared host")
    parser.add_argument("--sdk-process", choices=["inside", "separate", "isolated"],
                        default="separate")
    parser.add_argument("--bin-dir", type=Path, default=ROOT / "build" / "bin")
    parser.add_argument("--keep", type=Path, default=None,
                        help="run in this new folder and keep it (logs, settings) afterwards")
    args = parser.parse_args()
    args.bin_dir = args.bin_dir.resolve()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10**9)
    with tempfile.TemporaryDirectory(prefix="alvorin-chaos-") as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        campaign = Campaign(args, folder)
        try:
            campaign.run()
            failed = False
        except Violation as violation:
            campaign.report(violation)
            failed = True
        finally:
            code = campaign.stop()
        if code not in (0, None):
            print(f"the service exited with {code} at the stop")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
