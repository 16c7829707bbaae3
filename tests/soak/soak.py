"""Soak: servers connect, log in, take the tree and leave, over and over, while the panel streams
state changes and its link drops and returns; watchers hold the tree all along. Prints the
figures and exits non-zero when an update was lost or reordered, a descriptor leaked, memory
grew, or a login went unanswered.

    soak.py --bin-dir build/bin --seconds 60                     (the short form, run by ctest)
    soak.py --bin-dir build/bin --cycles 10000 --seconds 3600    (the long form, by hand)
"""
import argparse
import asyncio
import base64
import os
import re
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from conftest import Client, Emulator, Service, wait_until  # noqa: E402

HOST = "127.0.0.1"
LOGIN, PASSWORD = "9627", "vintare"
TYPE_NAMES = {1: "area", 2: "zone", 3: "door", 4: "pgm"}
SENT = re.compile(r"send update panel_id 1, type (\d+) number (\d+) paradox state (-?\d+) "
                  r"arm state (-?\d+)")
RECEIVED = re.compile(r"update (\w+) (\d+) state=(-?\d+) arm=(-?\d+)")
MIB = 1024 * 1024


def frame(command, payload=b""):
    return b"\x0d\x25" + struct.pack("<I", len(payload)) + bytes([command]) + payload


def login_frame(password):
    return frame(1, struct.pack("<I", 1) + base64.b64encode(f"{LOGIN}@{password}".encode()))


async def read_frame(reader):
    header = await reader.readexactly(7)
    payload = await reader.readexactly(struct.unpack("<I", header[2:6])[0])
    return header[6], payload


async def frame_of(reader, wanted):
    """Payload of the next frame with the wanted command; other frames are passed over."""
    while True:
        command, payload = await read_frame(reader)
        if command == wanted:
            return payload


async def one_cycle(port, limit):
    """Connect, log in, ask for the tree, leave. Seconds it took; raises on any fault."""
    started = time.monotonic()
    reader, writer = await asyncio.open_connection(HOST, port)
    try:
        writer.write(login_frame(PASSWORD))
        assert await asyncio.wait_for(frame_of(reader, 2), limit) == b"OK"
        writer.write(frame(3))
        await asyncio.wait_for(frame_of(reader, 4), limit)
    finally:
        writer.close()
    return time.monotonic() - started


async def one_failed_login(port, limit):
    """A login with a wrong password; true when it is answered "Unauthorized" and closed."""
    reader, writer = await asyncio.open_connection(HOST, port)
    try:
        writer.write(login_frame("not-" + PASSWORD))
        answer = await asyncio.wait_for(read_frame(reader), limit)
        closed = await asyncio.wait_for(reader.read(), limit) == b""
        return answer == (255, b"Unauthorized") and closed
    finally:
        writer.close()


class Figures:
    def __init__(self):
        self.cycle_times = []
        self.cycle_faults = []
        self.failed_logins = 0
        self.failed_logins_answered = 0


async def cyclers(port, clients, cycles, seconds, figures):
    """The cycles spread evenly over the given time, so that the link drops fall among them."""
    started = time.monotonic()
    deadline = started + seconds
    planned = iter(range(cycles))

    async def cycler():
        for index in planned:
            pause = started + index * seconds / cycles - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)
            if time.monotonic() >= deadline:
                break
            try:
                figures.cycle_times.append(await one_cycle(port, limit=60))
            except Exception as error:  # counted and reported: any fault fails the soak
                figures.cycle_faults.append(repr(error))

    async def guesser():
        while time.monotonic() < deadline and len(figures.cycle_times) < cycles:
            figures.failed_logins += 1
            try:
                figures.failed_logins_answered += await one_failed_login(port, limit=10)
            except Exception:
                pass

    await asyncio.gather(guesser(), *(cycler() for _ in range(clients)))


