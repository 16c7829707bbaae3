"""The x86 guest's disk image: a Debian 12 amd64 root (whose kernel runs 32-bit programs, unlike
this machine's) with Wine for both architectures, made once from the Debian registry that this
machine's apt uses and kept in the tests' cache folder. It is made again only when its recipe
(suite, packages, size, first process) changes: the recipe's hash names the files.

The root is made by debootstrap and apt inside a chroot, then written into a raw ext4 image by
`mkfs.ext4 -d` (no loop mount). The kernel and initramfs are kept beside it, for qemu's -kernel
and -initrd. Then the image boots once, itself, to make a Wine prefix that the tests' prefixes
start as copies of (making one there takes minutes under emulation; copying it, seconds). Runs
boot a copy-on-write overlay of it, so the image stays as it was made.

Run as a program, it makes the image if needed and prints its path; it exits with 77 when this
machine cannot make it (the guest's tests then say why they are skipped)."""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "systemd"))
from container import CACHE, SUITE, debian_mirror  # noqa: E402  the cache and registry are shared
import machine  # noqa: E402

INIT = HERE / "guest-init.sh"
# Made at the first boot; tests/guest/guest-init.sh hands it to the tests' prefixes.
WINE_TEMPLATE = "/var/lib/alvorin-guest/wine-prefix"
# As a new prefix's first program makes it (tests/windows/wine-run.sh: no Mono or Gecko).
TEMPLATE_COMMAND = (f"rm -rf {WINE_TEMPLATE}; mkdir -p {os.path.dirname(WINE_TEMPLATE)}; "
                    f"export WINEPREFIX={WINE_TEMPLATE} WINEDEBUG=-all "
                    "WINEDLLOVERRIDES='mscoree,mshtml='; "
                    "/usr/lib/wine/wine64 wineboot --init && /usr/lib/wine/wineserver -w")
TEMPLATE_STEP = ("wine_template", 1800, ["/bin/sh", "-c", TEMPLATE_COMMAND])
# Bootable with Debian's kernel, the tests' Python, the installer tools the package tests run,
# and the host's Linux emulator and client (C++ runtime).
PACKAGES = ["linux-image-amd64", "initramfs-tools", "kmod", "iproute2", "procps", "python3",
            "python3-pytest", "msitools", "wixl", "libstdc++6"]
# debootstrap's first stage only: the second runs in the root with DPKG_SETTING in place.
DEBOOTSTRAP_OPTIONS = ["--foreign", "--variant=minbase"]
DPKG_SETTING = ("etc/dpkg/dpkg.cfg.d/unsafe-io", "force-unsafe-io\n")
# Wine's 64-bit and 32-bit halves (i386 multiarch); its suggestions stay out.
WINE_PACKAGES = ["wine", "wine64", "wine32:i386"]
# Room for the prefixes the tests make (the hardening test's alone takes 1.3 GB); a sparse file.
IMAGE_SIZE = "12G"
# The block and disk drivers the guest's root is found by.
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "ext4"]
BUILD_SECONDS = 3600


def recipe():
    """Everything the image is made from; a change to any of it makes a new image."""
    return "\n".join([SUITE, " ".join(DEBOOTSTRAP_OPTIONS), *DPKG_SETTING, " ".join(PACKAGES),
                      " ".join(WINE_PACKAGES), IMAGE_SIZE,
                      " ".join(INITRAMFS_MODULES), INIT.read_text(), CHROOT_SCRIPT,
                      TEMPLATE_COMMAND])


# Run inside the debootstrap'd root: 32-bit packages, Wine, the initramfs's drivers, the first
# process; then what apt keeps only for itself is dropped.
CHROOT_SCRIPT = """set -eu
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends {wine} >/dev/null
printf '%s\\n' {modules} >>/etc/initramfs-tools/modules
update-initramfs -u -k all >/dev/null
echo alvorin-guest >/etc/hostname
apt-get clean
rm -rf /var/lib/apt/lists/*
"""


@dataclass(frozen=True)
class Image:
    disk: Path
    kernel: Path
    initrd: Path


def cannot_make_reason():
    """Why this machine cannot make the image, or None."""
    if os.geteuid() != 0:
        return "making the guest image needs root (debootstrap and chroot)"
    for command in ("debootstrap", "mkfs.ext4", "unshare", "chroot", "qemu-system-x86_64",
                    "debugfs", "e2fsck"):
        if shutil.which(command) is None:
            return f"{command} is not installed (scripts/install-deps.sh installs it)"
    return None


def recipe_hash():
    return hashlib.sha256(recipe().encode()).hexdigest()[:16]


def paths():
    stem = CACHE / f"x86-guest-{SUITE}-{recipe_hash()}"
    return Image(stem.with_suffix(".raw"), stem.with_suffix(".vmlinuz"),
                 stem.with_suffix(".initrd")), stem.with_suffix(".complete")


def cached_image():
    """The image of the current recipe, or None when it was never made."""
    image, marker = paths()
    return image if marker.exists() else None


