"""Reads an installer package's tables with msitools' msiinfo and checks what Windows would do with
them: the program, its SDK hosts and the README (never an SDK library) in Program Files\\Alvorin
of the package's architecture, the Prometheus alerts and Grafana dashboard in its monitoring
folder, the service registered as `alvorin.exe install` registers it but
with an automatic, delayed start, stopped and removed by the installer, and the Event Log source.
This is all that can be checked of the x86 package here, where no 32-bit program runs. The custom
actions that finish the registration and wait for the service's end on removal come from a DLL of
the package's architecture, in their places among the installer's own actions.

Usage: check_msi.py PACKAGE ARCHITECTURE VERSION OBJDUMP"""
import subprocess
import sys
import tempfile
from pathlib import Path

from check_exports import exported_names

package, architecture, version, objdump = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
DLL_FORMAT = {"x64": "pei-x86-64", "x86": "pei-i386"}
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

# The x64 package serves a 32-bit library too: it carries the x86 host beside its own.
hosts = ["alvorin-sdk-host-x86.exe"] if architecture == "x64" else []
monitoring = ["alvorin-alerts.yml", "alvorin-dashboard.json"]
check("files", sorted(row[2] for row in rows("File")),
      sorted(["README.txt", "alvorin.exe", "alvorin-sdk-host.exe"] + hosts + monitoring))
folders = {row[0]: row[1:] for row in rows("Directory")}
check("install folder", folders["INSTALLDIR"], [PROGRAM_FILES[architecture], "Alvorin"])
check("monitoring folder", folders["MONITORINGDIR"], ["INSTALLDIR", "monitoring"])
components = {row[0]: row[2] for row in rows("Component")}
check("monitoring files' folder",
      sorted(components[row[1]] for row in rows("File") if row[2] in monitoring),
      ["MONITORINGDIR", "MONITORINGDIR"])
bitness = {row[0]: int(row[3]) & COMPONENT_64BIT for row in rows("Component")}
check("components' 64-bit flags", bitness,
      {name: COMPONENT_64BIT if architecture == "x64" else 0
       for name in ("Program", "Readme", "Monitoring")})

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

# Older versions replaced; a newer one, or another package of this version, refuses the install.
check("upgrade table", sorted((row[1], row[2], row[4], row[6]) for row in rows("Upgrade")), sorted([
    ("", version, "1", "WIX_UPGRADE_DETECTED"), (version, "", "2", "WIX_DOWNGRADE_DETECTED"),
    (version, "", str(256 | 2), "ALVORIN_INSTALLED")]))
# So does a service "Alvorin" that no older package of ours installed: its registered program is
# looked up in the registry view of the package's architecture (raw value 2, 64-bit view 16).
check("launch conditions", sorted(row[0] for row in rows("LaunchCondition")),
      ["Installed OR NOT ALVORIN_INSTALLED",
       "Installed OR WIX_UPGRADE_DETECTED OR NOT ALVORIN_SERVICE", "NOT WIX_DOWNGRADE_DETECTED"])
registry_view = 16 if architecture == "x64" else 0
check("registry search", [row[1:] for row in rows("RegLocator")],
      [["2", SERVICES_KEY + r"\Alvorin", "ImagePath", str(2 | registry_view)]])

# In the deferred script, as the local system account (0xC00); the DLL's (1) fail the installation
# or are ignored (0x40); the first start runs the installed program (18) and is ignored.
check("custom actions", {row[0]: row[1:4] for row in rows("CustomAction")}, {
    "ConfigureService": [str(0xC00 | 1), "ServiceSetup", "ConfigureService"],
    "EndService": [str(0xC00 | 0x40 | 1), "ServiceSetup", "EndService"],
    "StartService": [str(0xC00 | 0x40 | 18), "alvorin.exe", "start"]})
sequence = {row[0]: int(row[2]) for row in rows("InstallExecuteSequence")}
for earlier, later in (("InstallValidate", "RemoveExistingProducts"),
                       ("RemoveExistingProducts", "InstallInitialize"),
                       ("EndService", "StopServices"), ("InstallServices", "ConfigureService"),
                       ("ConfigureService", "StartServices"), ("StartServices", "StartService")):
    assert sequence[earlier] < sequence[later], f"{package.name}: {later} runs before {earlier}"
with tempfile.NamedTemporaryFile(suffix=".dll") as dll:
    subprocess.run(["msiinfo", "extract", str(package), "Binary.ServiceSetup"], stdout=dll,
                   check=True)
    dll.flush()
    header = subprocess.run([objdump, "-f", dll.name], check=True, capture_output=True,
                            text=True).stdout
    check("custom action DLL's format", DLL_FORMAT[architecture] in header, True)
    check("custom action DLL's exports", exported_names(objdump, dll.name),
          {"ConfigureService", "EndService"})

print(f"{package.name}: {architecture}, version {version}, tables as expected")
