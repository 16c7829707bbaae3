"""The status listener: Prometheus metrics and JSON that follow the panel and the servers, its bounds
against bad clients, alvorin-client status, and no listener unless the settings ask for one."""
import http.client
import json
import os
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import Service, free_port, wait_until

EXAMPLE_PANEL = Path(__file__).resolve().parents[2] / "tools/emulator/example-panel.txt"

# Credentials that must never show in the status.
LOGIN = "opsviewer"
PASSWORD = "Hidden_pw_42"


def get(port, path, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def metrics(port):
    """{(sample name, sorted label items): value}, read with Prometheus's own text parser."""
    status, content_type, body = get(port, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4")
    return {(sample.name, tuple(sorted(sample.labels.items()))): sample.value
            for family in text_string_to_metric_families(body) for sample in family.samples}


def panel_value(figures, name, panel_id=1, **labels):
    return figures[(name, tuple(sorted({"panel_id": str(panel_id), **labels}.items())))]


def status_json(port):
    status, content_type, body = get(port, "/status")
    assert status == 200 and content_type == "application/json"
    return json.loads(body)


@pytest.fixture
def watched(programs, tmp_path):
    """An emulated panel with credentials of its own and no trouble (whose text would move the
    last-event time whenever the first trouble read comes), the service with its status listener
    on, linked and read."""
    panel_file = tmp_path / "panel.txt"
    panel_file.write_text(EXAMPLE_PANEL.read_text().replace("user-code 4711", f"user-code {LOGIN}")
                          .replace("password fenster", f"password {PASSWORD}")
                          .replace("trouble Battery low", ""))
    emulator = programs.emulator(panel_file=panel_file)
    status_port = free_port()
    service = programs.service([{"port": emulator.port, "panel_id": 1, "login": LOGIN,
                                 "password": PASSWORD}],
                               extra_lines=[f"status_port\t{status_port}"])
    service.wait_log(r"Send new tree\n")
    return emulator, service, status_port


def test_metrics_follow_the_link_and_the_panels_events(watched):
    emulator, service, port = watched
    figures = metrics(port)
    assert panel_value(figures, "alvorin_panel_linked") == 1
    assert panel_value(figures, "alvorin_panel_link_losses_total") == 0
    assert panel_value(figures, "alvorin_panel_last_event_timestamp_seconds") == 0
    assert panel_value(figures, "alvorin_panel_objects", kind="zone") > 0
    assert figures[("process_open_fds", ())] > 0
    assert figures[("process_resident_memory_bytes", ())] > 0
    started = time.time()

    emulator.ctl("zone 2 open")
    assert wait_until(lambda: panel_value(metrics(port), "alvorin_panel_last_event_timestamp_seconds")
                      >= started - 1, timeout=10)

    linked_since = panel_value(metrics(port), "alvorin_panel_link_changed_timestamp_seconds")
    emulator.ctl("link drop")
    # Within a second on an idle machine; the wait is generous for a loaded one.
    assert wait_until(lambda: panel_value(metrics(port), "alvorin_panel_linked") == 0, timeout=10)
    figures = metrics(port)
    assert panel_value(figures, "alvorin_panel_link_losses_total") == 1
    assert panel_value(figures, "alvorin_panel_link_changed_timestamp_seconds") > linked_since

    emulator.ctl("link accept")
    assert wait_until(lambda: panel_value(metrics(port), "alvorin_panel_linked") == 1, timeout=20)


def test_servers_show_and_json_holds_the_same_numbers_without_credentials(programs, watched):
    emulator, service, port = watched
    watcher = programs.client(service, 1, login=LOGIN, password=PASSWORD).watch()
    watcher.output.expect(r" tree \d+$", timeout=15)
    refused = programs.client(service, 1, login=LOGIN, password="wrong").run("tree")
    assert refused.returncode != 0
    assert programs.client(service, 1, login=LOGIN, password=PASSWORD).run("arm", "1").returncode == 0
    watcher.output.expect(r"update area 1 state=4 arm=1")

    def settled():
        figures = metrics(port)
        return (panel_value(figures, "alvorin_panel_servers_logged_in") == 1
                and panel_value(figures, "alvorin_panel_commands_total", outcome="done") == 1
                and figures[("alvorin_server_failed_logins_total", ())] == 1
                and figures[("alvorin_server_connections", (("state", "awaiting_login"),))] == 0)
    assert wait_until(settled, timeout=10)

    figures = metrics(port)
    status = status_json(port)
    panel = status["panels"][0]
    server = status["server"]
    assert panel["panel_id"] == 1 and panel["linked"] is True and panel["slow"] is False
    assert panel["servers_logged_in"] == panel_value(figures, "alvorin_panel_servers_logged_in") == 1
    assert panel["link_losses"] == panel_value(figures, "alvorin_panel_link_losses_total")
    assert panel["link_changed_time"] == pytest.approx(
        panel_value(figures, "alvorin_panel_link_changed_timestamp_seconds"))
    assert panel["last_event_time"] == pytest.approx(
        panel_value(figures, "alvorin_panel_last_event_timestamp_seconds"))
    for kind, count in panel["objects"].items():
        assert count == panel_value(figures, "alvorin_panel_objects", kind=kind)
    for outcome, count in panel["commands"].items():
        assert count == panel_value(figures, "alvorin_panel_commands_total", outcome=outcome)
    assert panel["slow_commands"] == panel_value(figures, "alvorin_panel_slow_commands_total")
    assert server["connections_logged_in"] == figures[("alvorin_server_connections",
                                                       (("state", "logged_in"),))] == 1
    assert server["failed_logins"] == figures[("alvorin_server_failed_logins_total", ())] == 1
    assert server["frames_sent"] == figures[("alvorin_server_frames_sent_total", ())] > 0
    for reason, count in server["logins_refused"].items():
        assert count == figures[("alvorin_server_logins_refused_total", (("reason", reason),))]
    assert status["process"]["start_time"] == pytest.approx(
        figures[("process_start_time_seconds", ())])

    for path in ("/metrics", "/status"):
        body = get(port, path)[2]
        assert LOGIN not in body and PASSWORD not in body and "127.0.0.1" not in body


def raw_exchange(port, data, wait=10.0):
    """Sends data and reads until the service closes; the bytes it answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # closed while sending: what an oversized head may get
        answer = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            answer += chunk
        return answer


def answers(port):
    """Whether /metrics answers now; a connection still refused as one too many is a no."""
    try:
        return get(port, "/metrics")[0] == 200
    except OSError:
        return False


def status_line(answer):
    return answer.split(b"\r\n", 1)[0].decode(errors="replace")


def test_bad_requests_get_their_answers_and_the_service_goes_on(programs, watched):
    emulator, service, port = watched
    cases = [
        ("unknown path", b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 404 Not Found"}),
        ("POST", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         {"HTTP/1.1 405 Method Not Allowed"}),
        ("head over 8 KiB", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
         {"HTTP/1.1 431 Request Header Fields Too Large", ""}),
        ("path of 10 KiB", b"GET /" + b"p" * 10240 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 431 Request Header Fields Too Large", ""}),
        ("not HTTP", b"\x0d\x25\x00\x00\x00\x00\x01\r\n\r\n", {"HTTP/1.1 400 Bad Request", ""}),
    ]
    for name, request, expected in cases:
        assert status_line(raw_exchange(port, request)) in expected, name
    head = raw_exchange(port, b"HEAD /status HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status_line(head) == "HTTP/1.1 200 OK" and head.endswith(b"\r\n\r\n")
    assert int(re.search(rb"Content-Length: (\d+)", head).group(1)) > 100

    # A slow sender is closed at the deadline of its request head (2 s), without an answer.
    with socket.create_connection(("127.0.0.1", port), timeout=15) as slow:
        slow.sendall(b"GET /metr")
        began = time.monotonic()
        assert slow.recv(4096) == b""
        assert 1 < time.monotonic() - began < 10
    assert programs.client(service, 1, login=LOGIN, password=PASSWORD).run("tree").returncode == 0
    service.wait_log(r"bad status request from 127\.0\.0\.1")


def test_idle_connections_do_not_shut_out_a_scrape(watched):
    """Clients that send nothing hold at most the listener's sixteen places until a client that
    asks comes: the oldest of them makes room for it."""
    emulator, service, port = watched
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(17)]
    try:
        # The seventeenth has made the oldest give up its place: all of them are in.
        service.wait_log(r"status connection from 127\.0\.0\.1 closed without a whole request: "
                         r"16 are open and another came\n")
        for _ in range(3):
            assert metrics(port)[("alvorin_panel_linked", (("panel_id", "1"),))] == 1
    finally:
        for s in idle:
            s.close()


def test_client_status_prints_the_panels_and_the_servers(programs, watched, bin_dir):
    emulator, service, port = watched
    result = subprocess.run([str(bin_dir / "alvorin-client"), "status", "--status-port", str(port)],
                            capture_output=True, text=True, timeout=15)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("alvorin ")
    assert lines[2].split()[:2] == ["PANEL", "LINK"]
    assert lines[3].split()[:2] == ["1", "up"]
    assert "SERVERS" in lines
    assert any(line.split()[:2] == ["logged", "in"] for line in lines)
    assert PASSWORD not in result.stdout

    closed = subprocess.run([str(bin_dir / "alvorin-client"), "status", "--status-port",
                             str(free_port())], capture_output=True, text=True, timeout=15)
    assert closed.returncode == 1 and "Connection refused" in closed.stderr


def listening_ports(pid):
    """TCP ports the process listens on, from /proc/net/tcp and its descriptors."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: listening
                    ports.add(int(fields[1].split(":")[1], 16))
    return ports


def test_only_the_settings_switch_the_listener_on(programs, watched):
    emulator, service, port = watched
    assert listening_ports(service.process.pid) == {service.local_port, port}
    plain = programs.service([{"port": emulator.port, "panel_id": 1}], name="plain")
    assert plain.process.poll() is None
    assert wait_until(lambda: listening_ports(plain.process.pid) == {plain.local_port}, timeout=5)


@pytest.mark.parametrize("line, fault", [
    ("status_port\t91x", r'wrong status_port specified: "91x" is not a port number from 1 to 65535'),
    ("status_port\t0", r'wrong status_port specified: "0" is not a port number'),
    ("status_port\t70000", r'wrong status_port specified: "70000" is not a port number'),
    ("status_address\tmonitor.lan", r'wrong status_address specified: "monitor\.lan" is not an IPv4'),
])
def test_a_bad_status_key_is_a_settings_fault(programs, line, fault):
    service = programs.service([{"port": free_port(), "panel_id": 1}], wait=False,
                               extra_lines=[line])
    service.wait_log(fault + r".*\n.*please fix ini file\n")


def test_a_taken_status_port_stops_the_service_naming_the_key(bin_dir, tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        service = Service(bin_dir, tmp_path / "taken", [{"port": free_port(), "panel_id": 1}],
                          extra_lines=[f"status_port\t{taken}"])
        service.start(wait=False)
        try:
            service.process.wait(timeout=20)
        finally:
            service.stop()
    assert service.process.returncode == 1
    service.wait_log(rf"Can't listen for the status on status_port {taken}: ")
