"""The emulated x86 guest itself: a job disk made from a folder, a boot of Debian's kernel under
qemu-system-x86_64 (TCG, no network card) until the guest powers off or its limit ends it, and the
results read back from the job disk. The image (tests/guest/image.py) and the test run
(tests/guest/run_guest.py) both run their jobs through it.

A job is a list of steps (name, limit in seconds, command words); the guest's first process runs
them with tests/guest/run_steps.py, which leaves each one's exit, time and output in the job
disk's out/ folder."""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from container import end_with_parent

HERE = Path(__file__).resolve().parent
INIT_IN_GUEST = "/sbin/alvorin-guest-init"
BOOT_SECONDS = 120
# Build output that no step runs: objects, libraries, CMake's and Ninja's own files.
NOT_CARRIED = shutil.ignore_patterns("CMakeFiles", "*.obj", "*.o", "*.a", "*.ninja", ".ninja_*",
                                     "Testing", "wine-prefix", "guest", "guest-results",
                                     "__pycache__")


def stage_job(stage, steps, carried, most_seconds):
    """The job disk's tree: the runner, its steps and limit, the carried files at their paths (a
    folder without its build output); returns the job's limit: the steps' limits added up, or
    most_seconds when that is less."""
    files = stage / "files"
    files.mkdir(parents=True)
    for path in carried:
        target = files / str(path).lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if path.is_dir():
            shutil.copytree(path, target, symlinks=True, ignore=NOT_CARRIED)
        else:
            shutil.copy2(path, target)
    (stage / "links.txt").write_text("".join(f"{path}\n" for path in carried))
    (stage / "steps.tsv").write_text("".join("\t".join([name, str(limit), *command]) + "\n"
                                             for name, limit, command in steps))
    shutil.copy2(HERE / "run_steps.py", stage / "run")
    (stage / "run").chmod(0o755)
    limit = min(sum(limit for _, limit, _ in steps) + 30, most_seconds)
    (stage / "limit").write_text(f"{limit:.0f}\n")
    (stage / "out").mkdir()
    return limit


def make_job_disk(stage, disk):
    used = int(subprocess.run(["du", "-sm", str(stage)], capture_output=True, text=True,
                              check=True).stdout.split()[0])
    # Room for the results and what the tests write beside themselves.
    size = used + used // 5 + 256
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "alvorin-job", "-d", str(stage), str(disk),
                    f"{size}M"], check=True, capture_output=True, timeout=300)


def qemu_command(image, root, root_format, job_disk, console, limit):
    return ["timeout", "-k", "10", str(int(limit)),
            "qemu-system-x86_64", "-accel", "tcg,thread=multi", "-smp", "2", "-m", "4096",
            "-display", "none", "-monitor", "none", "-serial", f"file:{console}", "-no-reboot",
            "-kernel", str(image.kernel), "-initrd", str(image.initrd),
            "-append", f"root=/dev/vda rw console=ttyS0 panic=-1 init={INIT_IN_GUEST}",
            "-drive", f"file={root},format={root_format},if=virtio",
            "-drive", f"file={job_disk},format=raw,if=virtio",
            "-nic", "none"]


def boot(image, root, root_format, folder, job_limit):
    """Boots the guest from root with folder's job.raw; returns (seconds, ended at its limit).
    qemu never outlives its limit, nor the process that started it."""
    limit = job_limit + BOOT_SECONDS
    started = time.monotonic()
    # timeout and qemu in a group of their own, ended together; timeout hands the SIGTERM that
    # the end of this process sends it on to qemu.
    with open(folder / "qemu.log", "wb") as errors:
        qemu = subprocess.Popen(qemu_command(image, root, root_format, folder / "job.raw",
                                             folder / "console.log", limit),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=errors, start_new_session=True, preexec_fn=end_with_parent)
    try:
        code = qemu.wait(timeout=limit + 30)
    finally:
        if qemu.poll() is None:  # this process is being ended, or timeout did not end qemu
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
            code = 124
    return time.monotonic() - started, code == 124


def read_results(folder, results):
    """The job disk's out/ folder, moved into results; a disk whose guest was ended is mended
    first."""
    disk = folder / "job.raw"
    subprocess.run(["e2fsck", "-fy", str(disk)], capture_output=True, timeout=300)
    subprocess.run(["debugfs", "-R", f"rdump /out {folder}", str(disk)], capture_output=True,
                   check=True, timeout=300)
    results.mkdir(parents=True, exist_ok=True)
    for item in (folder / "out").iterdir():
        shutil.move(str(item), results / item.name)


def run_job(image, root, root_format, folder, steps, carried=(), most_seconds=float("inf")):
    """Runs steps in a guest booted from root, with folder as its scratch space; the results
    land in folder/results. Returns (seconds, ended at its limit, the guest's console)."""
    job_limit = stage_job(folder / "job", steps, carried, most_seconds)
    make_job_disk(folder / "job", folder / "job.raw")
    shutil.rmtree(folder / "job")
    seconds, at_limit = boot(image, root, root_format, folder, job_limit)
    read_results(folder, folder / "results")
    # What qemu itself said (it may have failed, not the guest) ends the console.
    console = "".join((folder / name).read_text(errors="replace")
                      for name in ("console.log", "qemu.log"))
    return seconds, at_limit, console
