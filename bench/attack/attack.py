#!/usr/bin/env python3
"""Attacks a real alvorin over loopback and prints what it costs the service.

Measures, for the service program in --bin-dir (compare two builds by running this twice):
  1. password guessing: parallel connections, each guess closed after 200 ms of silence (a
     failed login is answered after 1 s, a right one at once);
     guesses made per second, credential comparisons the service made per second (from its log),
     and whether the right password, hidden among the guesses, was found;
  2. silent clients: descriptors and memory of the service with many clients that never log in,
     each holding an unfinished 64 KiB frame, and whether a real server still gets in;
  3. log growth: one logged-in client sending unknown commands, and connection churn;
  4. floods from one address and from forty (127.0.0.2 ...): guessers and silent clients, while a
     known server at 127.0.0.1 logs in again and again; compared guesses per second, and the known
     server's success rate and login latency.
The service starts with a soft limit of 1,024 open files, as systemd gives it (--open-files
changes it). Every loop is bounded in count and time, and all traffic stays on 127.0.0.0/8.
"""
import argparse
import asyncio
import base64
import os
import random
import re
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
# Ports from below the kernel's ephemeral range, as the tests pick them: a port that bind(0) gave
# out and that was closed again can be taken by one of the floods' outgoing connections before the
# service binds it.
from conftest import free_port  # noqa: E402
from floods import Flood, attackers, compared_failures, logins_during, timed_login  # noqa: E402

HOST = "127.0.0.1"
LOGIN, PASSWORD = "9627", "sitepassword7"


def frame(command, payload=b""):
    return b"\x0d\x25" + struct.pack("<I", len(payload)) + bytes([command]) + payload


def login_frame(password):
    return frame(1, struct.pack("<I", 1) + base64.b64encode(f"{LOGIN}@{password}".encode()))


class Service:
    open_files = 1024

    def __init__(self, bin_dir, folder):
        self.folder = Path(folder)
        self.port = free_port()
        for program in ("alvorin", "alvorin-sdk-host"):
            shutil.copy2(Path(bin_dir) / program, self.folder / program)
        # The panel entry points at a port nobody answers: only the server side is measured.
        (self.folder / "connection.ini").write_text(
            f"host\t127.0.0.1\nport\t{free_port()}\npanel_id\t1\nlogin\t{LOGIN}\n"
            f"password\t{PASSWORD}\nlocal_port\t{self.port}\n")
        self.process = subprocess.Popen(
            [str(self.folder / "alvorin")], cwd=self.folder, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=self._systemd_limit)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex((HOST, self.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("the service did not open its port")

    @classmethod
    def _systemd_limit(cls):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(cls.open_files, hard), hard))

    def log(self):
        path = self.folder / "alvorin.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def log_size(self):
        path = self.folder / "alvorin.log"
        return path.stat().st_size if path.exists() else 0

    def rss_mb(self):
        status = Path(f"/proc/{self.process.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


async def read_frame(reader):
    header = await reader.readexactly(7)
    payload = await reader.readexactly(struct.unpack("<I", header[2:6])[0])
    return header[6], payload


async def try_login(port, password, wait):
    """True when answered "OK" within wait seconds; the connection is closed either way."""
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
    except OSError:
        return False
    try:
        writer.write(login_frame(password))
        return await asyncio.wait_for(read_frame(reader), wait) == (2, b"OK")
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, OSError):
        return False
    finally:
        writer.close()


