"""Form "dnf": idlespin from its signed dnf repository, by its README's
lines, unattended, with Debian's dnf, in one boot. First each repository
dnf must refuse: nothing may be installed. Then the publisher's: the key
checked by its fingerprint and imported, installed (nothing starts),
upgraded once a newer version is published beside the older (what runs
restarts on it), and removed with its repository and key, with nothing
left."""
import os
import re
import subprocess

import units
from apt import publish, refused_then_started
from proc import left, listing, outside_books, phase, sh, step

REPO = "/etc/yum.repos.d/idlespin.repo"
KEY = "/etc/pki/rpm-gpg/RPM-GPG-KEY-idlespin"
LINES = "/root/dnf-lines.sh"


def installed():
    """rpm's name-version of idlespin, or None if it knows none."""
    run = sh("rpm", "-q", "--qf", "%{VERSION}", "idlespin", check=False)
    return run.stdout.strip() if run.returncode == 0 else None


def keys():
    run = sh("rpm", "-q", "gpg-pubkey", check=False)
    return run.stdout.split() if run.returncode == 0 else []


def lines(plan, name):
    """The README's lines NAME, as plan gives them, with no terminal and
    nothing to answer: they must run unattended, and a question makes dnf
    give up. What dnf and gpg said of keys, signatures and errors is kept
    whole; the rest, its end."""
    with open(LINES, "w") as f:
        f.write(plan["lines"][name])
    run = subprocess.run(["sh", "-eux", LINES], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         cwd="/mnt", env={**os.environ, "LC_ALL": "C"},
                         text=True, errors="replace", timeout=600)
    os.remove(LINES)
    out = run.stdout.replace("\r", "\n")
    return {"rc": run.returncode, "output": out[-2000:],
            "said": [l.strip() for l in out.splitlines() if re.search(
                r"GPG|Fingerprint|[0-9A-F]{4}( +[0-9A-F]{4}){9}|[Ee]rror|FAILED|"
                r"not signed|not the publisher's|scriptlet", l)]}


def forget():
    """The repository's file, its key, dnf's cache of it and any key rpm
    holds gone: each case from nothing."""
    for path in (REPO, KEY):
        if os.path.exists(path):
            os.remove(path)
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
    # What a RHEL system has: the folders for repositories and their keys,
    # and a shell in rpm's database.
    for path in (REPO, KEY):
        os.makedirs(os.path.dirname(path), exist_ok=True)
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
