"""Faults of servers and of the panel's module, end to end: after each, the service still serves."""
import re
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import wait_until
from test_end_to_end import DEFAULT_TREE, linked, read_tree  # noqa: F401 (linked: a fixture)
from test_server_attack import frame, log_in, login_frame, read_frame

TREE_REQUEST = frame(3)
LINK_CHANGE = 60.0  # a lost link is noticed and the panel read again within this


def still_serves(programs, service, emulator):
    """The whole tree for a new server, and its command reaches the panel."""
    # A panel being read again after its link came back hands out what was read so far.
    assert wait_until(lambda: read_tree(programs.client(service, 1)) == DEFAULT_TREE, 15, 0.2)
    assert programs.client(service, 1).run("pgm", "1", "on").returncode == 0
    emulator.output.expect(r"client command: pgm 1 on", timeout=LINK_CHANGE)


def zone_toggles(watcher, zone):
    """The states of the zone's updates a watcher has printed so far."""
    pattern = re.compile(rf"update zone {zone} state=(\d) ")
    return [m.group(1) for m in map(pattern.search, watcher.output.lines) if m]


def test_servers_that_leave_in_the_middle_of_a_frame(programs, linked):
    emulator, service, watcher = linked
    for cut in range(1, len(TREE_REQUEST) + 8):
        server = log_in(service.local_port)
        # A tree request cut short, or one followed by the start of a login frame's payload.
        server.sendall((TREE_REQUEST + frame(1, b"\x01\x00\x00\x00abc"))[:cut])
        server.close()
    for _ in range(20):
        # Gone with a reset while the service writes the tree it asked for.
        server = log_in(service.local_port)
        server.sendall(TREE_REQUEST)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        server.close()
    emulator.ctl("zone 2 open")
    watcher.output.expect(r"update zone 2 state=1 ")
    still_serves(programs, service, emulator)


def test_server_that_stops_reading_is_cut_and_the_others_get_every_update(programs, linked):
    emulator, service, watcher = linked
    other = programs.client(service, 1).watch()
    other.output.expect(r" tree 9$", timeout=15)
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.settimeout(10)
    stalled.connect(("127.0.0.1", service.local_port))
    stalled.sendall(login_frame(1, "9627", "vintare"))
    assert read_frame(stalled) == (2, b"OK")
    done = threading.Event()

    def toggle():
        for i in range(100):
            emulator.ctl(f"zone 3 {'open' if i % 2 == 0 else 'close'}")
        done.set()

    toggler = threading.Thread(target=toggle)
    toggler.start()
    # Its own trees pile up too, while it reads nothing; it is cut once they pass the bound.
    try:
        for _ in range(5000):
            stalled.sendall(TREE_REQUEST * 200)
    except OSError:
        pass
    toggler.join()
    stalled.close()
    service.wait_log(r"output for panel 1 over \d+ bytes, connection closed\n")
    expected = ["1", "2"] * 50
    for server in (watcher, other):
        assert wait_until_equal(lambda: zone_toggles(server, 3), expected)
    still_serves(programs, service, emulator)


def wait_until_equal(read, expected, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and read() != expected:
        time.sleep(0.1)
    assert read() == expected
    return True


def test_stop_with_100_servers_connected(programs, linked):
    emulator, service, watcher = linked
    servers = [log_in(service.local_port) for _ in range(100)]
    assert all(servers)
    for server in servers:
        server.sendall(TREE_REQUEST)
    started = time.monotonic()
    assert service.stop(timeout=20) == 0
    assert time.monotonic() - started < 5
    for server in servers:
        server.settimeout(5)
        while read_frame(server) is not None:
            pass
        server.close()
    emulator.output.expect(r"client link closed|client disconnected", timeout=5)


def restart(programs, emulator):
    """The emulator killed at once, and a fresh one started on its module port."""
    emulator.stop(kill=True)
    return programs.emulator(port=emulator.port)


def test_module_killed_during_the_connection_sequence(programs):
    emulator = programs.emulator()
    emulator.ctl("link hang")
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    emulator.output.expect(r"client request ignored \(link hangs\): login")
    fresh = restart(programs, emulator)
    service.wait_log(r"Send new tree\n", timeout=LINK_CHANGE)
    still_serves(programs, service, fresh)


def test_module_killed_during_a_command(programs, linked):
    emulator, service, watcher = linked
    # Stalled: the link's heartbeat goes on, so the service waits on its request (the arm, or the
    # trouble poll that came first) until the module is killed.
    emulator.ctl("link stall")
    assert programs.client(service, 1).run("arm", "1").returncode == 0
    emulator.output.expect(r"client request ignored \(link stalls\): (area|states)")
    fresh = restart(programs, emulator)
    watcher.output.expect(r'status "Connection lost"')
    watcher.output.expect(r'status "Connection established"', timeout=LINK_CHANGE)
    still_serves(programs, service, fresh)


@pytest.mark.parametrize("fault", ["garbage", "oversize"])
def test_module_sending_malformed_data(programs, linked, fault):
    emulator, service, watcher = linked
    emulator.ctl(f"link {fault}")
    service.wait_log(r"STATUS DISCONNECTED\n")
    watcher.output.expect(r'status "Connection lost"')
    watcher.output.expect(r'status "Connection established"', timeout=LINK_CHANGE)
    still_serves(programs, service, emulator)


def test_state_changes_while_the_service_stops(programs):
    emulator = programs.emulator()
    for round in range(3):
        service = programs.service([{"port": emulator.port, "panel_id": 1}], name=f"s{round}")
        service.wait_log(r"Send new tree\n")
        stop = threading.Event()

        def toggle():
            i = 0
            while not stop.is_set():
                emulator.ctl(f"zone 1 {'open' if i % 2 == 0 else 'close'}")
                i += 1

        toggler = threading.Thread(target=toggle)
        toggler.start()
        time.sleep(0.2 + 0.1 * round)
        service.process.send_signal(signal.SIGTERM)
        try:
            assert service.process.wait(timeout=20) == 0
        finally:
            stop.set()
            toggler.join()
        emulator.output.expect(r"client link closed|client disconnected", timeout=5)


def test_module_gone_silent_is_reported_lost_within_seconds(programs, linked):
    emulator, service, watcher = linked
    # A hung module sends nothing at all, heartbeats included, as a link that went dead would.
    emulator.ctl("link hang")
    silent_since = time.monotonic()
    watcher.output.expect(r'status "Connection lost"', timeout=15)
    assert time.monotonic() - silent_since < 5.0 + 2.0
    assert "STATUS DISCONNECTED" in service.log()
    emulator.ctl("link accept")
    watcher.output.expect(r'status "Connection established"', timeout=LINK_CHANGE)
    still_serves(programs, service, emulator)