async def guessing(service, connections, seconds, max_guesses):
    guesses = [f"guess{i}" for i in range(max_guesses)]
    hidden_at = random.randrange(max_guesses // 20, max_guesses // 10)
    guesses[hidden_at] = PASSWORD
    made, found = 0, []
    stop_at = time.monotonic() + seconds

    async def guesser():
        nonlocal made
        while made < max_guesses and time.monotonic() < stop_at:
            password = guesses[made]
            made += 1
            if await try_login(service.port, password, 0.2):
                found.append(password)

    started = time.monotonic()
    await asyncio.gather(*(guesser() for _ in range(connections)))
    elapsed = time.monotonic() - started
    await asyncio.sleep(6)  # the service sums up failed logins every few seconds
    log = service.log()
    compared = log.count(" failed\n") + sum(
        int(n) for n in re.findall(r"(\d+) more failed logins", log))
    if "login for panel" not in log:
        compared = made  # a service that does not log failed logins compared every guess
    print(f"guessing: {connections} connections, {made} guesses in {elapsed:.1f} s = "
          f"{made / elapsed:.0f} guesses/s made, {compared / elapsed:.0f}/s compared; "
          f"right password (guess {hidden_at}) {'FOUND' if found else 'not found'}")


async def silent_clients(service, count, what, sent):
    """count clients that never log in, each having sent the bytes `sent`."""
    rss_before, fds_before = service.rss_mb(), service.descriptors()
    writers = []
    for _ in range(count):
        try:
            # A service out of descriptors leaves new connections in the backlog: stop there.
            _, writer = await asyncio.wait_for(asyncio.open_connection(HOST, service.port), 2)
        except (OSError, asyncio.TimeoutError):
            break
        writer.write(sent)
        writers.append(writer)
        if len(writers) % 200 == 0:
            await asyncio.sleep(0)
    for writer in writers:
        try:
            await asyncio.wait_for(writer.drain(), 5)
        except (asyncio.TimeoutError, OSError):
            pass
    await asyncio.sleep(2)
    real = await try_login(service.port, PASSWORD, 5)
    print(f"silent clients: {len(writers)} opened, {what}: "
          f"service RSS {rss_before:.1f} -> {service.rss_mb():.1f} MB, descriptors "
          f"{fds_before} -> {service.descriptors()}; a real server {'gets in' if real else 'is refused'}")
    await asyncio.sleep(11)  # past the login deadline
    real = await try_login(service.port, PASSWORD, 5)
    print(f"  12 s later: RSS {service.rss_mb():.1f} MB, descriptors {service.descriptors()}; "
          f"a real server {'gets in' if real else 'is refused'}")
    for writer in writers:
        writer.close()


async def unknown_command_flood(service, seconds):
    reader, writer = await asyncio.open_connection(HOST, service.port)
    writer.write(login_frame(PASSWORD))
    await read_frame(reader)
    start_size, batch = service.log_size(), frame(9) * 1000
    stop_at = time.monotonic() + seconds
    while time.monotonic() < stop_at:
        writer.write(batch)
        await writer.drain()
    writer.close()
    await asyncio.sleep(0.5)
    grown = service.log_size() - start_size
    print(f"log growth, unknown commands from one server for {seconds} s: {grown / 1024:.1f} KiB "
          f"({grown / seconds / 1024:.1f} KiB/s)")


async def churn(service, seconds, max_connections):
    start_size, made = service.log_size(), 0
    stop_at = time.monotonic() + seconds

    async def one():
        nonlocal made
        while made < max_connections and time.monotonic() < stop_at:
            made += 1
            try:
                _, writer = await asyncio.open_connection(HOST, service.port)
                writer.close()
            except OSError:
                pass

    await asyncio.gather(*(one() for _ in range(20)))
    await asyncio.sleep(0.5)
    grown = service.log_size() - start_size
    print(f"log growth, connection churn for {seconds} s ({made} connections): "
          f"{grown / 1024:.1f} KiB ({grown / seconds / 1024:.1f} KiB/s)")


def flood(service, addresses, seconds, tries):
    """The known server's logins during a flood from `addresses`, and the guesses compared."""
    assert timed_login(service.port, LOGIN, PASSWORD)[0], "the known server's first login failed"
    started = time.monotonic()
    with Flood(service.port, attackers(addresses), login=LOGIN) as attack:
        time.sleep(1)
        latencies = logins_during(service.port, LOGIN, PASSWORD, tries,
                                  pause=max(0.0, (seconds - 1) / tries - 0.005))
        made = attack.made
    lasted = time.monotonic() - started
    time.sleep(6)  # failed logins are summed up every five seconds
    compared = compared_failures(service.log())
    accepted = sorted(latency for latency in latencies if latency is not None)
    line = (f"flood from {addresses} address(es) for {lasted:.1f} s: {made / lasted:.0f} guesses/s "
            f"made, {compared / lasted:.1f}/s compared; known server in {len(accepted)}/{tries}")
    if accepted:
        line += (f", login latency median {1000 * accepted[len(accepted) // 2]:.1f} ms, "
                 f"max {1000 * accepted[-1]:.1f} ms")
    print(line)


def phase(bin_dir, name, work):
    with tempfile.TemporaryDirectory(prefix=f"alvorin-attack-{name}-") as folder:
        service = Service(bin_dir, folder)
        try:
            outcome = work(service)
            if asyncio.iscoroutine(outcome):
                asyncio.run(outcome)
        finally:
            service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", default=str(Path(__file__).resolve().parents[2] / "build" / "bin"))
    parser.add_argument("--silent", type=int, default=2000, help="silent clients to open")
    parser.add_argument("--connections", type=int, default=200, help="parallel guessers")
    parser.add_argument("--open-files", type=int, default=1024, help="the service's soft limit")
    args = parser.parse_args()
    Service.open_files = args.open_files
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"service: {Path(args.bin_dir) / 'alvorin'}, started with a soft limit of "
          f"{args.open_files} open files")
    phase(args.bin_dir, "guess", lambda s: guessing(s, args.connections, 5, 50000))
    unfinished = b"\x0d\x25" + struct.pack("<I", 65536) + b"\x01" + b"\0" * 65535
    phase(args.bin_dir, "silent", lambda s: silent_clients(s, args.silent, "nothing sent", b""))
    phase(args.bin_dir, "unfinished", lambda s: silent_clients(
        s, args.silent, "each with an unfinished 64 KiB frame", unfinished))
    phase(args.bin_dir, "flood", lambda s: unknown_command_flood(s, 6))
    phase(args.bin_dir, "churn", lambda s: churn(s, 6, 100000))
    for addresses in (1, 40):
        phase(args.bin_dir, f"flood{addresses}", lambda s: flood(s, addresses, 10, 100))


if __name__ == "__main__":
    main()
