"""A seeded fault campaign against the real programs on loopback: panels on emulators, servers
watching them, faults drawn from a seed, and the truth checked at calm windows.

Each panel has its own panel-emulator, two servers that watch it and one that logs in and out.
A schedule drawn from the seed (printed first; --seed replays it) plays faults for --seconds:
the library's faults for one "poison" panel, the SDK host killed or stopped and resumed, a
panel's link dropped and restored at its emulator, bursts and floods of state changes, troubles,
servers' commands (also for panels that are down, and for a panel the server did not log in
for), reloads, servers with a wrong password, servers that stop reading. Every --fault-seconds
the faults pause for a calm window, which waits (within bounds) for the service to settle and
then judges (truth.py holds the rules):
- state: each watching server's view (its tree, then its updates in order) equals its panel's
  state at the emulator; a server of a panel that is not linked was told "Connection lost" after
  its last update;
- stream: between a server's tree and its next link status, its updates are the changes the
  emulator made on that link, one after the other, none left out after the tree;
- troubles: each server's trouble texts are the panel's lists in order, and a panel holding
  troubles reports them again once its 300 s pause is over;
- commands: each reached its panel at most once, none after its age limit, and every command a
  server delivered is in the log as carried out, failed or dropped with its reason; a command for
  another panel is dropped and logged;
- isolation: once the poison panel is set apart, every healthy panel is linked; at the end the
  healthy panels share one host again after the quiet period;
- bounds: the service lives; its descriptors, threads, children and memory stay bounded; its
  state-change lines stay within their per-panel bound; no sanitizer report.
The first violation stops the campaign with the invariant, the panel and server, the last
seconds of the schedule and of the service's log, and the seed; it then exits 1.

Usage: python3 bench/chaos/chaos.py [--seed N] [--seconds 60] [--panels 8]
           [--sdk-process inside|separate|isolated] [--bin-dir build/bin] [--time-scale 1]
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
sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import Service, child_processes, free_port, wait_for_port  # noqa: E402
from floods import frame, login_frame, read_frame  # noqa: E402
import truth  # noqa: E402
from truth import AREAS, PGMS, ZONES, EmulatorRecord, emulator_view, status_words  # noqa: E402

CALM_BOUND = 150.0  # a host's restart delay grows to 60 s; then it connects and reads its panels
DELIVERY_BOUND = 30.0  # changes, trouble texts and log lines in flight when a window settles
PROBE_CHANGES = 4
LOGIN, PASSWORD = "9627", "vintare"
TREE_REQUEST, CONTROL = 3, 6
POISON_FAULTS = ("panel-crash ConnectPanel", "panel-crash ReadAllZones",
                 "panel-crash ControlArea", "panel-crash-later ConnectPanel")
TROUBLE_PAUSE = 300.0  # the service reads a panel's troubles again this long after a report
COMMAND_AGE_LIMIT, CLIENT_TIMEOUT = 10.0, 5
CHANGE_LINE_BURST = 200  # state-change lines a panel writes in full per 10 s period
TROUBLE_WORDS = ("AC loss", "Battery low", "Défaut secteur", "Bell absent", "Tamper")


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


class StampedLines:
    """A process's output lines, each with the monotonic time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))


