"""The folders of the service's code depend one way. Reads every quoted include under paradox/,
sdk_api/, sdk/ and src/ and reports each one whose folder may not use the folder it names.

Run as a program: prints the offending includes and exits 1, or exits 0 when the order holds."""
import re
import sys
from pathlib import Path

# Each folder and the folders its files may include, top to bottom. A folder always may include
# itself; paradox/panel/documents belongs to paradox/panel.
ALLOWED = {
    "paradox/alvorin": {"paradox/status", "paradox/panel", "paradox/server", "paradox/model",
                        "paradox/config", "paradox/run_state", "paradox/platform", "paradox/log",
                        "sdk_api", "src"},
    # The status listener shows both sides, so it stands beside the service host, above them.
    "paradox/status": {"paradox/panel", "paradox/server", "paradox/model", "paradox/config",
                       "paradox/run_state", "paradox/platform", "paradox/log", "sdk_api", "src"},
    # The SDK host runs the library for the service: it loads it as the panel side does.
    "paradox/sdk_host": {"paradox/panel", "paradox/sdk_channel", "paradox/config",
                         "paradox/run_state", "paradox/platform", "paradox/log", "sdk_api", "src"},
    "paradox/panel": {"paradox/server", "paradox/model", "paradox/config", "paradox/run_state",
                      "paradox/platform", "paradox/log", "paradox/sdk_channel", "sdk_api", "src"},
    "paradox/server": {"paradox/model", "paradox/config", "paradox/run_state", "paradox/platform",
                       "paradox/log", "sdk_api", "src"},
    "paradox/model": {"paradox/platform", "paradox/log", "sdk_api", "src"},
    "paradox/config": {"paradox/platform", "paradox/log", "sdk_api", "src"},
    "paradox/platform": {"sdk_api", "src"},
    "paradox/log": {"src"},
    # The stop flag, the threads' progress counters and the worker's clock: read on every floor.
    "paradox/run_state": {"src"},
    # The SDK's declarations, shared by the service and the stand-in SDK, which reach it from the
    # root as they reach src/.
    "sdk_api": {"src"},
    "sdk": {"sdk_api", "src"},
    "paradox/sdk_channel": {"src"},
    "src": set(),
}

SCANNED = ("paradox", "sdk_api", "sdk", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp"}


def folder_of(relative_path):
    """The folder of the table that a path below the root belongs to, or None."""
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if relative_path == folder or relative_path.startswith(folder + "/"):
            return folder
    return None


def violations(root):
    """Every include that runs against the order, as 'file: includes "path"' lines."""
    root = Path(root)
    found = []
    for base in SCANNED:
        for path in sorted((root / base).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            relative = path.relative_to(root).as_posix()
            source_folder = folder_of(relative)
            if source_folder is None:
                found.append(f"{relative}: lies in no folder of the table")
                continue
            for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                target_folder = folder_of(included)
                if target_folder is None or target_folder == source_folder:
                    continue  # a neighbour in the same folder, or a header outside the service
                if target_folder not in ALLOWED[source_folder]:
                    found.append(f'{relative}: includes "{included}" ({source_folder} may not use {target_folder})')
    return found


if __name__ == "__main__":
    problems = violations(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)