class Streamer(threading.Thread):
    """Changes zones 1 to 5 of the emulator's panel in turn, one change every period."""

    def __init__(self, emulator, period):
        super().__init__(daemon=True)
        self.emulator, self.period = emulator, period
        self.stopping = threading.Event()
        self.changes = 0

    def run(self):
        with socket.create_connection((HOST, self.emulator.control_port), timeout=10) as s:
            answers = s.makefile("rb")
            while not self.stopping.wait(self.period):
                zone, word = self.changes % 5 + 1, ("open", "close")[self.changes // 5 % 2]
                s.sendall(f"zone {zone} {word}\n".encode())
                assert answers.readline().startswith(b"ok")
                self.changes += 1


class Flapper(threading.Thread):
    """Drops the panel's link once it has been up for `up` seconds, and accepts again at once;
    the service then reconnects after its own (growing) retry delay."""

    def __init__(self, emulator, service, up):
        super().__init__(daemon=True)
        self.emulator, self.service, self.up = emulator, service, up
        self.stopping = threading.Event()
        self.drops = 0

    def trees(self):
        return self.service.log().count("Send new tree\n")

    def run(self):
        while not self.stopping.wait(self.up):
            self.emulator.ctl("link drop")
            self.drops += 1
            trees = self.trees()
            self.emulator.ctl("link accept")
            while not self.stopping.is_set() and self.trees() <= trees:
                time.sleep(0.05)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_bytes(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def sent_updates(service, from_offset):
    return [(TYPE_NAMES[int(t)], int(n), int(s), int(a))
            for t, n, s, a in SENT.findall(service.log()[from_offset:])]


def received_updates(watcher):
    return [(k, int(n), int(s), int(a)) for k, n, s, a in RECEIVED.findall("\n".join(watcher.output.lines))]


def in_order_within(wanted, seen):
    """Whether every item of `wanted` is in `seen`, in the same order."""
    found = iter(seen)
    return all(item in found for item in wanted)


def first_difference(one, other):
    return next((i for i, (a, b) in enumerate(zip(one, other)) if a != b), min(len(one), len(other)))


def check_watchers(service, watchers, from_offset):
    """Per watcher: updates received against those the service logged as broadcast; faults found.
    The log sums a panel's changes up past a burst, so the logged updates are some of those sent,
    in their order: every watcher must have each of them, in that order, and every watcher the
    same updates as the others."""
    logged = sent_updates(service, from_offset)
    wait_until(lambda: all(len(received_updates(w)) >= len(logged) for w in watchers), timeout=30)
    wait_until(lambda: len({len(received_updates(w)) for w in watchers}) == 1, timeout=30)
    faults = []
    first = received_updates(watchers[0])
    for number, watcher in enumerate(watchers, 1):
        received = received_updates(watcher)
        print(f"  watcher {number}: updates logged as sent {len(logged)}, received {len(received)}")
        if not in_order_within(logged, received):
            faults.append(f"watcher {number}: a logged update is missing or out of order")
        if received != first:
            faults.append(f"watcher {number}: updates differ from watcher 1's from number "
                          f"{first_difference(first, received)} on")
    return faults


def wait_linked(service, emulator, timeout=60):
    """Waits until the panel's link is up and it was read; false when it is not."""
    return wait_until(lambda: "client connected" in emulator.ctl("status"), timeout=timeout, step=0.2)


def run(args):
    folder = Path(tempfile.mkdtemp(prefix="alvorin-soak-"))
    try:
        return run_in(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_in(args, folder):
    emulator = Emulator(args.bin_dir).start()
    service = Service(args.bin_dir, folder / "service", [{"port": emulator.port, "panel_id": 1}])
    service.start()
    watchers = []
    try:
        service.wait_log(r"Send new tree\n", timeout=30)
        watchers = [Client(args.bin_dir, service, 1).watch() for _ in range(args.watchers)]
        for watcher in watchers:
            watcher.output.expect(r" tree 9$", timeout=15)
        result = soak(args, emulator, service, watchers)
    finally:
        for watcher in watchers:
            watcher.stop()
        code = service.stop()
        emulator.stop()
    # The service always exits 0; anything else is a crash or a sanitizer's report.
    if code != 0:
        print(f"FAULT: alvorin exited with {code}")
        return 1
    return result


def soak(args, emulator, service, watchers):
    pid = service.process.pid
    figures = Figures()
    # A short warm-up, so that what the allocator keeps from its first use is not counted.
    asyncio.run(cyclers(service.local_port, args.clients, 50, 1.0, Figures()))
    time.sleep(0.5)
    fd_start, rss_start = descriptors(pid), rss_bytes(pid)
    from_offset = len(service.log())
    streamer, flapper = Streamer(emulator, args.period), Flapper(emulator, service, args.up)
    streamer.start()
    flapper.start()
    started = time.monotonic()
    asyncio.run(cyclers(service.local_port, args.clients, args.cycles, args.seconds, figures))
    elapsed = time.monotonic() - started
    flapper.stopping.set()
    flapper.join(timeout=60)
    streamer.stopping.set()
    streamer.join(timeout=10)
    faults = [] if wait_linked(service, emulator) else ["the panel's link did not return"]
    time.sleep(1.0)
    fd_end, rss_end = descriptors(pid), rss_bytes(pid)
    report(figures, elapsed, streamer, flapper, (fd_start, fd_end), (rss_start, rss_end))
    faults += check_watchers(service, watchers, from_offset)
    faults += judge(args, figures, (fd_start, fd_end), (rss_start, rss_end))
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


def report(figures, elapsed, streamer, flapper, fds, rss):
    times = sorted(figures.cycle_times) or [0.0]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"soak: {len(figures.cycle_times)} cycles in {elapsed:.1f} s, "
          f"{streamer.changes} state changes, {flapper.drops} link drops")
    print(f"  time per cycle: mean {statistics.mean(times) * 1000:.2f} ms, "
          f"p99 {p99 * 1000:.2f} ms, max {times[-1] * 1000:.2f} ms")
    print(f"  failed logins answered: {figures.failed_logins_answered} of {figures.failed_logins}")
    print(f"  open descriptors: {fds[0]} at start, {fds[1]} at end")
    print(f"  RSS: {rss[0] / MIB:.2f} MiB at start, {rss[1] / MIB:.2f} MiB at end "
          f"({(rss[1] - rss[0]) / 1024:+.0f} KiB)")


def judge(args, figures, fds, rss):
    faults = [f"cycle failed: {fault}" for fault in figures.cycle_faults[:5]]
    if len(figures.cycle_faults) > 5:
        faults.append(f"... {len(figures.cycle_faults)} cycles failed in all")
    if fds[1] > fds[0]:
        faults.append(f"{fds[1] - fds[0]} descriptors more at the end than at the start")
    if args.check_memory and rss[1] - rss[0] >= MIB:
        faults.append("RSS grew by 1 MiB or more")
    # The last guess may still be waiting for its answer when the soak ends.
    if figures.failed_logins_answered < figures.failed_logins - 1:
        faults.append("failed logins went unanswered")
    if not figures.cycle_times:
        faults.append("no cycle completed")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", type=Path, required=True)
    parser.add_argument("--cycles", type=int, default=10000, help="cycles, spread over the time")
    parser.add_argument("--seconds", type=float, default=60, help="cycling time")
    parser.add_argument("--clients", type=int, default=4, help="clients cycling at once")
    parser.add_argument("--watchers", type=int, default=3, help="servers holding the tree")
    parser.add_argument("--period", type=float, default=0.02, help="seconds between changes")
    parser.add_argument("--up", type=float, default=3, help="seconds the link stays up")
    parser.add_argument("--no-memory-check", dest="check_memory", action="store_false",
                        help="report RSS without judging it (sanitizer builds hold freed memory)")
    args = parser.parse_args()
    args.bin_dir = args.bin_dir.resolve()
    sys.exit(run(args))


if __name__ == "__main__":
    main()
