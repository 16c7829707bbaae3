"""Reads an installer package's tables with msitools' msiinfo and checks what Windows would do with
them: the program and the README (never an SDK library) in Program Files\\Alvorin of the package's
architecture, the service registered as `alvorin.exe install` registers it but with an automatic,
delayed start, stopped and removed by the installer, and the Event Log source. This is all that
can be checked of the x86 package here, where no 32-bit program runs.

Usage: check_msi.py PACKAGE ARCHITECTURE VERSION"""
import subprocess
import sys
from pathlib import Path

package, architecture, version = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
PROGRAM_FILES = {"x64": "ProgramFiles64Folder", "x86": "ProgramFilesFolder"}
TEMPLATE = {"x64": "x64;1033", "x86": "Intel;1033"}
COMPONENT_64BIT = 256
SERVICES_KEY = r"SYSTEM\CurrentControlSet\Services"


def rows(table):
    """The table's rows as lists of columns, without its three header lines."""
    text = subprocess.run(["msiinfo", "export", str(package), table], check=True,
                          capture_output=True, text=True).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


def check(what, got, expected):
    assert got == expected, f"{package.name}: {what} is {got!r}, expected {expected!r}"


check("file name", package.name, f"alvorin-{version}-{architecture}.msi")
summary = dict(rows("_SummaryInformation"))
check("platform and language", summary["7"], TEMPLATE[architecture])
check("product version", dict(rows("Property"))["ProductVersion"], version)

check("files", sorted(row[2] for row in rows("File")), ["README.txt", "alvorin.exe"])
folders = {row[0]: row[1:] for row in rows("Directory")}
check("install folder", folders["INSTALLDIR"], [PROGRAM_FILES[architecture], "Alvorin"])
bitness = {row[0]: int(row[3]) & COMPONENT_64BIT for row in rows("Component")}
check("components' 64-bit flags", bitness,
      {"Program": COMPONENT_64BIT if architecture == "x64" else 0,
       "Readme": COMPONENT_64BIT if architecture == "x64" else 0})

# Name, display name, own process, automatic start, normal error control, no load-order group,
# no dependencies, the local system account.
check("services", [row[1:9] for row in rows("ServiceInstall")],
      [["Alvorin", "Alvorin", "16", "2", "1", "", "", "LocalSystem"]])
# Stopped at install and removal, deleted at removal, waited for.
check("service control", [row[1:5] for row in rows("ServiceControl")],
      [["Alvorin", str(0x02 | 0x20 | 0x80), "", "1"]])
registry = sorted((row[2], row[3], row[4]) for row in rows("Registry") if row[1] == "2")
check("registry values", registry, [
    (SERVICES_KEY + r"\Alvorin", "DelayedAutostart", "#1"),
    (SERVICES_KEY + r"\EventLog\Application\Alvorin", "EventMessageFile",
     "#%[INSTALLDIR]alvorin.exe"),
    (SERVICES_KEY + r"\EventLog\Application\Alvorin", "TypesSupported", "#7")])
print(f"{package.name}: {architecture}, version {version}, tables as expected")
