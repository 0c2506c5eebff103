"""What every form shares inside the guest: commands timed by name, the
system read through /proc, waiting for it to settle, and listings of the
files a form may leave behind."""
import glob
import json
import os
import re
import subprocess
import time

NCPU = os.cpu_count()
CG = "/sys/fs/cgroup"
# The legacy hierarchy (or OpenRC's hybrid mode): one tree per controller.
V1 = not os.path.exists(f"{CG}/cgroup.controllers")
SPIN = "/usr/bin/idlespin"
SCHED_IDLE = 5
LOOP = "while :; do :; done"

# Where the guest's time goes: seconds and calls by command, and by phase.
SPENT = {"commands": {}, "phases": {}}


def spent(kind, name, seconds):
    n, t = SPENT[kind].get(name, (0, 0.0))
    SPENT[kind][name] = (n + 1, round(t + seconds, 2))


class phase:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.t = time.monotonic()

    def __exit__(self, *_):
        spent("phases", self.name, time.monotonic() - self.t)


def sh(*argv, check=True, timeout=300):
    t = time.monotonic()
    try:
        run = subprocess.run(argv, capture_output=True, text=True,
                             timeout=timeout)
        if check and run.returncode:
            raise RuntimeError(f"{' '.join(argv)}: exit {run.returncode}: "
                               f"{(run.stdout + run.stderr)[-1500:]}")
        return run
    finally:
        name = " ".join(argv[:2] if argv[0] == "systemctl" else argv[:1])
        spent("commands", name, time.monotonic() - t)


def step(r, name, *argv):
    """A command whose outcome is part of the result, and must succeed."""
    run = sh(*argv, check=False)
    r[name] = {"rc": run.returncode, "output": (run.stdout + run.stderr)[-2000:]}
    if run.returncode:
        raise RuntimeError(f"{' '.join(argv)}: exit {run.returncode}: "
                           f"{r[name]['output']}")


def readme_lines(text, seconds=300, env=None):
    """A README's lines, run as written in the share, where the files they
    name are."""
    run = subprocess.run(["sh", "-eux"], input=text, cwd="/mnt", env=env,
                         capture_output=True, text=True, timeout=seconds)
    return {"rc": run.returncode, "output": (run.stdout + run.stderr)[-2000:]}


def readme_step(r, name, text, seconds=300, env=None):
    """README lines whose outcome is part of the result, and must succeed."""
    r[name] = readme_lines(text, seconds, env)
    if r[name]["rc"]:
        raise RuntimeError(f"the README's {name} lines: exit "
                           f"{r[name]['rc']}: {r[name]['output']}")


def read(path):
    with open(path) as f:
        return f.read().strip()


def stat_fields(pid):
    return read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()


def status_of(pid):
    return dict(line.split(":", 1) for line in
                read(f"/proc/{pid}/status").splitlines() if ":" in line)


def say(text):
    """A line on the console, for whoever reads it after a guest that hung."""
    with open("/dev/console", "w") as f:
        f.write(f"guest: {text}\n")


def until(get, done, seconds, every=0.5):
    """GET's value once DONE holds of it, or as it is after SECONDS."""
    end = time.monotonic() + seconds
    while True:
        got = get()
        if done(got) or time.monotonic() > end:
            return got
        time.sleep(every)


def alive(pid):
    """Whether the process runs: not gone, and not ended and waiting for its
    parent to reap it."""
    try:
        return stat_fields(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def kill(pid, sig):
    """Signal one process; never 0, 1 or this process's own group, which
    a MainPID of 0 would make of kill."""
    if pid <= 1 or pid in (os.getpid(), os.getpgrp()):
        return False
    os.kill(pid, sig)
    return True


def spinning():
    """The idlespin processes on the system, by pid."""
    pids = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if read(f"{d}/comm") == "idlespin" and alive(int(os.path.basename(d))):
                pids.append(int(os.path.basename(d)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sorted(pids)


def idle_in(cgroup):
    """The idlespin processes at SCHED_IDLE in a cgroup that matches the
    pattern, and the others, by pid."""
    good, other = [], []
    for pid in spinning():
        try:
            ok = (int(stat_fields(pid)[38]) == SCHED_IDLE and
                  re.search(cgroup, read(f"/proc/{pid}/cgroup"), re.M))
        except (FileNotFoundError, ProcessLookupError):
            continue
        (good if ok else other).append(pid)
    return good, other


def no_jobs(seconds=60):
    """Once udev has run its rules, and systemd, if it runs, has no job left."""
    sh("udevadm", "settle")
    if not os.path.isdir("/run/systemd/system"):
        return
    end = time.monotonic() + seconds
    while sh("systemctl", "list-jobs", "--no-legend").stdout.strip():
        if time.monotonic() > end:
            break
        time.sleep(0.2)


def procs_dir(cgroup):
    """A cgroup's folder: a path below systemd's hierarchy's root, or the
    folder itself."""
    if cgroup.startswith(CG + "/"):
        return cgroup
    return f"{CG}/systemd{cgroup}" if V1 else CG + cgroup


# --- What a form leaves behind.

# What a package may touch, and so what is compared before and after.
LISTED = ("/etc", "/usr", "/var/lib", "/run")
# The package managers' own books, not the package's files: dpkg's journal
# of what it did; the rpm database, which Debian's rpm makes on first use;
# apt's, made by its first update and install where the image was made
# without it (its indexes of idlespin's repository are named for it, and
# count); dnf's history, and the sockets of the gpg agents its key checks
# start (in root's runtime folder, which the agents make); systemd's
# runtime state, which comes and goes with every unit, and udev's, still
# settling from the boot.
BOOKS = ("/var/lib/dpkg/", "/var/lib/rpm/", "/var/lib/apt/", "/var/lib/dnf/",
         "/run/user/", "/run/systemd/", "/run/udev/")


def listing():
    """Every file, folder and link under LISTED, links with their targets."""
    seen = set()
    for top in LISTED:
        for d, dirs, files in os.walk(top):
            for n in dirs + files:
                p = os.path.join(d, n)
                if os.path.islink(p):
                    seen.add(f"{p} -> {os.readlink(p)}")
                else:
                    seen.add(p)
    return seen


def settled(seconds=30):
    """The listing once nothing named for idlespin is in it, or as it is
    after SECONDS: systemd lets go of a dynamic user's name a moment after
    the last unit that used it is gone."""
    return until(listing, lambda seen: not any("idlespin" in p for p in seen),
                 seconds)


def keep_listing(path):
    """The listing now, kept across the boots of a run."""
    with open(path, "w") as f:
        json.dump(sorted(listing()), f)


def left(before, counts, wait=True):
    """What differs from BEFORE (a set, or the file keep_listing wrote)
    among the paths COUNTS takes."""
    if isinstance(before, str):
        with open(before) as f:
            before = set(json.load(f))
    after = settled() if wait else listing()
    return {"added": sorted(p for p in after - before if counts(p)),
            "removed": sorted(p for p in before - after if counts(p))}


def outside_books(p):
    """A package's own: anything named for it, and anything else outside
    BOOKS."""
    return "idlespin" in p or not p.startswith(BOOKS)


def in_usr_etc(p):
    """Across reboots /run, /var/lib and an engine's storage move by
    themselves: what of idlespin's, or in /usr and /etc."""
    return "idlespin" in p or p.startswith(("/usr/", "/etc/"))
