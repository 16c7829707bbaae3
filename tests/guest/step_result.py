"""One step of the x86 guest's run as a test of its own: passed, failed (with its output's end) or
skipped (with the reason the guest could not run), as the guest run left it in the results folder.

Usage: step_result.py RESULTS STEP"""
import json
import sys
from pathlib import Path

SKIPPED = 77
SHOWN_OUTPUT = 6000


def verdict(results, step):
    """(exit code, text) of the step's test."""
    run_file = results / "run.json"
    if not run_file.exists():
        return 1, "the guest run left no results: see the test guest_run"
    run = json.loads(run_file.read_text())
    if "skipped" in run:
        return SKIPPED, f"skipped: {run['skipped']}"
    result_file = results / f"{step}.result"
    if not result_file.exists():
        limit = " (the guest was ended at its limit)" if run.get("ended_at_limit") else ""
        return 1, f"the step never started: the guest stopped before it{limit}"
    result = json.loads(result_file.read_text())
    log_file = results / f"{step}.log"
    output = log_file.read_text(errors="replace")[-SHOWN_OUTPUT:] if log_file.exists() else ""
    if "exit" not in result:
        return 1, ("the step did not finish: the guest stopped while it ran (its console: "
                   f"{results / 'console.log'})\n{output}")
    if "rerun" in result:
        output = f"run a second time: {result['rerun']}\n{output}"
    if result["exit"] is None:
        return 1, f"the step outlived its limit of {result['limit']:.0f} s and was ended\n{output}"
    if result["exit"] != 0:
        return 1, f"the step failed with exit code {result['exit']}\n{output}"
    rerun = f", on a second run: {result['rerun']}" if "rerun" in result else ""
    return 0, f"passed in {result['seconds']} s{rerun}"


if __name__ == "__main__":
    code, text = verdict(Path(sys.argv[1]), sys.argv[2])
    print(text)
    sys.exit(code)