def in_private_mounts(*command, **options):
    """A command whose mounts (debootstrap's /proc, the chroot's) vanish with it, even if it is
    killed: none can be left behind inside a root that is then removed."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", *command],
                          capture_output=True, text=True, **options)


def checked(result, what):
    assert result.returncode == 0, f"{what} failed:\n" + (result.stdout + result.stderr)[-4000:]


def timed(what, started):
    print(f"{what}: {time.monotonic() - started:.0f} s", flush=True)


def in_root(root, command, deadline, **options):
    """A command run inside the root, with its /proc."""
    return in_private_mounts("sh", "-c", f'mount -t proc proc "{root}/proc" && '
                             f'exec chroot "{root}" {command}',
                             timeout=deadline - time.monotonic(), **options)


def make_root(root, deadline):
    """Its packages are unpacked without a disk flush for each file (a root that fails half-made
    is made again anyway): debootstrap's first stage only fetches and unpacks, and the second,
    which installs, runs with dpkg told so."""
    started = time.monotonic()
    checked(in_private_mounts("debootstrap", *DEBOOTSTRAP_OPTIONS,
                              "--include=" + ",".join(PACKAGES), SUITE, str(root),
                              debian_mirror(), timeout=deadline - time.monotonic()),
            "debootstrap")
    (root / DPKG_SETTING[0]).write_text(DPKG_SETTING[1])
    checked(in_root(root, "/debootstrap/debootstrap --second-stage", deadline),
            "debootstrap's second stage")
    timed("debootstrap", started)
    started = time.monotonic()
    script = CHROOT_SCRIPT.format(wine=" ".join(WINE_PACKAGES), modules=" ".join(INITRAMFS_MODULES))
    checked(in_root(root, "sh -s", deadline, input=script), "installing Wine in the root")
    timed("Wine and the initramfs in the root", started)
    init = root / machine.INIT_IN_GUEST.lstrip("/")
    shutil.copy2(INIT, init)
    init.chmod(0o755)


def boot_file(root, pattern):
    found = sorted((root / "boot").glob(pattern))
    assert len(found) == 1, f"the root's /boot has {found} for {pattern}"
    return found[0]


def make_wine_template(image):
    """The first boot, of the image itself: the Wine prefix every run's prefixes copy."""
    folder = Path(tempfile.mkdtemp(prefix="run-guest-image-", dir=CACHE))
    try:
        seconds, at_limit, console = machine.run_job(image, image.disk, "raw", folder,
                                                     [TEMPLATE_STEP])
        results = folder / "results"
        result = results / f"{TEMPLATE_STEP[0]}.result"
        if result.exists() and '"exit": 0' in result.read_text():
            return
        told = "".join(path.read_text(errors="replace")[-3000:]
                       for path in (results / "guest.log", results / f"{TEMPLATE_STEP[0]}.log")
                       if path.exists())
        raise AssertionError(f"the first boot made no Wine prefix ({seconds:.0f} s"
                             + (", ended at its limit" if at_limit else "") + "):\n"
                             + (told or console[-3000:]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def make_disk(image):
    """The root, made and written into the image's disk with its kernel and initramfs beside."""
    partial = CACHE / "x86-guest-root.partial"
    shutil.rmtree(partial, ignore_errors=True)
    deadline = time.monotonic() + BUILD_SECONDS
    try:
        make_root(partial, deadline)
        shutil.copy2(boot_file(partial, "vmlinuz-*"), image.kernel)
        shutil.copy2(boot_file(partial, "initrd.img-*"), image.initrd)
        image.disk.unlink(missing_ok=True)
        started = time.monotonic()
        checked(subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "alvorin-guest", "-d", str(partial),
                                str(image.disk), IMAGE_SIZE], capture_output=True, text=True,
                               timeout=deadline - time.monotonic()), "mkfs.ext4 -d")
        timed("the disk image", started)
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def make_image():
    """Makes the image of the current recipe; removes images of older recipes. A disk made
    before a first boot that failed is booted again rather than made anew."""
    image, marker = paths()
    disk_made = marker.with_suffix(".disk")
    started = time.monotonic()
    if not disk_made.exists():
        make_disk(image)
        disk_made.write_text(f"{time.monotonic() - started:.0f}\n")
    booting = time.monotonic()
    make_wine_template(image)
    disk_seconds, boot_seconds = int(disk_made.read_text()), time.monotonic() - booting
    used = image.disk.stat().st_blocks * 512
    marker.write_text(f"made in {disk_seconds + boot_seconds:.0f} s (the root and its disk "
                      f"{disk_seconds} s, the first boot {boot_seconds:.0f} s), "
                      f"{used / 2**20:.0f} MiB used of {IMAGE_SIZE}\n")
    for older in CACHE.glob("x86-guest-*"):
        if older.stem != image.disk.stem:
            older.unlink()
    return image


def image_made_if_needed():
    """The image, made first when the cache has none of the current recipe."""
    CACHE.mkdir(parents=True, exist_ok=True)
    with open(CACHE / "x86-guest.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another run may be making it
        return cached_image() or make_image()


if __name__ == "__main__":
    reason = cannot_make_reason()
    if reason and cached_image() is None:
        print(f"the x86 guest's image is not made: {reason}")
        sys.exit(77)
    made = image_made_if_needed()
    print(made.disk)
    print(paths()[1].read_text(), end="")
