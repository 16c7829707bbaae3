#!/usr/bin/env python3
"""Inside the x86 guest: runs the job's steps in order, each under its own limit, and leaves each
one's exit, time and output in the job disk's out/ folder for the host to read after power-off.

The job disk (mounted at /job) carries the files each step needs under files/, at the absolute
paths they have on the host (listed in links.txt): linked there, the tests' and the build's own
paths hold unchanged. steps.tsv has one step a line: name, limit in seconds, command words, all
separated by tabs."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

JOB = Path(__file__).resolve().parent
OUT = JOB / "out"
# The steps share one Wine prefix on the guest's own disk (the job disk is small): the one the
# image's first boot made, used in place, since the guest writes only to an overlay thrown away
# after the run. The tests that need a prefix of their own make it themselves.
# The emulated processor runs several times slower than the machine the tests' time bounds were
# set on: the tests stretch their waits and a stop's time bounds by this factor.
ENVIRONMENT = {"WINEPREFIX": os.environ.get("ALVORIN_WINE_PREFIX_TEMPLATE", "/root/wine-prefix"),
               "ALVORIN_TEST_TIME_SCALE": "3"}


def link_carried():
    for line in (JOB / "links.txt").read_text().splitlines():
        place = Path(line)
        place.parent.mkdir(parents=True, exist_ok=True)
        if not place.exists():
            place.symlink_to(JOB / "files" / line.lstrip("/"))


def steps():
    for line in (JOB / "steps.tsv").read_text().splitlines():
        if line.strip():
            name, limit, *command = line.split("\t")
            yield name, float(limit), command


def write_result(name, result):
    path = OUT / f"{name}.result"
    with open(path, "w") as file:
        json.dump(result, file)
        file.flush()
        os.fsync(file.fileno())


# What Wine prints when the emulated processor raises a single-step trap in a program that no
# debugger traces and that never sets the trap flag: a fault of the emulation (seen once in the
# I/O thread of a unit test, at the first instruction of a plain call), not of the program.
STRAY_TRAP = b"Unhandled exception 0x80000004"


def run_step(name, limit, command):
    """One step, run once more (and said so) when only a stray trap of the emulation ended it."""
    result = run_step_once(name, limit, command)
    log = OUT / f"{name}.log"
    if result["exit"] not in (0, None) and STRAY_TRAP in log.read_bytes():
        log.rename(OUT / f"{name}.first.log")
        result = dict(run_step_once(name, limit, command),
                      rerun="its first run was ended by a stray single-step trap of the emulated "
                            f"processor (exception 0x80000004; its output: {name}.first.log)")
    write_result(name, result)


def run_step_once(name, limit, command):
    """One step in a session of its own, ended whole when it outlives its limit."""
    write_result(name, {"started": True})
    started = time.monotonic()
    with open(OUT / f"{name}.log", "wb") as log:
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       env=dict(os.environ, **ENVIRONMENT))
        except OSError as error:
            log.write(f"cannot run {command}: {error}\n".encode())
            return {"exit": 127, "seconds": 0, "limit": limit}
        try:
            code = process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            code = None
    return {"exit": code, "seconds": round(time.monotonic() - started, 1), "limit": limit}


def main():
    uptime = float(Path("/proc/uptime").read_text().split()[0])
    (OUT / "booted").write_text(f"{uptime:.1f}\n")
    link_carried()
    for name, limit, command in steps():
        print(f"step {name} (limit {limit:.0f} s): {' '.join(command)}", flush=True)
        run_step(name, limit, command)
    os.sync()


if __name__ == "__main__":
    sys.exit(main())
