"""Builds the Windows bundle of a build folder with CPack and checks what the zip holds: the
program, its SDK host (the x64 bundle also the x86 host), the Windows README and the monitoring
folder's alerts and dashboard, in one folder named after the version and architecture.

Usage: check_bundle.py BUILD_DIR ARCHITECTURE"""
import subprocess
import sys
import zipfile
from pathlib import Path

build, architecture = Path(sys.argv[1]), sys.argv[2]
subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake")], cwd=build, check=True,
               capture_output=True)
bundles = sorted((build / "package").glob(f"alvorin-*-windows-{architecture}.zip"))
assert bundles, f"no windows-{architecture} zip in {build / 'package'}"
names = sorted(name for name in zipfile.ZipFile(bundles[-1]).namelist() if not name.endswith("/"))
folder = bundles[-1].stem
files = ["README.txt", "alvorin-sdk-host.exe", "alvorin.exe", "monitoring/alvorin-alerts.yml",
         "monitoring/alvorin-dashboard.json"]
if architecture == "x64":
    files.append("alvorin-sdk-host-x86.exe")
expected = sorted(f"{folder}/{name}" for name in files)
assert names == expected, f"{bundles[-1].name} holds {names}, expected {expected}"
print(f"{bundles[-1].name}: {', '.join(names)}")
