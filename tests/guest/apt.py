"""Form "apt": idlespin from its signed apt repository, by its README's
lines, in one boot. First each bad repository, with the key the user
would hold: where apt must refuse it, nothing may be installed or kept.
Then the publisher's: added and installed (nothing starts), upgraded once
a newer version is published beside the older (what runs restarts on
it), taken back by =VERSION, held through an upgrade, and removed with
its repository, with nothing left."""
import contextlib
import os
import shutil

import units
from proc import left, listing, outside_books, phase, readme_step, sh, step

KEY = "/etc/apt/keyrings/idlespin.gpg"
SOURCES = "/etc/apt/sources.list.d/idlespin.sources"
LISTS = "/var/lib/apt/lists"
# The user's yes to apt's questions; outside what the listings compare.
YES = "/root/apt-yes.conf"
# The image's Debian mirror, which the guest cannot reach, set aside: apt
# leaves the indexes of a source taken away in place when another fails.
MIRRORS = ("/etc/apt/sources.list", "/etc/apt/sources.list.d/debian.sources")
ASIDE = "/root/mirrors"


@contextlib.contextmanager
def mirrors_aside():
    """The image's mirrors out of apt's sources while the block runs."""
    os.makedirs(ASIDE)
    for path in MIRRORS:
        if os.path.exists(path):
            os.rename(path, os.path.join(ASIDE, os.path.basename(path)))
    try:
        yield
    finally:
        for path in MIRRORS:
            if os.path.exists(os.path.join(ASIDE, os.path.basename(path))):
                os.rename(os.path.join(ASIDE, os.path.basename(path)), path)
        os.rmdir(ASIDE)


def publish(plan, folder):
    """Serve FOLDER at the plan's URL from now on: a link there, replaced
    at once."""
    served = plan["url"].removeprefix("file://")
    new = served + ".new"
    if os.path.lexists(new):
        os.remove(new)
    os.symlink(folder, new)
    os.replace(new, served)
    return served


def installed():
    """dpkg's status and version of idlespin, or None if it knows none."""
    run = sh("dpkg-query", "-W", "-f", "${Status} ${Version}", "idlespin",
             check=False)
    return run.stdout.strip() if run.returncode == 0 else None


def apt_get(*args):
    run = sh("apt-get", "-o", "Dpkg::Use-Pty=0", *args, check=False)
    return {"rc": run.returncode, "output": (run.stdout + run.stderr)[-2000:]}


def indexes():
    """The indexes apt keeps of the repository."""
    return sorted(f for f in os.listdir(LISTS) if "idlespin" in f)


def tried(plan, case):
    """apt given a bad repository, and the key the user holds: what update
    and install said, and what was installed and kept; then whatever it
    took, purged."""
    shutil.copy(case["key"], KEY)
    shutil.copy(os.path.join(case["repo"], "apt", "idlespin.sources"), SOURCES)
    publish(plan, case["repo"])
    got = {"update": apt_get("update"),
           "install": apt_get("install", "-y", "idlespin"),
           "installed": installed(), "indexes": indexes()}
    if got["installed"]:
        got["purged"] = apt_get("purge", "-y", "idlespin")["rc"]
    os.remove(KEY)
    os.remove(SOURCES)
    # apt forgets what it had of a source that is gone: each case from
    # nothing.
    got["forgotten"] = apt_get("update")["rc"]
    return got


def refused_then_started(kind, plan, r, row, tried, install, installed):
    """What the apt and dnf forms do first: each bad repository TRIED;
    then the publisher's older one served, INSTALL run (nothing may
    start), and the target started. Then the newer published beside the
    older: where it is served, to upgrade from."""
    with phase(f"{kind}: bad repositories"):
        row.at("bad repositories")
        r["tried"] = {c["name"]: tried(plan, c) for c in plan["tries"]}
    row.save()
    with phase(f"{kind}: life cycle"):
        row.at("install")
        publish(plan, plan["older"])
        install()
        r["installed"] = installed()
        r["fresh"] = units.fresh()
        step(r, "start", "systemctl", "start", "idlespin.target")
        r["before_upgrade"] = units.running()
        row.at("upgrade")
        return publish(plan, plan["both"])


def apt(boot, plan, r, row):
    def lines(name):
        readme_step(r, name, plan["lines"][name], env={**os.environ, "APT_CONFIG": YES})
    with open(YES, "w") as f:
        f.write('APT::Get::Assume-Yes "true";\n')
    before = listing()
    with mirrors_aside():
        os.makedirs(os.path.dirname(KEY), exist_ok=True)
        served = refused_then_started("apt", plan, r, row, tried,
                                      lambda: lines("install"), installed)
        with phase("apt: life cycle"):
            step(r, "update", "apt-get", "update")
            step(r, "upgrade", "apt-get", "-y", "upgrade")
            r["upgraded"] = installed()
            r["after_upgrade"] = units.running()
            row.at("pin")
            step(r, "pin", "apt-get", "-y", "--allow-downgrades", "install",
                 f"idlespin={plan['version']}")
            r["pinned"] = installed()
            r["after_pin"] = units.running()
            step(r, "hold", "apt-mark", "hold", "idlespin")
            step(r, "upgrade_held", "apt-get", "-y", "upgrade")
            r["held"] = installed()
            step(r, "unhold", "apt-mark", "unhold", "idlespin")
            row.at("remove")
            lines("remove")
            r["removed"] = units.gone()
            r["installed_after"] = installed()
            r["indexes_after"] = indexes()
        os.remove(served)
        os.remove(YES)
    r["left"] = left(before, outside_books)
