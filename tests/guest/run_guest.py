"""Runs the x86 build's steps under Wine inside an emulated Debian amd64 guest: this machine's
kernel refuses 32-bit programs, the guest's (Debian's own, under qemu-system-x86_64 with TCG)
runs them.

The guest boots a copy-on-write overlay of the cached image (tests/guest/image.py), with no
network card: everything inside talks over its own loopback. A second small disk carries the job
in (the steps, the files they need at their host paths) and the results out; after the guest has
powered off, or has been ended at its limit, the results are read from that disk into the results
folder, where one ctest test per step reads its own (tests/guest/step_result.py).

Usage: run_guest.py STEPS CARRY RESULTS
  STEPS: the steps, one a line: name, limit in seconds, command words, tab-separated; CARRY: the
  paths the steps need, one a line; RESULTS: the folder the results go to (emptied first)."""
import json
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import image
import machine
from container import CACHE, remove_stale_copies

SKIPPED = 77
# The whole job's limit, whatever its steps' add up to: the test command as a whole must stay well
# inside CI's time. A step it cuts short, or never starts, fails as such.
JOB_SECONDS = 1800


def cannot_run_reason():
    """Why the guest cannot run here, or None."""
    for command in ("qemu-system-x86_64", "qemu-img", "mkfs.ext4", "debugfs", "e2fsck"):
        if shutil.which(command) is None:
            return f"{command} is not installed (scripts/install-deps.sh installs it)"
    if image.cached_image() is None:
        return (f"no guest image of the current recipe in {CACHE}: "
                "`python3 tests/guest/image.py` makes it (scripts/test.sh does)")
    return None


def read_steps(steps_file):
    steps = []
    for line in steps_file.read_text().splitlines():
        if line.strip():
            name, limit, *command = line.split("\t")
            steps.append((name, int(limit), command))
    return steps


def run(steps, carried, results):
    """Boots an overlay of the image with the job; returns (seconds, ended at its limit, console)."""
    made = image.cached_image()
    folder = Path(tempfile.mkdtemp(prefix="run-guest-", dir=CACHE))
    try:
        overlay = folder / "overlay.qcow2"
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", str(made.disk), "-F",
                        "raw", str(overlay)], check=True, capture_output=True)
        outcome = machine.run_job(made, overlay, "qcow2", folder, steps, carried, JOB_SECONDS)
        for item in (folder / "results").iterdir():
            shutil.move(str(item), results / item.name)
        return outcome
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def report(results, steps, seconds, at_limit):
    booted = results / "booted"
    summary = {"seconds": round(seconds, 1), "ended_at_limit": at_limit,
               "booted": float(booted.read_text()) if booted.exists() else None}
    (results / "run.json").write_text(json.dumps(summary) + "\n")
    print(f"guest: {seconds:.0f} s in all, booted in {summary['booted']} s"
          + (" (ended at its limit)" if at_limit else ""))
    for name, limit, _ in steps:
        path = results / f"{name}.result"
        result = json.loads(path.read_text()) if path.exists() else {}
        ended = "outlived its limit" if result.get("exit", 0) is None else \
            f"exit {result.get('exit', '-')}"
        print(f"  {name:32} {ended:22} {result.get('seconds', '-')} s of {limit} s")


def main(steps_file, carry_file, results):
    # A runner ended by its caller still removes its overlay (qemu ends with it).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended"))
    shutil.rmtree(results, ignore_errors=True)
    results.mkdir(parents=True)
    reason = cannot_run_reason()
    if reason:
        (results / "run.json").write_text(json.dumps({"skipped": reason}) + "\n")
        print(f"skipped: {reason}")
        return SKIPPED
    remove_stale_copies()
    steps = read_steps(steps_file)
    carried = [Path(line) for line in carry_file.read_text().splitlines() if line.strip()]
    seconds, at_limit, console = run(steps, carried, results)
    (results / "console.log").write_text(console)
    report(results, steps, seconds, at_limit)
    if not (results / "guest.log").exists():
        print(f"the guest ran no job; its console:\n{console[-4000:]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*(Path(argument) for argument in sys.argv[1:4])))
