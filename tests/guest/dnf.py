"""Form "dnf": idlespin from its signed dnf repository, by its README's
lines, with Debian's dnf, in one boot. First each repository dnf must
refuse: nothing may be installed. Then the publisher's: the key imported,
installed (nothing starts), upgraded once a newer version is published
beside the older (what runs restarts on it), and removed with its
repository, with nothing left."""
import os
import re
import select
import subprocess
import time

import units
from apt import publish, refused_then_started
from proc import left, listing, outside_books, phase, sh, step

REPO = "/etc/yum.repos.d/idlespin.repo"
LINES = "/root/dnf-lines.sh"


def installed():
    """rpm's name-version of idlespin, or None if it knows none."""
    run = sh("rpm", "-q", "--qf", "%{VERSION}", "idlespin", check=False)
    return run.stdout.strip() if run.returncode == 0 else None


def keys():
    run = sh("rpm", "-q", "gpg-pubkey", check=False)
    return run.stdout.split() if run.returncode == 0 else []


def at_a_terminal(argv, seconds=600):
    """ARGV run at a terminal, answering yes to each [y/N] it asks, as a
    user would: dnf refuses to import a key without one. Its exit status
    and what it wrote."""
    master, slave = os.openpty()
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                         cwd="/mnt", env={**os.environ, "LC_ALL": "C"},
                         start_new_session=True)
    os.close(slave)
    out, asked, end = b"", 0, time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if select.select([master], [], [], 1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the terminal's other side is closed
                    break
                if not chunk:
                    break
                out += chunk
                if (out.rstrip().endswith(b"[y/N]:") and
                        out.count(b"[y/N]:") > asked):
                    asked += 1
                    os.write(master, b"y\n")
            elif p.poll() is not None:
                break
        else:
            p.kill()
    finally:
        os.close(master)
    return p.wait(), out.decode(errors="replace")


def lines(plan, name):
    """The README's lines NAME, URL filled in, at a terminal. What dnf said
    of keys, signatures and errors is kept whole; the rest, its end."""
    with open(LINES, "w") as f:
        f.write(plan["lines"][name].replace("URL", plan["url"]))
    rc, out = at_a_terminal(["sh", "-eux", LINES])
    os.remove(LINES)
    out = out.replace("\r", "\n")
    return {"rc": rc, "output": out[-2000:],
            "said": [l.strip() for l in out.splitlines() if re.search(
                r"GPG|Fingerprint|[Ee]rror|FAILED|not signed|scriptlet", l)]}


def forget():
    """The repository's file, dnf's cache of it and any key it imported
    gone: each case from nothing."""
    if os.path.exists(REPO):
        os.remove(REPO)
    sh("dnf", "clean", "all", check=False)
    for k in keys():
        sh("rpm", "-e", k, check=False)


def tried(plan, case):
    publish(plan, case["repo"])
    got = {"install": lines(plan, "install"), "installed": installed()}
    if got["installed"]:
        got["erased"] = sh("rpm", "-e", "idlespin", check=False).returncode
    forget()
    return got


def dnf(boot, plan, r, row):
    def life(name):
        r[name] = lines(plan, name)
        if r[name]["rc"]:
            raise RuntimeError(f"the README's {name} lines: exit "
                               f"{r[name]['rc']}: {r[name]['output']}")
    # What a RHEL system has: the folder for repositories, and a shell in
    # rpm's database.
    os.makedirs(os.path.dirname(REPO), exist_ok=True)
    before = listing()
    step(r, "shell", "rpm", "-i", plan["shell"])
    r["dnf"] = sh("dnf", "--version").stdout.splitlines()[0]
    served = refused_then_started("dnf", plan, r, row, tried,
                                  lambda: life("install"), installed)
    r["keys"] = keys()
    with phase("dnf: life cycle"):
        # As repo/README.md says: at once, not once the cache expires.
        step(r, "upgrade", "dnf", "-y", "upgrade", "--refresh")
        r["upgraded"] = installed()
        r["after_upgrade"] = units.running()
        row.at("remove")
        life("remove")
        r["removed"] = units.gone()
        r["installed_after"] = installed()
    os.remove(served)
    forget()
    step(r, "unshell", "rpm", "-e", "debian-shell")
    r["left"] = left(before, outside_books)