class Panel:
    """One emulator and what the campaign knows of it."""

    def __init__(self, bin_dir, panel_id, folder, start_bound):
        self.panel_id, self.bin_dir = panel_id, bin_dir
        self.port, self.control_port = free_port(), free_port()
        self.file = panel_file(folder)
        self.process = subprocess.Popen(
            [str(bin_dir / "panel-emulator"), "--port", str(self.port), "--control-port",
             str(self.control_port), "--panel-file", str(self.file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = StampedLines(self.process.stdout)
        wait_for_port(self.control_port, timeout=start_bound, process=self.process)
        self.control = None
        self.dropped = False
        # Every control line goes into the record, the first one too: the record tells when a
        # change was made by the control line the emulator printed before it.
        self.record = EmulatorRecord({})
        self.record.words = status_words(self.ctl("status"))

    def ctl(self, command):
        """The answer to one control line, on a held connection (opened again if it broke)."""
        return self.ctl_many([command])[0]

    def ctl_many(self, commands):
        """The answers to control lines sent back to back, as a flood sends them."""
        for _ in range(2):
            try:
                if self.control is None:
                    sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
                    self.control = (sock, sock.makefile("rb"))
                sent = time.monotonic()
                for command in commands:
                    self.record.note_sent(sent, command)
                self.control[0].sendall("".join(c + "\n" for c in commands).encode())
                answers = [self.control[1].readline().decode("utf-8", "replace").strip()
                           for _ in commands]
                if all(answers):
                    return answers
            except OSError:
                pass
            self.control = None
        raise Violation("emulator answers", self.panel_id, detail=f"no answer to {commands[:3]!r}")

    def refresh(self):
        self.record.parse(list(self.output.lines))
        return self.record


class Watcher:
    """One server watching a panel: alvorin-client watch, and what it heard."""

    def __init__(self, bin_dir, service, panel_id, name):
        self.panel_id, self.name = panel_id, name
        self.process = subprocess.Popen(
            [str(bin_dir / "alvorin-client"), "--port", str(service.local_port), "--panel",
             str(panel_id), "--login", LOGIN, "--password", PASSWORD, "watch"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = StampedLines(self.process.stdout)
        self.parsed = 0
        self.view = {}
        self.last_kind = None  # "tree", "update", "lost", "established" or "trouble"
        self.first_tree = None
        # [stamp, updates, ended, "tree" or "link"]: what the server heard from each tree, or
        # each "Connection established", to its next tree or link status.
        self.stretches = []
        self.judged = 0  # stretches judged for good
        self.verified = {}  # stretch index -> its updates verified so far
        self.troubles = []  # (stamp, text)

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
                self.end_stretch()
                self.stretches.append([stamp, [], False, "tree"])
                self.first_tree = self.first_tree or stamp
                self.last_kind = "tree"
                self.parsed += 2 + count
                continue
            self.parse_line(stamp, line, words)
            self.parsed += 1

    def parse_line(self, stamp, line, words):
        if len(words) >= 6 and words[1] == "update":
            key = (words[2], int(words[3]))
            value = (int(words[4].split("=")[1]), int(words[5].split("=")[1]))
            self.view[key] = value
            if self.stretches and not self.stretches[-1][2]:
                self.stretches[-1][1].append((key, value))
            self.last_kind = "update"
        elif len(words) >= 2 and words[1] == "status":
            self.end_stretch()
            self.last_kind = "lost" if "lost" in line else "established"
            if self.last_kind == "established" and self.first_tree:
                self.stretches.append([stamp, [], False, "link"])
        elif len(words) >= 2 and words[1] == "trouble":
            text = line.split(" trouble ", 1)[1][1:-1].replace('\\"', '"').replace("\\\\", "\\")
            self.troubles.append((stamp, text))

    def end_stretch(self):
        if self.stretches:
            self.stretches[-1][2] = True

    def told_lost_last(self):
        """Whether the last link status or state this server heard is that the link is lost."""
        return self.last_kind == "lost"

    def alive(self):
        return self.process.poll() is None


def truth_objects():
    return [("area", n) for n in AREAS] + [("zone", n) for n in ZONES] + [("pgm", n) for n in PGMS]


def write_lines(path, stamped):
    path.write_text("".join(f"{stamp:.3f} {line}\n" for stamp, line in list(stamped)))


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
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as answer:
        text = answer.read().decode()
    figures = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            figures[name] = float(value)
    return figures


def panel_figure(figures, name, panel_id, default=None):
    return figures.get(f'{name}{{panel_id="{panel_id}"}}', default)


FAULT_WEIGHTS = {"drop": 3, "burst": 6, "flood": 0.3, "kill": 2, "stop": 1, "command": 5,
                 "command_poison": 2, "foreign_command": 0.7, "trouble": 1.5, "wrong_login": 1,
                 "stalled_reader": 1, "login_out": 2, "hang": 0.3, "reload_remove": 0.5,
                 "reload_password": 0.5, "reload_refused": 0.5}


def make_schedule(rng, args, poison):
    """[(time, kind, args)] over the fault time, sorted; every fault that lasts has its end."""
    events = []
    panels = list(range(1, args.panels + 1))
    kinds, weights = list(FAULT_WEIGHTS), list(FAULT_WEIGHTS.values())
    t, troubles = 0.0, 0
    while t < args.seconds:
        t += rng.expovariate(args.rate)
        kind = rng.choices(kinds, weights=weights)[0]
        panel = rng.choice(panels)
        if kind == "drop":
            length = rng.uniform(0.3, 4.0)
            events += [(t, "drop", (panel,)), (t + length, "accept", (panel,))]
        elif kind == "burst":
            events.append((t, "burst", (panel, [burst_word(rng) for _ in range(rng.randint(5, 40))])))
        elif kind == "flood":
            # Thousands of changes a second on one panel, past its log lines' burst.
            events.append((t, "flood", (panel, [burst_word(rng) for _ in range(rng.randint(300, 1500))])))
        elif kind == "kill":
            events.append((t, "kill", (rng.random(),)))
        elif kind == "stop":
            events.append((t, "stop", (rng.random(), rng.uniform(0.5, 5.0))))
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
        elif kind == "foreign_command":
            other = rng.choice([n for n in panels if n != panel] or panels)
            events.append((t, kind, (panel, other, command_words(rng))))
        elif kind == "trouble":
            troubles += 1
            text = f"{rng.choice(TROUBLE_WORDS)} {panel}-{troubles}"
            events.append((t, kind, (panel, "clear" if rng.random() < 0.25 else f"add {text}")))
        else:
            events.append((t, kind, (panel,)))
    return sorted((e for e in events if e[0] < args.seconds), key=lambda e: e[0])


def burst_word(rng):
    kind = rng.choice(["zone", "zone", "zone", "area", "pgm"])
    if kind == "zone":
        action = rng.choice(["open", "close", "open", "close", "bypass", "unbypass", "alarm",
                             "trouble", "clear", "clear"])
        return f"zone {rng.choice(ZONES)} {action}"
    if kind == "area":
        return f"area {rng.choice(AREAS)} {rng.choice(['arm', 'sleep', 'disarm', 'alarm', 'clear'])}"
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


def control_payload(words, panel_id):
    """A server's control text "type:on:panel:number" for the command words."""
    if words[0] == "pgm":
        return f"4:{1 if words[2] == 'on' else 0}:{panel_id}:{words[1]}".encode()
    return f"1:{1 if words[0] == 'arm' else 0}:{panel_id}:{words[1]}".encode()


class ServiceLog:
    """The service's log, read on from where the last look stopped: what the checks count."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, b""
        self.done = self.failed = 0
        self.dropped = {}  # reason -> commands
        self.foreign = {}  # (panel commanded, panel logged in for) -> lines
        self.update_seconds = {}  # panel -> {second: state-change lines}

    def read_on(self):
        try:
            with open(self.path, "rb") as file:
                file.seek(self.offset)
                data = file.read()
        except OSError:
            return
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            self.count(raw.decode("utf-8", "replace"))

    def count(self, line):
        if truth.DONE_LINE.search(line):
            self.done += 1
        elif truth.FAILED_LINE.search(line):
            self.failed += 1
        elif match := truth.DROPPED_LINE.search(line):
            self.dropped[match[3]] = self.dropped.get(match[3], 0) + int(match[1])
        elif match := truth.FOREIGN_LINE.search(line):
            key = (int(match[1]), int(match[2]))
            self.foreign[key] = self.foreign.get(key, 0) + 1
        elif match := truth.UPDATE_LINE.match(line):
            seconds = self.update_seconds.setdefault(int(match[7]), {})
            stamp = truth.log_stamp(match)
            seconds[stamp] = seconds.get(stamp, 0) + 1

    def commands_logged(self):
        return self.done + self.failed + sum(self.dropped.values())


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
        self.checked = {"states": 0, "updates": 0, "stretches": 0, "trouble texts": 0,
                        "trouble reports due": 0, "commands delivered": 0, "commands reached": 0}
        self.stopped_hosts = {}  # pid -> time to resume
        self.commands_sent = {}  # (panel, text) -> count
        self.spawns = {}  # (panel, text) -> [monotonic times the command's server started]
        self.commands = []  # (process, panel) of the command servers not yet judged
        self.delivered = {"judged": 0, "all": 0}  # commands whose server sent them
        self.foreign = {"judged": 0, "all": 0}
        self.foreign_sent = []  # the panels that servers logged in for to command another
        self.background = []
        self.trend = []
        self.linked_time = {}
        self.windows = 0
        self.panels, self.watchers, self.service, self.log = {}, [], None, None
        self.stalled = []
        self.closing = {}  # panels whose servers a reload may have closed -> since when
        self.blind = {}  # panel -> [(since, watchers)]: times no server of it held a tree
        self.trouble_seen = {}  # panel -> stamp of the last trouble text any server got
        self.reloads = self.refused_reloads = 0
        self.scale = args.time_scale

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
        # Every program started here (and the hosts they start) writes a thread sanitizer's
        # report into a folder of this run, so that a race in any of them fails the campaign.
        self.reports = self.folder / "sanitizer"
        self.reports.mkdir()
        os.environ["TSAN_OPTIONS"] = (os.environ.get("TSAN_OPTIONS", "") +
                                      f" log_path={self.reports}/report").strip()
        for n in range(1, self.args.panels + 1):
            folder = self.folder / f"panel{n}"
            folder.mkdir()
            self.panels[n] = Panel(self.args.bin_dir, n, folder, 30 * self.scale)
        self.status_port = free_port()
        self.entries = {n: {"port": p.port, "panel_id": n} for n, p in self.panels.items()}
        self.extra_lines = [f"status_port\t{self.status_port}",
                            f"sdk_process\t{self.args.sdk_process}"]
        self.service = Service(self.args.bin_dir, self.folder / "service",
                               list(self.entries.values()), extra_lines=self.extra_lines)
        self.service.start(wait=False)
        wait_for_port(self.service.local_port, timeout=60 * self.scale, process=self.service.process)
        wait_for_port(self.status_port, timeout=60 * self.scale, process=self.service.process)
        self.log = ServiceLog(self.service.log_path)
        for n in self.panels:
            started = [Watcher(self.args.bin_dir, self.service, n, f"watcher {n}.{index}")
                       for index in (1, 2)]
            self.watchers += started
            self.blind[n] = [(time.monotonic(), started)]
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
                code = self.service.process.wait(timeout=60 * self.scale)
            except subprocess.TimeoutExpired:
                self.service.process.kill()
        for panel in self.panels.values():
            if panel.process.poll() is None:
                panel.process.terminate()
                panel.process.wait(timeout=30)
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

    def count(self, kind, number=1):
        self.counts[kind] = self.counts.get(kind, 0) + number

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
        if kind in ("drop", "accept"):
            self.link(kind, args[0])
        elif kind == "flood":
            self.panels[args[0]].ctl_many(args[1])
        elif kind == "burst":
            for word in args[1]:
                self.panels[args[0]].ctl(word)
        if kind in ("burst", "flood"):
            self.count(f"state-change {kind}")
            self.count(f"{kind} changes at the emulators", len(args[1]))
        elif kind in ("kill", "stop"):
            return self.signal_host(kind, args)
        elif kind == "command":
            self.command(args[0], args[1])
        elif kind == "foreign_command":
            self.foreign_command(*args)
        elif kind == "trouble":
            self.panels[args[0]].ctl(f"trouble {args[1]}")
            self.count("trouble added" if args[1].startswith("add") else "troubles cleared")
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
            self.count("call that hangs")
        elif kind.startswith("reload"):
            self.reload(kind, args[0])
        shown = (args[0], len(args[1])) if kind in ("burst", "flood") else args
        self.note(f"{kind} {shown}")

    def link(self, kind, panel_id):
        panel = self.panels[panel_id]
        if kind == "drop":
            panel.ctl("link drop")
            panel.dropped = True
            self.count("link dropped")
        elif panel.dropped:
            panel.ctl("link accept")
            panel.dropped = False

    def signal_host(self, kind, args):
        hosts = [pid for pid in self.hosts() if pid not in self.stopped_hosts]
        if not hosts:
            return self.note(f"{kind}: no SDK host to signal")
        pid = hosts[int(args[0] * len(hosts))]
        if kind == "kill":
            if self.signal(pid, signal.SIGKILL):
                self.count("SDK host killed")
        elif self.signal(pid, signal.SIGSTOP):
            self.stopped_hosts[pid] = time.monotonic() + args[1]
            self.count("SDK host stopped")
        return self.note(f"{kind} SDK host pid {pid}")

    def spawn(self, panel_id, words, password=PASSWORD):
        command = [str(self.args.bin_dir / "alvorin-client"), "--port",
                   str(self.service.local_port), "--panel", str(panel_id), "--login", LOGIN,
                   "--timeout", str(CLIENT_TIMEOUT)]
        command += (["--password", password] if password else []) + words
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.background.append(process)
        return process

    def command(self, panel_id, words):
        key = (panel_id, command_text(words))
        self.commands_sent[key] = self.commands_sent.get(key, 0) + 1
        self.spawns.setdefault(key, []).append(time.monotonic())
        self.commands.append((self.spawn(panel_id, words), panel_id))
        self.count("server command")

    def foreign_command(self, panel_id, other, words):
        """A server logged in for one panel that sends a command for another: dropped, logged."""
        try:
            with socket.create_connection(("127.0.0.1", self.service.local_port),
                                          timeout=10 * self.scale) as sock:
                sock.sendall(login_frame(panel_id, LOGIN, PASSWORD))
                answer = read_frame(sock)
                if answer is None or answer[0] != 2:
                    return self.note(f"foreign command: login for panel {panel_id} refused")
                sock.sendall(frame(CONTROL, control_payload(words, other)))
        except OSError as error:
            return self.note(f"foreign command not sent: {error}")
        self.foreign_sent.append(panel_id)
        self.count("command for a panel not logged in for")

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
        if not self.previous_reloads_done(10 * self.scale):
            return self.note(f"{kind} left out: the previous reload is still running")
        if kind != "reload_refused":
            self.entries = entries
            self.closing.setdefault(panel_id, time.monotonic())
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
                    self.closing.setdefault(n, time.monotonic())
            self.entries = original
            self.previous_reloads_done(60 * self.scale)
            self.send_reload(self.settings_text(original))
        if not self.previous_reloads_done(60 * self.scale):
            raise Violation("a reload ends", detail=f"{self.reloads_done()} of {self.reloads} done")
        figures = metrics(self.status_port)
        refused = figures.get('alvorin_settings_reloads_total{result="refused"}', 0)
        if refused != self.refused_reloads:
            raise Violation("a file with a fault is refused",
                            detail=f"{refused} refused of {self.refused_reloads} faulty files")
        for n, since in self.closing.items():
            started = []
            for watcher in [w for w in self.watchers if w.panel_id == n]:
                self.note_troubles_heard(watcher)
                if watcher.alive():
                    watcher.process.kill()
                    watcher.process.wait()
                started.append(Watcher(self.args.bin_dir, self.service, n, watcher.name + "'"))
                self.watchers[self.watchers.index(watcher)] = started[-1]
            self.blind[n].append((since, started))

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
                self.note(f"resume SDK host pid {pid}")

    def run_faults(self, start, end):
        """Plays the schedule's events in [start, end) of fault time; returns at `end`."""
        began = time.monotonic() - start
        for when, kind, args in [e for e in self.schedule if start <= e[0] < end]:
            while (wait := began + when - time.monotonic()) > 0:
                self.idle(min(wait, 0.05))
            self.resume_due(time.monotonic())
            self.play(kind, args)
        while (wait := began + end - time.monotonic()) > 0:
            self.idle(min(wait, 0.05))

    def idle(self, seconds):
        self.resume_due(time.monotonic())
        self.watch_service()
        time.sleep(seconds)

    def watch_service(self):
        if self.service.process.poll() is not None:
            raise Violation("the service lives", detail=f"it ended with {self.service.process.returncode}")

    # --- calm windows -----------------------------------------------------------------------

    def calm(self):
        """Ends every fault, waits for the service to settle and judges."""
        self.resume_due(0, everything=True)
        for n, panel in self.panels.items():
            if panel.dropped:
                self.link("accept", n)
        for sock in self.stalled:
            sock.close()
        self.stalled = []
        self.restore_entries()
        self.finish_background()
        began = time.monotonic()
        problems = self.wait_for(self.state_problems, CALM_BOUND * self.scale)
        if problems:
            raise problems[0]
        self.checked["states"] += sum(len(w.view) for w in self.watchers
                                      if self.linked(w.panel_id))
        settled = time.monotonic() - began
        self.check_stream()
        self.check_troubles()
        self.check_commands()
        self.check_log_bound()
        self.check_sanitizer()
        self.sample_resources()
        self.closing = {}
        self.windows += 1
        linked = [n for n in self.panels if self.linked(n)]
        print(f"calm window {self.windows}: settled in {settled:.1f} s, linked {linked}, "
              f"resources {self.trend[-1]}", flush=True)

    def finish_background(self):
        deadline = time.monotonic() + 30 * self.scale
        for process in self.background:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if "wrong_pw" in process.args and process.returncode == 0:
                raise Violation("a wrong password is refused", process.args[4],
                                detail="a login with a wrong password was accepted")
        for process, panel_id in self.commands:
            delivered = process.returncode == 0
            self.delivered["all"] += delivered
            self.delivered["judged"] += delivered and panel_id not in self.closing
        self.commands = []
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
            truth_now = emulator_view(panel.ctl("status"))
            linked = panel_figure(figures, "alvorin_panel_linked", n) == 1
            # A poison panel whose fault needs a command links like the others in a calm window.
            must_link = n != self.poison or not (self.poison_fires_alone() or
                                                 self.set_apart(figures))
            if must_link and not linked:
                problems.append(Violation("isolation: every healthy panel is linked in a calm "
                                          "window", n, detail="alvorin_panel_linked is 0"))
            for watcher in (w for w in self.watchers if w.panel_id == n):
                problems += self.view_problems(watcher, linked, truth_now)
        return problems

    def view_problems(self, watcher, linked, truth_now):
        watcher.parse()
        n = watcher.panel_id
        if not watcher.alive():
            return [Violation("servers stay connected", n, watcher.name, "its watch ended")]
        if linked and (watcher.view != truth_now or watcher.told_lost_last()):
            return [Violation("no state lost or invented", n, watcher.name,
                              "the server's view differs from the emulator's state: " +
                              view_difference(watcher.view, truth_now, watcher.told_lost_last()))]
        if not linked and watcher.last_kind is not None and not watcher.told_lost_last():
            return [Violation("a server of an unlinked panel was told \"Connection lost\" after "
                              "its last update", n, watcher.name, f"last heard {watcher.last_kind}")]
        return []

    # --- the stream ---------------------------------------------------------------------------

    def check_stream(self):
        """Every server's stretches (a tree, then updates until the next tree or link status)
        against the changes its emulator made on that link: the ones that ended are judged once,
        the lasting one after a probe of changes made now has had time to arrive."""
        figures = metrics(self.status_port)
        for n, panel in self.panels.items():
            if self.linked(n, figures):
                for _ in range(PROBE_CHANGES):
                    panel.ctl(self.flip(panel))
        for watcher in self.watchers:
            watcher.parse()
            for index in range(watcher.judged, len(watcher.stretches)):
                if not watcher.stretches[index][2]:
                    break
                self.judge_stretch(watcher, index, wait=False)
                watcher.judged = index + 1
            if watcher.stretches and not watcher.stretches[-1][2]:
                self.judge_stretch(watcher, len(watcher.stretches) - 1, wait=True)

    def judge_stretch(self, watcher, index, wait):
        """Raises when no link of the emulator explains the stretch; waits, within a bound, for a
        lasting stretch to catch up with its link's changes."""
        deadline = time.monotonic() + DELIVERY_BOUND * self.scale
        while True:
            stamp, got, ended, begun_by = watcher.stretches[index]
            record = self.panels[watcher.panel_id].refresh()
            sessions = record.session_at(stamp, 2.0 * self.scale)
            live = not ended and watcher.alive()
            faults = []
            for session in reversed(sessions):
                lasting = live and session is record.sessions[-1] and not session.ended
                # After a tree, every change made once it arrived is owed; after the link's
                # return, the read's states come first, and what it found is not known here.
                first = session.first_after(stamp) if begun_by == "tree" else len(session.changes)
                fault = truth.stretch_fault(got, session.changes, first, lasting,
                                            2 * len(truth_objects()))
                if fault is None:
                    return self.verified(watcher, index, len(got))
                faults.append(fault)
            if not sessions and not got:
                return None
            if not wait or time.monotonic() > deadline:
                raise Violation("no change lost in the stream", watcher.panel_id, watcher.name,
                                f"tree read at {stamp - self.started:.1f} s: " +
                                (faults[0] if faults else "no link of the emulator before it"))
            time.sleep(0.1)
            watcher.parse()

    def verified(self, watcher, index, count):
        before = watcher.verified.get(index, 0)
        watcher.verified[index] = max(before, count)
        self.checked["updates"] += max(0, count - before)
        if before == 0:
            self.checked["stretches"] += 1

    def flip(self, panel):
        """A control word that changes a zone for sure: an alarm or trouble cleared, or the zone
        opened or closed."""
        words = status_words(panel.ctl("status"))
        zone = random.Random(len(panel.output.lines)).choice(ZONES)
        now = words[("zone", zone)]
        if "Alarm" in now or "Trouble" in now:
            return f"zone {zone} clear"
        return f"zone {zone} {'close' if 'Opened' in now else 'open'}"

    # --- troubles -----------------------------------------------------------------------------

    def check_troubles(self):
        """Each server's trouble texts are lists the panel held, whole and in order; a panel that
        holds troubles past the service's pause since its last report is reported again."""
        for watcher in self.watchers:
            watcher.parse()
            record = self.panels[watcher.panel_id].refresh()
            texts = [text for _, text in watcher.troubles]
            # A server that got its tree during a report hears the report's end.
            start = next((i for i, text in enumerate(texts) if text in record.firsts), len(texts))
            fault = truth.trouble_fault([texts[start:]], record) or next(
                (f"'{text}' was never a trouble of the panel" for text in texts[:start]
                 if text not in record.texts), None)
            if fault:
                raise Violation("trouble texts reach the servers as the panel holds them",
                                watcher.panel_id, watcher.name, fault)
            self.note_troubles_heard(watcher)
        figures = metrics(self.status_port)
        for n, panel in self.panels.items():
            if panel.record.troubles and self.linked(n, figures):
                self.check_trouble_report(n, panel.record)
        self.checked["trouble texts"] = sum(len(w.troubles) for w in self.watchers)

    def note_troubles_heard(self, watcher):
        watcher.parse()
        if watcher.troubles:
            n = watcher.panel_id
            self.trouble_seen[n] = max(self.trouble_seen.get(n, 0), watcher.troubles[-1][0])

    def trouble_report_due(self, n, record):
        """The time of the panel's last trouble report when the service's pause since it is over
        (0 for none), or None while it may last (a report that no server of the panel could
        hear counts as made when they got their trees)."""
        since = self.trouble_seen.get(n)
        for start, watchers in self.blind[n]:
            trees = [w.first_tree for w in watchers if w.first_tree]
            if not trees:
                return None
            if record.troubles_during(start, min(trees)):
                since = max(since or 0, min(trees))
        if since is None:
            return 0.0
        return since if time.monotonic() > since + TROUBLE_PAUSE + 5.0 else None

    def check_trouble_report(self, n, record):
        since = self.trouble_report_due(n, record)
        if since is None:
            return
        self.checked["trouble reports due"] += 1
        wanted = list(record.troubles)
        servers = [w for w in self.watchers if w.panel_id == n and w.alive() and w.first_tree]

        def missing():
            late = []
            for watcher in servers:
                watcher.parse()
                heard = [text for stamp, text in watcher.troubles if stamp > since]
                if not any(heard[i:i + len(wanted)] == wanted for i in range(len(heard))):
                    late.append(watcher)
            return late
        # A slow panel's reads are spaced out up to a minute.
        late = self.wait_for(missing, (90 + DELIVERY_BOUND) * self.scale)
        if late:
            raise Violation("a panel's troubles reach its servers", n, late[0].name,
                            f"the panel holds {wanted}, none reported since {since - self.started:.1f} s")

    # --- commands -----------------------------------------------------------------------------

    def check_commands(self):
        """At most once, never late, never for another panel; every delivered one in the log."""
        late_bound = COMMAND_AGE_LIMIT + CLIENT_TIMEOUT + 20 * self.scale
        for n, panel in self.panels.items():
            record = panel.refresh()
            reached = {}
            for stamp, text in record.commands:
                reached[text] = reached.get(text, 0) + 1
                spawns = [t for t in self.spawns.get((n, text), []) if t < stamp]
                if not spawns:
                    raise Violation("a command reaches only a panel that a server commanded", n,
                                    detail=f"'{text}' reached it, no server of it sent one")
                if stamp - spawns[-1] > late_bound:
                    raise Violation("a command never runs after its age limit", n,
                                    detail=f"'{text}' reached the panel {stamp - spawns[-1]:.1f} s "
                                    f"after the last server that sent it started")
            for text, times in reached.items():
                sent = self.commands_sent.get((n, text), 0)
                if times > sent:
                    raise Violation("a command reaches its panel at most once", n,
                                    detail=f"'{text}' sent {sent} times, reached {times} times")
        self.checked["commands reached"] = sum(len(p.record.commands) for p in self.panels.values())
        self.checked["commands delivered"] = self.delivered["all"]
        self.check_commands_logged()

    def check_commands_logged(self):
        """The log names every command a server delivered (carried out, failed, or dropped with a
        reason), and every command for a panel the server did not log in for. Commands to a panel
        whose servers a reload closed may have been left unread: those count at most."""
        for logged_in in self.foreign_sent:
            self.foreign["all"] += 1
            self.foreign["judged"] += logged_in not in self.closing
        self.foreign_sent = []

        def unlogged():
            self.log.read_on()
            logged, foreign = self.log.commands_logged(), sum(self.log.foreign.values())
            if logged < self.delivered["judged"] or foreign < self.foreign["judged"]:
                return [(logged, foreign)]
            return []
        left = self.wait_for(unlogged, DELIVERY_BOUND * self.scale)
        logged, foreign = self.log.commands_logged(), sum(self.log.foreign.values())
        if left or logged > self.delivered["all"] or foreign > self.foreign["all"]:
            raise Violation("every command is in the log: carried out, failed or dropped",
                            detail=f"servers delivered {self.delivered['judged']}–"
                            f"{self.delivered['all']} commands, the log names {logged} "
                            f"({self.log.done} done, {self.log.failed} failed, dropped "
                            f"{self.log.dropped}); commands for another panel: "
                            f"{self.foreign['judged']}–{self.foreign['all']} sent, {foreign} logged")

    # --- bounds -------------------------------------------------------------------------------

    def check_log_bound(self):
        """A panel's state-change lines: a burst per 10 s period in full, the rest summed up.
        Nine seconds of stamps lie within two periods."""
        self.log.read_on()
        for n, seconds in self.log.update_seconds.items():
            densest = truth.densest_update_lines(seconds, 9)
            if densest > 2 * CHANGE_LINE_BURST:
                raise Violation("the log grows within its per-panel bound", n,
                                detail=f"{densest} state-change lines within 9 s")

    def check_sanitizer(self):
        reports = sorted(self.reports.glob("report*"))
        if reports:
            text = reports[0].read_text(errors="replace")
            raise Violation("no race reported by the thread sanitizer",
                            detail=f"{len(reports)} report(s); {reports[0].name}:\n{text[:6000]}")

    def sample_resources(self):
        figures = resources(self.service.process.pid)
        if figures is None:
            raise Violation("the service lives", detail="its /proc entry is gone")
        self.trend.append(figures)
        first = self.trend[0]
        limits = [("fds", 2 * first["fds"] + 64), ("threads", 2 * first["threads"] + 16),
                  ("children", self.args.panels + 2)]
        if not self.args.no_memory_check:
            limits.append(("rss_kb", 3 * first["rss_kb"]))
        for name, limit in limits:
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
        left = self.wait_for(spread, (self.args.quiet_ms / 1000 * 3 + 60) * self.scale)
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
        problems = self.wait_for(self.state_problems, CALM_BOUND * self.scale)
        if problems:
            raise problems[0]
        print(f"settled at the start in {time.monotonic() - self.started:.1f} s", flush=True)
        t = 0.0
        while t < self.args.seconds:
            end = min(t + self.args.fault_seconds, self.args.seconds)
            self.run_faults(t, end)
            self.calm()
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
        print("  faults and load injected:")
        for kind, number in sorted(self.counts.items()):
            print(f"    {kind}: {number}")
        print("  checked:")
        heard = sum(len(s[1]) for w in self.watchers for s in w.stretches)
        for kind, number in self.checked.items():
            print(f"    {kind}: {number}")
        print(f"    updates the servers of the end heard after a tree: {heard}")
        print(f"    commands in the log: {self.log.done} done, {self.log.failed} failed, "
              f"dropped {self.log.dropped}; for another panel: {sum(self.log.foreign.values())}")
        print(f"  calm windows passed: {self.windows}")
        step = max(1, len(self.trend) // 20)
        shown = self.trend[::step] + ([self.trend[-1]] if (len(self.trend) - 1) % step else [])
        for name in ("fds", "threads", "children", "rss_kb"):
            print(f"  {name}: {' '.join(str(t[name]) for t in shown)}")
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


def view_difference(view, truth_now, lost):
    differing = sorted(k for k in set(view) | set(truth_now) if view.get(k) != truth_now.get(k))
    text = ", ".join(f"{k[0]} {k[1]}: server {view.get(k)} panel {truth_now.get(k)}"
                     for k in differing[:6])
    return text + (" (last told Connection lost)" if lost else "")


def parse_arguments():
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
    parser.add_argument("--time-scale", type=float, default=1.0,
                        help="stretches every bound of a wait (slow builds, a loaded machine)")
    parser.add_argument("--no-memory-check", action="store_true",
                        help="judge no resident memory (sanitizer builds hold freed memory aside)")
    parser.add_argument("--keep", type=Path, default=None,
                        help="run in this new folder and keep it (logs, settings) afterwards")
    args = parser.parse_args()
    args.bin_dir = args.bin_dir.resolve()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10**9)
    return args


def main():
    args = parse_arguments()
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
        if not failed and hasattr(campaign, "reports"):
            try:
                campaign.check_sanitizer()
            except Violation as violation:
                print(f"\nVIOLATION at the end: {violation.invariant}\n  {violation.detail}")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
