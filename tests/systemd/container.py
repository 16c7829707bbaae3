"""A Debian root booted under its own systemd, for the package's tests under the real service
manager. The root is made once with debootstrap, from the Debian registry that this machine's apt
uses, and kept in a cache folder outside the checkout; each run boots a copy of it with
systemd-nspawn on this machine's network and drives it with nsenter."""
import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

CACHE = Path(os.environ.get("ALVORIN_TEST_CACHE", "/var/cache/alvorin-test"))
SUITE = "bookworm"
# systemd as the first process, its bus, and what the package depends on or recommends.
PACKAGES = "systemd,systemd-sysv,dbus,logrotate,procps"
# A root is made for one list of packages: a changed list makes a new one beside the old.
ROOT_NAME = f"{SUITE}-root-{hashlib.sha256(PACKAGES.encode()).hexdigest()[:12]}"
BUILD_SECONDS = 1500
BOOT_SECONDS = 120
# A run's copy of the root left behind by a run that was killed is removed after this long.
STALE_COPY_SECONDS = 3600


def cannot_run_reason():
    """Why this machine cannot boot a container, or None when it can try."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    for command in ("debootstrap", "systemd-nspawn", "nsenter"):
        if shutil.which(command) is None:
            return f"{command} is not installed (scripts/install-deps.sh installs it)"
    return None


class CannotBoot(Exception):
    """The machine refused to boot the container (no namespaces, no cgroups, ...)."""


def debian_mirror():
    """The registry that apt on this machine fetches the suite from, read from its sources."""
    sources = Path("/etc/apt/sources.list.d")
    for path in sorted(sources.glob("*.sources")):
        for stanza in path.read_text().split("\n\n"):
            fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", stanza, re.M))
            if SUITE in fields.get("Suites", "").split() and "URIs" in fields:
                return fields["URIs"].split()[0]
    for path in [Path("/etc/apt/sources.list"), *sorted(sources.glob("*.list"))]:
        if not path.exists():
            continue
        for line in path.read_text().splitlines():
            found = re.match(rf"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+{SUITE}\s", line)
            if found:
                return found.group(1)
    raise AssertionError(f"apt on this machine has no source for {SUITE}")


def remove_stale_copies():
    for left in CACHE.glob("run-*"):
        if time.time() - left.stat().st_mtime > STALE_COPY_SECONDS:
            shutil.rmtree(left, ignore_errors=True) if left.is_dir() else left.unlink()


def cached_root():
    """The Debian root, made first when the cache has none or only a half-made one. A marker
    beside it says it was made whole."""
    CACHE.mkdir(parents=True, exist_ok=True)
    root = CACHE / ROOT_NAME
    marker = CACHE / f"{ROOT_NAME}.complete"
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another run may be making it
        remove_stale_copies()
        if marker.exists() and root.is_dir():
            return root
        partial = CACHE / f"{ROOT_NAME}.partial"
        for half_made in (root, partial):
            shutil.rmtree(half_made, ignore_errors=True)
        started = time.monotonic()
        result = subprocess.run(
            ["debootstrap", "--variant=minbase", f"--include={PACKAGES}", SUITE, str(partial),
             debian_mirror()], capture_output=True, text=True, timeout=BUILD_SECONDS)
        assert result.returncode == 0, "debootstrap failed:\n" + (result.stdout +
                                                                  result.stderr)[-3000:]
        partial.rename(root)
        marker.write_text(f"made by debootstrap in {time.monotonic() - started:.0f} s\n")
        return root


def end_with_parent():
    """In nspawn's process: a test runner that dies takes the container down with it."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)


class Container:
    """A copy of the root booted with systemd-nspawn; share is visible inside as /mnt/host."""

    def __init__(self, root, share):
        self.copy = Path(tempfile.mkdtemp(prefix="run-", dir=CACHE))
        self.log_path = self.copy.with_suffix(".log")
        self.process = None
        self.leader = None
        try:
            subprocess.run(["cp", "-a", "--reflink=auto", f"{root}/.", str(self.copy)],
                           check=True, timeout=300)
            self._boot(share)
        except BaseException:
            self.close()
            raise

    def _boot(self, share):
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                ["systemd-nspawn", "-D", str(self.copy), "-b", "--register=no", "--keep-unit",
                 "--console=passive", "-M", "alvorin-test", f"--bind-ro={share}:/mnt/host"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=end_with_parent)
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise CannotBoot("systemd-nspawn could not boot the container: " +
                                 self.log_path.read_text()[-1500:])
            self.leader = self.leader or self._first_child()
            if self.leader and self._booted():
                return
            time.sleep(0.5)
        raise AssertionError("the container did not boot:\n" + self.log_path.read_text()[-3000:])

    def _first_child(self):
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            pids = children.read_text().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None

    def _booted(self):
        state = self.run("systemctl", "is-system-running", check=False, timeout=30).stdout
        return state.strip() in ("running", "degraded")

    def run(self, *command, check=True, timeout=60, input=None):
        """Runs a command inside the container, as its root."""
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *command],
                                capture_output=True, text=True, timeout=timeout, input=input)
        if check:
            assert result.returncode == 0, f"{command}: {result.stdout}{result.stderr}"
        return result

    def close(self):
        """Shuts the container down (killed when it does not stop in time) and removes the copy."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # nspawn asks the container's systemd to halt
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        shutil.rmtree(self.copy, ignore_errors=True)
        self.log_path.unlink(missing_ok=True)
