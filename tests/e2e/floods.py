"""Floods of the service's server port from loopback addresses, and a server that logs in while
they run. Shared by the end-to-end tests and bench/attack/attack.py.

Every address of 127.0.0.0/8 is this machine's on Linux, so attackers bind their sockets to
127.0.0.2, 127.0.0.3, ... while the real server logs in from 127.0.0.1. Each attacker connection is
renewed as soon as the service has answered or closed it."""
import asyncio
import base64
import multiprocessing
import re
import socket
import struct
import time

HOST = "127.0.0.1"


def frame(command, payload=b""):
    return b"\x0d\x25" + struct.pack("<I", len(payload)) + bytes([command]) + payload


def login_frame(panel_id, login, password):
    return frame(1, struct.pack("<I", panel_id) + base64.b64encode(f"{login}@{password}".encode()))


def attackers(count):
    """The first `count` attacking addresses: 127.0.0.2 onwards."""
    return [f"127.0.0.{n}" for n in range(2, count + 2)]


def read_frame(sock):
    """(command, payload) of the next frame; None when the service closed the connection."""
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    header = exactly(7)
    if header is None:
        return None
    payload = exactly(struct.unpack("<I", header[2:6])[0])
    return None if payload is None else (header[6], payload)


def timed_login(port, login, password, source=HOST, timeout=5.0):
    """(accepted, seconds from sending the login to its answer) for one fresh connection."""
    try:
        sock = socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))
    except OSError:
        return False, None
    with sock:
        try:
            started = time.monotonic()
            sock.sendall(login_frame(1, login, password))
            answer = read_frame(sock)
            return answer == (2, b"OK"), time.monotonic() - started
        except OSError:
            return False, None


def logins_during(port, login, password, tries, source=HOST, pause=0.05):
    """Latencies of `tries` logins of a real server, one after the other; None for a refusal."""
    latencies = []
    for _ in range(tries):
        accepted, latency = timed_login(port, login, password, source)
        latencies.append(latency if accepted else None)
        time.sleep(pause)
    return latencies


async def _attacker(port, source, login, made):
    """One attacker connection after another from source: a guess (when `made` is given) or
    nothing at all, held until the service answers or closes it."""
    while True:
        try:
            reader, writer = await asyncio.open_connection(HOST, port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.05)
            continue
        try:
            if made is not None:
                with made.get_lock():
                    made.value += 1
                writer.write(login_frame(1, login, f"guess{made.value}"))
            # A guess is answered within a second or two; a silent client is closed at the login
            # deadline, or at once when it gets no slot.
            await asyncio.wait_for(reader.read(64), 30)
        except (asyncio.TimeoutError, OSError):
            pass
        finally:
            writer.close()
        # A refused connection comes straight back, but leaves the loop a moment to breathe.
        await asyncio.sleep(0.005)


def _run_flood(port, sources, guessers, silent, login, made):
    async def all_attackers():
        tasks = [_attacker(port, sources[i % len(sources)], login, made) for i in range(guessers)]
        tasks += [_attacker(port, sources[i % len(sources)], login, None) for i in range(silent)]
        await asyncio.gather(*tasks)
    asyncio.run(all_attackers())


class Flood:
    """Password guessers and clients that never log in, spread over the given addresses, run by a
    process of their own from `with` until its end, so that they do not slow the real server's
    side of a measurement. `made` is the number of guesses sent."""

    def __init__(self, port, sources, guessers=200, silent=300, login="9627"):
        context = multiprocessing.get_context("fork")
        self._made = context.Value("l", 0)
        self._process = context.Process(
            target=_run_flood, args=(port, sources, guessers, silent, login, self._made),
            daemon=True)

    @property
    def made(self):
        return self._made.value

    def __enter__(self):
        self._process.start()
        return self

    def __exit__(self, *exc):
        self._process.kill()
        self._process.join(10)


def compared_failures(log):
    """Failed logins whose credential the service compared, from its log lines and their sums."""
    return len(re.findall(r"login for panel \d+ from \S+ failed\n", log)) + sum(
        int(n) for n in re.findall(r"(\d+) more failed logins in the last", log))
