"""Builds the Windows bundle of a build folder with CPack and checks what the zip holds: the
program and the Windows README, in one folder named after the version and architecture.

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
names = sorted(zipfile.ZipFile(bundles[-1]).namelist())
folder = bundles[-1].stem
expected = [f"{folder}/README.txt", f"{folder}/alvorin.exe"]
assert names == expected, f"{bundles[-1].name} holds {names}, expected {expected}"
print(f"{bundles[-1].name}: {', '.join(names)}")
