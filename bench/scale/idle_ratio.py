"""Idle CPU of the service with the panel library inside it, in its shared host process (the
default) and in a host process per panel, as ratios measured in one sitting.

The three stacks (64 emulated panels, the service, 10 servers a panel holding trees) run side by
side, idle, and are measured in turn, one window each, inside between the other two and the order
turned every round: a drift of the machine's state then falls on both sides of each ratio. Each
ratio is the median of the rounds' ratios; wake-ups a second are printed beside with the same
ratios. A window counts the service's threads and its SDK hosts' threads (their time on a
processor and the times they were put on one, from /proc/<pid>/task/*/schedstat).

Usage: python3 bench/scale/idle_ratio.py [--bin-dir build-release/bin] [--panels 64]
                                         [--servers 640] [--window 25] [--rounds 3]
Exit status: 0 both targets met, 1 a target missed, 2 not measured.
"""
import argparse
import resource
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "faults"))
from measure import GONE, QuietEmulator, Run, sdk_host_pids  # noqa: E402
from floods import frame, login_frame, read_frame  # noqa: E402  (measure puts tests/e2e on the path)

TARGETS = {"separate": 1.10, "isolated": 1.30}  # at most this many times inside's idle CPU
ORDERS = (("separate", "inside", "isolated"), ("isolated", "inside", "separate"))
SETTLE_SECONDS = 10.0  # after the last tree: the first reads of the panels are over


def held_server(service, panel_id):
    """A server logged in for the panel that has its tree, left open and unread, as e2e_bench's."""
    server = socket.create_connection(("127.0.0.1", service.local_port), timeout=60)
    server.sendall(login_frame(panel_id, "9627", "vintare"))
    assert read_frame(server) == (2, b"OK"), f"panel {panel_id}'s server login was refused"
    server.sendall(frame(3))
    while (answer := read_frame(server)) is not None:
        if answer[0] == 4:
            return server
    raise AssertionError(f"panel {panel_id}'s server got no tree")


def start_stack(run, mode, panels, servers):
    """The service of one mode with its emulators and servers; gives it and the held servers."""
    emulators = [run.emulator(QuietEmulator) for _ in range(panels)]
    service = run.service([{"port": e.port, "panel_id": 1 + i} for i, e in enumerate(emulators)],
                          extra_lines=[f"sdk_process\t{mode}"])
    return service, [held_server(service, 1 + i % panels) for i in range(servers)]


def thread_runs(pid):
    """(nanoseconds on a processor, times put on one) of the process's threads so far; a thread
    that ends in between takes its own along, so two readings' difference is a floor."""
    on_cpu = runs = 0
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except GONE:
        return 0, 0
    for task in tasks:
        try:
            fields = (task / "schedstat").read_text().split()
        except GONE:
            continue
        on_cpu, runs = on_cpu + int(fields[0]), runs + int(fields[2])
    return on_cpu, runs


def stack_runs(pids):
    readings = [thread_runs(pid) for pid in pids]
    return sum(r[0] for r in readings), sum(r[1] for r in readings)


def window(service, seconds):
    """(% of one core, wake-ups a second, the hosts' % of one core) of the service and its SDK
    hosts over one window."""
    hosts = sdk_host_pids(service)
    started = time.monotonic()
    before, hosts_before = stack_runs([service.process.pid]), stack_runs(hosts)
    time.sleep(seconds)
    after, hosts_after = stack_runs([service.process.pid]), stack_runs(hosts)
    wall = time.monotonic() - started
    on_cpu = after[0] - before[0] + hosts_after[0] - hosts_before[0]
    runs = after[1] - before[1] + hosts_after[1] - hosts_before[1]
    return (100 * on_cpu / 1e9 / wall, runs / wall,
            100 * (hosts_after[0] - hosts_before[0]) / 1e9 / wall)


def measure_rounds(services, options):
    """Each round's {mode: window figures}, printed as they are measured."""
    rounds = []
    for number in range(options.rounds):
        figures = {}
        for mode in ORDERS[number % 2]:
            figures[mode] = window(services[mode], options.window)
        rounds.append(figures)
        print(f"  round {number + 1}: " + ", ".join(
            f"{mode} {cpu:.3f} % at {wakeups:.1f} wake-ups a second"
            + (f" (hosts {hosts:.3f} %)" if mode != "inside" else "")
            for mode, (cpu, wakeups, hosts) in figures.items()), flush=True)
    return rounds


def print_ratios(rounds):
    """Prints each mode's median figures and its ratios to inside; gives whether both targets
    were met."""
    for mode in ("inside", "separate", "isolated"):
        print(f"  {mode}: median {statistics.median(r[mode][0] for r in rounds):.3f} % of one "
              f"core at {statistics.median(r[mode][1] for r in rounds):.1f} wake-ups a second",
              flush=True)
    met = True
    for mode, target in TARGETS.items():
        cpu = [r[mode][0] / r["inside"][0] for r in rounds]
        wakeups = [r[mode][1] / r["inside"][1] for r in rounds]
        ratio = statistics.median(cpu)
        met &= ratio <= target
        name = "the default (separate)" if mode == "separate" else mode
        print(f"idle CPU, {name} over inside: {ratio:.2f}x (rounds "
              f"{', '.join(f'{r:.2f}x' for r in cpu)}), wake-ups a second "
              f"{statistics.median(wakeups):.2f}x (rounds "
              f"{', '.join(f'{r:.2f}x' for r in wakeups)}); target <= {target:.2f}x inside: "
              f"{'met' if ratio <= target else 'missed'}", flush=True)
    return met


def measure(options):
    """Starts the stacks, prints the figures and stops them; gives whether both targets were met."""
    # Three stacks' servers and emulators' pipes need more descriptors than a shell may give.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="alvorin-idle-") as folder:
        run = Run(Path(options.bin_dir).resolve(), folder)
        held = []
        try:
            services = {}
            for mode in ORDERS[0]:
                services[mode], servers = start_stack(run, mode, options.panels, options.servers)
                held += servers
            time.sleep(SETTLE_SECONDS)
            print(f"\nidle CPU in one sitting: {options.panels} panels and {options.servers} "
                  f"servers a mode, the three modes side by side and idle; {options.window:.0f} s "
                  f"windows in turn, inside between the other two, the order turned each round:",
                  flush=True)
            met = print_ratios(measure_rounds(services, options))
            for service in services.values():
                service.stop()
            return met
        finally:
            for server in held:
                server.close()
            run.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", default=str(Path(__file__).resolve().parents[2] /
                                                 "build-release" / "bin"))
    parser.add_argument("--panels", type=int, default=64)
    parser.add_argument("--servers", type=int, default=640)
    parser.add_argument("--window", type=float, default=25.0, help="seconds of each window")
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    try:
        met = measure(options)
    except (AssertionError, OSError) as error:
        print(f"idle_ratio: not measured: {error}", file=sys.stderr)
        sys.exit(2)
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
