"""The real service under attack over loopback: guessing, strangers that never log in, log floods,
the listening address, the descriptor limit and the default password."""
import re
import socket
import threading
import time

from conftest import free_port, wait_until
from floods import frame, login_frame, read_frame


def log_in(port, password="vintare", host="127.0.0.1"):
    """An open, logged-in socket, or None when the service refused the login."""
    sock = socket.create_connection((host, port), timeout=5)
    sock.sendall(login_frame(1, "9627", password))
    answer = read_frame(sock)
    if answer == (2, b"OK"):
        return sock
    sock.close()
    return None


def guess(port, password):
    """One guess as a guesser makes it: 50 ms of silence is taken for 'wrong', then it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(login_frame(1, "9627", password))
        sock.settimeout(0.05)
        try:
            return read_frame(sock) == (2, b"OK")
        except (socket.timeout, ConnectionError):
            return False


def refuses(host, port):
    with socket.socket() as probe:
        return probe.connect_ex((host, port)) != 0


def quiet_service(programs, **kwargs):
    """The service with a panel entry that nobody answers: only its server side matters here."""
    return programs.service([{"port": free_port(), "panel_id": 1}], **kwargs)


def test_guessing_flood_is_throttled_and_the_right_server_gets_in_after_it(programs):
    service = quiet_service(programs)
    found = []

    def guesser(index):
        for attempt in range(20):
            if guess(service.local_port, f"wrong{index}-{attempt}"):
                found.append(index)

    threads = [threading.Thread(target=guesser, args=(i,)) for i in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not found
    # The budget refills within a second of the flood's end; a real server retries until then.
    assert wait_until(lambda: log_in(service.local_port) is not None, timeout=10, step=0.2)
    service.wait_log(r"login from 127\.0\.0\.1 refused without comparison: too many failed logins")
    login_lines = [line for line in service.log().splitlines() if "login" in line]
    assert len(login_lines) <= 6, "\n".join(login_lines)


def test_strangers_are_closed_at_the_login_deadline(programs):
    service = quiet_service(programs)
    with socket.create_connection(("127.0.0.1", service.local_port), timeout=20) as silent:
        silent.sendall(b"\x0d\x25")
        started = time.monotonic()
        assert silent.recv(1) == b""
        assert time.monotonic() - started < 15


def test_log_lines_a_client_can_cause_are_bounded(programs):
    service = quiet_service(programs)
    server = log_in(service.local_port)
    server.sendall(frame(9) * 200 + frame(6, b"1:1:7:1") * 200)
    for _ in range(200):
        with socket.create_connection(("127.0.0.1", service.local_port), timeout=5):
            pass
    service.wait_log(r"connection destroyed without a login\n")
    server.close()
    # What was left out is counted when the connection ends.
    service.wait_log(r'195 more "dropped control" lines from 127\.0\.0\.1 left out')
    service.wait_log(r'195 more "unknown cmd" lines from 127\.0\.0\.1 left out')
    log = service.log()
    assert log.count("unknown cmd 0x09 received\n") == 5
    assert log.count("control for panel 7 dropped") == 5
    assert log.count("without a login") <= 2


def test_listening_address_from_the_settings(programs):
    service = quiet_service(programs, extra_lines=["local_address\t127.0.0.1"])
    assert log_in(service.local_port) is not None
    assert refuses("127.0.0.2", service.local_port)


def test_listening_address_that_is_not_ipv4_is_refused(programs):
    # A name, not "localhost", whose "host" would start a panel entry of the file's own.
    service = quiet_service(programs, name="bad", wait=False,
                            extra_lines=["local_address\tbridge.lan"])
    service.wait_log(r'wrong local_address specified: "bridge\.lan" is not an IPv4 address\n'
                     r"(.|\n)*please fix ini file\n")
    assert refuses("127.0.0.1", service.local_port)


def test_soft_descriptor_limit_is_raised_to_the_hard_one(programs):
    service = quiet_service(programs, open_files=256)
    limits = open(f"/proc/{service.process.pid}/limits").read()
    soft, hard = re.search(r"Max open files\s+(\d+)\s+(\d+)", limits).groups()
    assert soft == hard


def test_default_password_is_pointed_out_once_per_entry(programs):
    service = programs.service([{"port": free_port(), "panel_id": 1},
                                {"port": free_port(), "panel_id": 2, "password": "own1"}])
    service.wait_log(r"panel 1 uses the well-known default password")
    assert "panel 2 uses" not in service.log()
    assert "vintare" not in service.log()
