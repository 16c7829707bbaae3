"""No state change lost, reordered or overwritten: short pulses on one zone, bursts over many
zones, and zones that change while their panel connects again."""
import re
import socket
import threading

from conftest import wait_until

OPEN, CLOSED = 1, 2  # a zone's state numbers as the servers see them
UPDATE = re.compile(r"update zone (\d+) state=(\d+) ")


def panel_with_zones(folder, count):
    """A panel file with one area and the given number of zones, labelled without blanks."""
    lines = ["area 1 enabled Hall"] + [f"zone {n} 1 enabled Z{n}" for n in range(1, count + 1)]
    path = folder / "panel.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


class ControlLine:
    """One held connection to the emulator's control port; commands go out in windows so that
    the emulator changes its zones as fast as it can take them."""

    WINDOW = 50

    def __init__(self, emulator):
        self.sock = socket.create_connection(("127.0.0.1", emulator.control_port), timeout=10)
        self.answers = self.sock.makefile("rb")

    def run(self, commands):
        for start in range(0, len(commands), self.WINDOW):
            window = commands[start:start + self.WINDOW]
            self.sock.sendall("".join(c + "\n" for c in window).encode())
            for command in window:
                answer = self.answers.readline().decode()
                assert answer.startswith("ok"), f"{command!r} answered {answer!r}"

    def close(self):
        self.answers.close()
        self.sock.close()


def zone_updates(watcher):
    """(zone, state) of every zone update the watcher printed so far, in order."""
    return [(int(m[1]), int(m[2])) for m in map(UPDATE.search, list(watcher.output.lines)) if m]


def watchers_with_tree(programs, service, count, objects):
    watchers = [programs.client(service, 1).watch() for _ in range(count)]
    for watcher in watchers:
        watcher.output.expect(rf" tree {objects}$", timeout=15)
    return watchers


def expect_exactly(watchers, expected, timeout=60):
    """Every watcher receives the expected zone updates, in that order, and nothing more."""
    for watcher in watchers:
        wait_until(lambda: len(zone_updates(watcher)) >= len(expected), timeout=timeout)
    for watcher in watchers:
        watcher.output.drain(0.5)
        assert zone_updates(watcher) == expected


def linked_panel(programs, tmp_path, zones):
    emulator = programs.emulator(panel_file=panel_with_zones(tmp_path, zones))
    service = programs.service([{"port": emulator.port, "panel_id": 1}])
    service.wait_log(r"Send new tree\n", timeout=20)
    return emulator, service


def test_a_thousand_short_pulses_reach_every_server_in_order(programs, tmp_path):
    # The pulses follow each other as fast as the emulator takes them: far shorter than 300 ms.
    emulator, service = linked_panel(programs, tmp_path, 1)
    watchers = watchers_with_tree(programs, service, 3, 2)
    control = ControlLine(emulator)
    control.run(["zone 1 open", "zone 1 close"] * 1000)
    control.close()
    expect_exactly(watchers, [(1, OPEN), (1, CLOSED)] * 1000)


def test_a_burst_over_fifty_zones_reaches_every_server_in_order(programs, tmp_path):
    emulator, service = linked_panel(programs, tmp_path, 50)
    watchers = watchers_with_tree(programs, service, 3, 51)
    commands, expected = [], []
    for _ in range(4):
        for word, state in (("open", OPEN), ("close", CLOSED)):
            commands += [f"zone {n} {word}" for n in range(1, 51)]
            expected += [(n, state) for n in range(1, 51)]
    control = ControlLine(emulator)
    control.run(commands)
    control.close()
    expect_exactly(watchers, expected)


class Toggler:
    """Opens and closes a zone without pause on a thread of its own, until stopped."""

    def __init__(self, emulator, zone):
        self.control = ControlLine(emulator)
        self.zone = zone
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            for word in ("open", "close"):
                self.control.run([f"zone {self.zone} {word}"])

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        assert not self.thread.is_alive(), "the toggler did not stop"
        self.control.close()


EMULATOR_STATES = {"Opened": OPEN, "Closed": CLOSED}


def emulator_state(emulator, zone):
    """The zone's state as the emulator holds it, in the servers' numbers."""
    match = re.search(rf" Zone{zone}=(\w+)", emulator.ctl("status"))
    assert match, f"zone {zone} not in the emulator's status"
    return EMULATOR_STATES[match[1]]


def last_state(watcher, zone):
    """The state of the watcher's last update of the zone, or None before the first."""
    states = [state for number, state in zone_updates(watcher) if number == zone]
    return states[-1] if states else None


def tree_states(client):
    """Zone number to state, from a tree the client asks for now."""
    result = client.run("tree")
    assert result.returncode == 0, result.stderr
    rows = (line.split() for line in result.stdout.splitlines())
    return {int(parts[1]): int(parts[3]) for parts in rows if parts[:1] == ["zone"]}


def test_a_panel_connected_again_while_its_zone_changes_ends_in_the_newest_state(programs,
                                                                                  tmp_path):
    # Zone 1 only toggles, so one update of it cannot tell an old state from a new one, and the
    # servers may still be catching up with its changes when the toggling stops. Zone 2 changes
    # once per round after that, and the panel's changes reach the servers in the order they were
    # made: a server that has this change of zone 2 has had every change of zone 1 before it.
    emulator, service = linked_panel(programs, tmp_path, 2)
    watchers = watchers_with_tree(programs, service, 2, 3)
    asker = programs.client(service, 1)
    # Each loss is retried after a growing delay (1, 2, 4 s), which bounds the rounds.
    for round_number in range(3):
        toggler = Toggler(emulator, 1)
        emulator.ctl("link drop")
        for watcher in watchers:
            watcher.output.expect(r'status "Connection lost"', timeout=20)
        emulator.ctl("link accept")
        trees = round_number + 2
        assert wait_until(lambda: service.log().count("Send new tree\n") >= trees, timeout=30)
        toggler.stop()
        marker = OPEN if emulator_state(emulator, 2) == CLOSED else CLOSED
        emulator.ctl(f"zone 2 {'open' if marker == OPEN else 'close'}")
        newest = emulator_state(emulator, 1)
        for watcher in watchers:
            assert wait_until(lambda: last_state(watcher, 2) == marker, timeout=60), \
                f"round {round_number}: the change of zone 2 did not arrive"
            assert last_state(watcher, 1) == newest, \
                f"round {round_number}: the last update of zone 1 is not the panel's state {newest}"
        assert tree_states(asker) == {1: newest, 2: marker}, f"round {round_number}"
