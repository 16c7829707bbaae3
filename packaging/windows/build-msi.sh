#!/usr/bin/env bash
# Builds one Windows installer from alvorin.wxs with msitools' wixl: the CMake target "msi" runs
# it for the build's architecture, and the installer tests run it for a package of another version.
#
# Usage: build-msi.sh ARCH VERSION BIN_DIR OUTPUT
#   ARCH: x64 or x86; BIN_DIR: the Windows build's bin folder with alvorin.exe, its SDK hosts and
#   service_setup.dll
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 x64|x86 VERSION BIN_DIR OUTPUT" >&2; exit 2; }
arch=$1 version=$2 bin=$3 output=$4
here=$(dirname "$(readlink -f "$0")")

# wixl takes each file's Source relative to the working folder, never an absolute one.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$bin/alvorin.exe" "$bin/alvorin-sdk-host.exe" "$bin/service_setup.dll" "$here/README.txt" "$stage"
cp "$here/../monitoring/alvorin-alerts.yml" "$here/../monitoring/alvorin-dashboard.json" "$stage"
if [ "$arch" = x64 ]; then cp "$bin/alvorin-sdk-host-x86.exe" "$stage"; fi
(cd "$stage" && wixl --arch "$arch" -D Arch="$arch" -D Version="$version" -o package.msi \
                     "$here/alvorin.wxs")

# wixl 0.101 writes an "expandable" registry value as a plain string; the Registry table marks
# REG_EXPAND_SZ by a leading "#%", which the Event Log source's message file is given here.
msibuild "$stage/package.msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%[INSTALLDIR]alvorin.exe'
                                  WHERE \`Name\` = 'EventMessageFile'"
mkdir -p "$(dirname "$output")"
mv "$stage/package.msi" "$output"
