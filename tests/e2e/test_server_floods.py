"""The real service flooded over loopback: a real server still gets in during floods of guesses and
silent clients from one address and from forty, non-reading servers stay inside the memory bound
and give it back, and a flood of commands adds a bounded number of log lines."""
import re
import socket
import time
from pathlib import Path

from conftest import free_port, wait_until
from floods import (Flood, attackers, compared_failures, frame, login_frame, logins_during,
                    timed_login)
from test_no_event_lost import panel_with_zones
from test_status import status_json

PASSWORD = "vintare"
CEILING = 50  # failed comparisons a second over all addresses, and at once after a quiet spell


def quiet_service(programs, **kwargs):
    """The service with a panel entry that nobody answers: only its server side matters here."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        unanswered = s.getsockname()[1]
    return programs.service([{"port": unanswered, "panel_id": 1}], **kwargs)


def flood_and_log_in(port, sources, seconds_before=1.0):
    """The known server's 50 logins during a flood from `sources`, a first-time server's login
    from another address, and how long the flood lasted."""
    assert timed_login(port, "9627", PASSWORD)[0], "the first login was refused"
    started = time.monotonic()
    with Flood(port, sources):
        time.sleep(seconds_before)
        known = logins_during(port, "9627", PASSWORD, 50)
        newcomer, _ = timed_login(port, "9627", PASSWORD, source="127.0.0.200")
    return known, newcomer, time.monotonic() - started


def test_flood_from_one_address_keeps_no_server_out(programs):
    service = quiet_service(programs)
    known, newcomer, _ = (flood_and_log_in(service.local_port, attackers(1)))
    assert None not in known, known
    assert newcomer
    log = service.log()
    assert "connection from 127.0.0.2 refused: 16 from there have not logged in" in log


def test_distributed_flood_keeps_the_known_server_in_and_guesses_under_the_ceiling(programs):
    status_port = free_port()
    service = quiet_service(programs, extra_lines=[f"status_port\t{status_port}"])
    known, _, lasted = (flood_and_log_in(service.local_port, attackers(40)))
    assert None not in known, known
    # Failed logins are summed up every five seconds: the log has them all once the last sum is in.
    failed = status_json(status_port)["server"]["failed_logins"]
    assert wait_until(lambda: compared_failures(service.log()) >= failed, timeout=10), \
        (failed, service.log()[-3000:])
    compared = compared_failures(service.log())
    assert 0 < compared <= CEILING * (1 + lasted), (compared, lasted)


def rss_mib(process):
    status = Path(f"/proc/{process.pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024


def logged_in_socket(port, receive_buffer=None):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(login_frame(1, "9627", PASSWORD))
    assert sock.recv(9) == frame(2, b"OK")
    return sock


def test_non_reading_servers_stay_inside_the_memory_bound_and_give_it_back(programs, tmp_path,
                                                                          memory_checked):
    emulator = programs.emulator(panel_file=panel_with_zones(tmp_path, 1000))
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    service.wait_log(r"Send new tree\n", timeout=30)
    idle = rss_mib(service.process)
    # Each asks for trees worth more than a MiB, then never reads: 350 MiB in all.
    servers = [logged_in_socket(service.local_port, receive_buffer=4096) for _ in range(300)]
    requests = frame(3) * 20
    for server in servers:
        server.sendall(requests)
    peak = idle
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        peak = max(peak, rss_mib(service.process))
        time.sleep(0.05)
    for server in servers:
        server.close()
    assert wait_until(lambda: service.log().count("connection destroyed\n") >= 300, timeout=60)
    assert "all connections together over 67108864 bytes" in service.log()
    if not memory_checked:
        return
    # 64 MiB of output at most, and the allocator's slack around frames freed and made again while
    # the bound closes connections (measured: 5 to 8 MiB); unbounded, it was over a GiB.
    assert peak < idle + 64 + 16, (idle, peak)
    assert wait_until(lambda: rss_mib(service.process) < idle + 32, timeout=30), \
        (idle, rss_mib(service.process))


def test_ten_thousand_commands_for_a_missing_area_add_twenty_lines_at_most(programs):
    emulator = programs.emulator()
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    service.wait_log(r"Send new tree\n", timeout=30)
    before = service.log().count("\n")
    server = logged_in_socket(service.local_port)
    server.sendall(frame(6, b"1:1:1:99") * 10000)
    time.sleep(3)
    server.close()
    service.wait_log(r"can't set status on area\" lines from 127\.0\.0\.1 left out")
    added = service.log().splitlines()[before:]
    assert len(added) <= 20, "\n".join(added)
