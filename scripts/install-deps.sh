#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need; skips apt when all are there.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libutfcpp-dev libcli11-dev
          libsystemd-dev libgtest-dev libbenchmark-dev python3 python3-pytest clang libclang-rt-14-dev
          dbus-daemon python3-dbusmock systemd dpkg-dev logrotate lintian
          # The package under a real systemd: a Debian root booted in a container.
          debootstrap systemd-container
          # Prometheus's text parser, which the status listener's tests read its metrics with.
          python3-prometheus-client
          # Network namespaces and veth pairs for the silent-network tests.
          iproute2
          # The Windows builds (x64, x86) with GoogleTest's sources, and Wine to run them.
          g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine64
          # The Windows MSI packages: wixl builds them, msiinfo reads their tables.
          msitools wixl
          # A compiler cache: the several builds of the test command share their objects.
          ccache
          # The x86 build under Wine in an emulated Debian amd64 guest: the emulator, its overlay
          # disks, and the job disk made with mkfs.ext4 -d and read back with debugfs.
          qemu-system-x86 qemu-utils e2fsprogs
          # The shipped alert rules and dashboard checked against a real Prometheus (promtool
          # comes with it); the test reads the rule file with PyYAML.
          prometheus python3-yaml)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
$sudo_cmd apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
