#!/bin/sh
# The first process of the x86 guest: it runs the job that the second disk carries (its steps,
# each under its own limit, all under the job's limit), leaves the results on that disk and powers
# the machine off, whatever the steps did. Baked into the guest image; the job brings the rest.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
HOME=/root
LANG=C.UTF-8
export PATH HOME LANG
# The Wine prefix that the image's first boot made: a new prefix starts as a copy of it
# (tests/windows/wine-prefix.sh), which under emulation is minutes faster than wineboot.
template=/var/lib/alvorin-guest/wine-prefix
[ -d "$template" ] && export ALVORIN_WINE_PREFIX_TEMPLATE="$template"

# The initramfs hands over /dev, /proc, /sys and /run; Wine wants the rest of a booted system's.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sys /sys
mountpoint -q /run || mount -t tmpfs -o mode=755 run /run
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mountpoint -q /dev/shm || mount -t tmpfs -o mode=1777 shm /dev/shm
# Everything inside talks over its own loopback: the guest has no network card.
ip link set lo up

mkdir -p /job
if mount -t ext4 /dev/vdb /job && [ -x /job/run ]; then
  limit=$(cat /job/limit 2>/dev/null || echo 60)
  timeout -k 10 "$limit" /job/run >/job/out/guest.log 2>&1 </dev/null
  echo "job ended with $?" >>/job/out/guest.log
  # What the steps left running (a wineserver, a service) lets go of the disks.
  kill -KILL -1 2>/dev/null
  sleep 1
  umount /job || sync
else
  echo "the guest found no job on /dev/vdb" >/dev/console
fi
# Clean for the next boot: the first boot writes into the image itself.
mount -o remount,ro / || sync
echo o >/proc/sysrq-trigger
sleep 60
