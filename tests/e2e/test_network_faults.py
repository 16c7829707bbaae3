"""Silent networks: the panel's module in a network namespace of its own, reached through a veth
pair; the namespace's end set down drops every packet without a refusal (no FIN, no RST, no ICMP).
The namespace has no route but the pair's, so no packet leaves the pair."""
import os
import subprocess
import time

import pytest

from conftest import LineReader, wait_until
from test_end_to_end import DEFAULT_TREE, read_tree

SDK_CONNECT_LIMIT = 5.0  # the stand-in SDK's longest connection attempt
SILENCE_LIMIT = 5.0  # the module link's heartbeat silence limit
SLACK = 2.0


def ip(*args, namespace=None):
    prefix = ["ip", "netns", "exec", namespace] if namespace else []
    subprocess.run(prefix + ["ip", *args], check=True, capture_output=True, timeout=10)


class SilentNetwork:
    """A namespace and a veth pair with a private /30 at its two ends; removed by close()."""

    def __init__(self):
        tag = os.getpid() % 100000
        self.namespace = f"alvnf{tag}"
        self.host_end, self.panel_end = f"alvh{tag}", f"alvp{tag}"
        # A /30 of 10.213.0.0/16 chosen by process id, so parallel runs do not meet.
        base = 4 * (tag % 16384)
        self.host_address = f"10.213.{base // 256}.{base % 256 + 1}"
        self.panel_address = f"10.213.{base // 256}.{base % 256 + 2}"

    def open(self):
        ip("netns", "add", self.namespace)
        ip("link", "add", self.host_end, "type", "veth", "peer", "name", self.panel_end,
           "netns", self.namespace)
        ip("addr", "add", self.host_address + "/30", "dev", self.host_end)
        ip("link", "set", self.host_end, "up")
        ip("addr", "add", self.panel_address + "/30", "dev", self.panel_end, namespace=self.namespace)
        ip("link", "set", "lo", "up", namespace=self.namespace)
        ip("link", "set", self.panel_end, "up", namespace=self.namespace)
        # A fixed neighbour entry: with the panel's end down, address resolution would otherwise
        # fail after seconds and refuse the connection; the packets must just vanish.
        mac = open(f"/sys/class/net/{self.host_end}/address").read().strip()
        panel_mac = subprocess.run(["ip", "netns", "exec", self.namespace, "cat",
                                    f"/sys/class/net/{self.panel_end}/address"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        ip("neigh", "replace", self.panel_address, "lladdr", panel_mac, "dev", self.host_end,
           "nud", "permanent")
        ip("neigh", "replace", self.host_address, "lladdr", mac, "dev", self.panel_end,
           "nud", "permanent", namespace=self.namespace)
        return self

    def silence(self, silent=True):
        ip("link", "set", self.panel_end, "down" if silent else "up", namespace=self.namespace)

    def close(self):
        subprocess.run(["ip", "link", "del", self.host_end], capture_output=True, timeout=10)
        subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True, timeout=10)


@pytest.fixture
def network():
    if os.geteuid() != 0:
        pytest.skip("network faults need root to make a network namespace")
    net = SilentNetwork()
    try:
        net.open()
    except (OSError, subprocess.CalledProcessError) as error:
        net.close()
        detail = getattr(error, "stderr", b"") or str(error)
        pytest.skip(f"cannot make a network namespace here: {detail!r}")
    yield net
    net.close()


class NamespacedEmulator:
    """panel-emulator inside the namespace, its module port on the pair's address."""

    def __init__(self, bin_dir, net, port=10000, control_port=10001):
        self.net, self.bin_dir, self.port, self.control_port = net, bin_dir, port, control_port
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", net.namespace, str(bin_dir / "panel-emulator"), "--host",
             "0.0.0.0", "--port", str(port), "--control-port", str(control_port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = LineReader(self.process.stdout)
        self.output.expect(r"panel-emulator: module on")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def test_panel_address_that_never_answers_holds_a_command_one_attempt_at_most(
        programs, network, capsys):
    network.silence()
    online = programs.emulator()
    service = programs.service([{"host": network.panel_address, "port": 10000, "panel_id": 1},
                                {"port": online.port, "panel_id": 2}])
    service.wait_log(r"Send new tree\n", timeout=20)
    client = programs.client(service, 2)
    waits = []
    for word in ("arm", "disarm") * 6:
        sent = time.monotonic()
        assert client.run(word, "2").returncode == 0
        online.output.expect(r"client command: area 2 " + word, timeout=30)
        waits.append(time.monotonic() - sent)
        time.sleep(0.5)
    service.wait_log(r"Could not create connection to %s:10000\n" % network.panel_address)
    with capsys.disabled():
        print(f"\ncommand wait behind a silent panel address: max {max(waits):.3f} s, "
              f"median {sorted(waits)[len(waits) // 2]:.3f} s over {len(waits)} commands")
    assert max(waits) < SDK_CONNECT_LIMIT + SLACK
    started = time.monotonic()
    assert service.stop(timeout=60) == 0
    assert time.monotonic() - started < SDK_CONNECT_LIMIT + SLACK


def test_link_that_goes_silent_mid_session_is_noticed_and_regained(programs, bin_dir, network):
    emulator = NamespacedEmulator(bin_dir, network)
    try:
        service = programs.service([{"host": network.panel_address, "port": 10000,
                                     "panel_id": 1}])
        service.wait_log(r"Send new tree\n", timeout=20)
        watcher = programs.client(service, 1).watch()
        watcher.output.expect(r" tree 9$", timeout=15)
        network.silence()
        silent_since = time.monotonic()
        watcher.output.expect(r'status "Connection lost"', timeout=SILENCE_LIMIT + 10)
        assert time.monotonic() - silent_since < SILENCE_LIMIT + SLACK
        assert "STATUS DISCONNECTED" in service.log()
        # The module, too, hears nothing and frees itself for the next client.
        emulator.output.expect(r"client closed: silent", timeout=SILENCE_LIMIT + SLACK)
        network.silence(False)
        watcher.output.expect(r'status "Connection established"', timeout=60)
        assert wait_until(lambda: read_tree(programs.client(service, 1)) == DEFAULT_TREE, 15, 0.2)
        assert programs.client(service, 1).run("arm", "1").returncode == 0
        emulator.output.expect(r"client command: area 1 arm", timeout=10)
    finally:
        emulator.stop()
