"""Checks that a panel SDK library exports exactly the SDK's entry points under their plain
names, as the maker's library does (a 32-bit __stdcall export would otherwise be decorated), or
exactly the entry points named, for a test library that stands in for part of the SDK.

Usage: check_exports.py OBJDUMP LIBRARY [ENTRY_POINT...]"""
import re
import subprocess
import sys

ENTRY_POINTS = {
    "RegisterConnectionStatusChangedCallback", "RegisterMonitoringStatusChangedCallback",
    "ConnectPanel", "RetrievePanelInfo", "ReadAllAreas", "ReadAllZones", "ReadAllPGMs",
    "StartMonitoring", "ReadMonitoring", "ControlArea", "ControlPGM", "UnregisterAllCallback",
    "DisconnectPanel",
}


def exported_names(objdump, library):
    """Names in the export table's name pointer table."""
    text = subprocess.run([objdump, "-p", library], capture_output=True, text=True, check=True).stdout
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table, re.MULTILINE))


if __name__ == "__main__":
    names = exported_names(sys.argv[1], sys.argv[2])
    expected = set(sys.argv[3:]) or ENTRY_POINTS
    missing, extra = expected - names, names - expected
    for name in sorted(missing):
        print(f"missing export: {name}")
    for name in sorted(extra):
        print(f"unexpected export: {name}")
    print(f"{len(names & expected)} of {len(expected)} entry points exported by plain name")
    sys.exit(1 if missing or extra else 0)
