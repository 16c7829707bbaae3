"""Checks that everything a site sees carries the project's one version: the version resource in
alvorin.exe (numbers and texts), the installer package (its name and ProductVersion), the zip's
name, and the Debian package of the Linux build (its CPack settings, and the .deb when one was
built there).

Usage: check_versions.py VERSION PROGRAM PACKAGE CPACK_CONFIG LINUX_BUILD_DIR"""
import re
import struct
import subprocess
import sys
from pathlib import Path

version, program, package, cpack_config, linux_build = sys.argv[1], *map(Path, sys.argv[2:])
FIXED_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def check(what, got, expected):
    assert got == expected, f"{what} is {got!r}, expected {expected!r}"


def resource_numbers(data):
    """FILEVERSION and PRODUCTVERSION of the one version resource, as "a.b.c.d"."""
    key = "VS_VERSION_INFO".encode("utf-16-le")
    start = data.find(key)
    assert start >= 0, f"{program.name} has no version resource"
    assert data.find(key, start + 1) < 0, f"{program.name} has two version resources"
    fixed = data.find(FIXED_INFO_SIGNATURE, start)
    numbers = struct.unpack_from("<4I", data, fixed + 8)
    dotted = [f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
              for high, low in (numbers[0:2], numbers[2:4])]
    return dotted


def resource_text(data, name):
    """A value of the version resource's string table: UTF-16, after its key and padding."""
    key = (name + "\0").encode("utf-16-le")
    at = data.find(key)
    assert at >= 0, f"{program.name}'s version resource has no {name}"
    at += len(key)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def cmake_setting(config, name):
    match = re.search(rf'^set\({name} "([^"]*)"\)', config.read_text(), re.MULTILINE)
    return match[1] if match else None


data = program.read_bytes()
check(f"{program.name}'s file and product version numbers", resource_numbers(data),
      [f"{version}.0"] * 2)
for name in ("FileVersion", "ProductVersion"):
    check(f"{program.name}'s {name}", resource_text(data, name), version)

check("installer package name", re.sub(r"-(x64|x86)\.msi$", "", package.name), f"alvorin-{version}")
properties = subprocess.run(["msiinfo", "export", str(package), "Property"], check=True,
                            capture_output=True, text=True).stdout
check("installer ProductVersion", dict(line.split("\t", 1) for line in properties.splitlines()[3:])
      ["ProductVersion"], version)

zip_name = cmake_setting(cpack_config, "CPACK_PACKAGE_FILE_NAME")
check("zip name", re.sub(r"-windows-(x64|x86)$", "", zip_name), f"alvorin-{version}")

linux_config = linux_build / "CPackConfig.cmake"
assert linux_config.exists(), f"no Linux build in {linux_build}: build the Linux debug preset first"
debian = (cmake_setting(linux_config, "CPACK_DEBIAN_PACKAGE_VERSION")
          or cmake_setting(linux_config, "CPACK_PACKAGE_VERSION"))
# A Debian revision may follow the upstream version.
check("Debian package version", debian.split("-")[0], version)
for deb in sorted(linux_build.glob("**/alvorin_*.deb")):
    built = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], check=True,
                           capture_output=True, text=True).stdout.strip()
    check(f"{deb.name}'s version", built.split("-")[0], version)
print(f"version {version}: {program.name}, {package.name}, {zip_name}.zip, Debian {debian}")
