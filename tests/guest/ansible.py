"""Form "ansible": the shipped role, run by the release's own Ansible on
the guest itself, against the signed apt repository, in one boot. First
on a distribution it does not know: it must fail, saying so, before it
changes anything. Then the older version pinned: installed and started;
again, with nothing changed; a removal in check mode, with nothing
removed; the version raised, upgraded (what runs restarts on it); removed,
with nothing left."""
import json
import os
import re
import shutil
import subprocess
import time

import units
from apt import installed, mirrors_aside, publish
from proc import left, listing, outside_books, phase, sh

PLAYBOOK = "/mnt/ansible/site.yml"
WORK = "/root/ansible"
OS_RELEASE = "/usr/lib/os-release"
RECAP = re.compile(r"^localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+"
                   r"unreachable=(\d+)\s+failed=(\d+)", re.M)
SOURCE_FILES = ("/etc/apt/sources.list.d/idlespin.sources",
                "/etc/apt/keyrings/idlespin.gpg")


def play(name, r, variables, *flags):
    """ansible-playbook with the shipped playbook as a user runs it on the
    machine itself, the role's variables given: its exit status, its
    recap's counts, what it said last, its time."""
    extra = os.path.join(WORK, f"{name}.json")
    with open(extra, "w") as f:
        json.dump(variables, f)
    env = {**os.environ, "ANSIBLE_HOME": os.path.join(WORK, "home"),
           "ANSIBLE_LOCAL_TEMP": os.path.join(WORK, "tmp"),
           "ANSIBLE_NOCOLOR": "1", "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
           "LC_ALL": "C.UTF-8"}
    t = time.monotonic()
    run = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local",
                          "-e", f"@{extra}", *flags, PLAYBOOK], env=env,
                         capture_output=True, text=True, timeout=600)
    out = run.stdout + run.stderr
    recap = RECAP.search(out)
    r[name] = {"rc": run.returncode, "seconds": round(time.monotonic() - t, 1),
               "flags": list(flags), "output": out[-6000:],
               **(dict(zip(("ok", "changed", "unreachable", "failed"),
                           map(int, recap.groups()))) if recap else {})}
    return r[name]


def source():
    return [p for p in SOURCE_FILES if os.path.exists(p)]


def ansible(boot, plan, r, row):
    pinned = {"idlespin_url": plan["url"], "idlespin_version": plan["version"]}
    absent = {**pinned, "idlespin_state": "absent"}
    r["version"] = sh("ansible", "--version").stdout.split("\n")[0]
    before = listing()
    os.makedirs(WORK)
    with mirrors_aside(), phase("ansible: runs"):
        served = publish(plan, plan["older"])
        # Another distribution, as the facts see it: the release file
        # replaced for this one run.
        row.at("unknown distribution")
        fake = os.path.join(WORK, "os-release")
        with open(fake, "w") as f:
            f.write('NAME="Plan 9"\nID=plan9\nVERSION_ID=4\n')
        sh("mount", "--bind", fake, OS_RELEASE)
        try:
            play("unknown", r, pinned)
        finally:
            sh("umount", OS_RELEASE)
        r["unknown"]["installed"] = installed()
        r["unknown"]["source"] = source()
        row.at("install")
        play("install", r, pinned)
        r["installed"] = installed()
        r["enabled"] = sh("systemctl", "is-enabled", "idlespin.target",
                          check=False).stdout.strip()
        r["started"] = units.all_idle()
        r["before_upgrade"] = units.running()
        play("again", r, pinned)
        row.at("check")
        play("check", r, absent, "--check", "--diff")
        r["check"]["installed"] = installed()
        r["check"]["source"] = source()
        r["check"]["running"] = units.running()
        row.at("upgrade")
        publish(plan, plan["both"])
        play("upgrade", r, {**pinned, "idlespin_version": plan["newer"]})
        r["upgraded"] = installed()
        r["after_upgrade"] = units.running()
        row.at("remove")
        play("remove", r, absent)
        r["removed"] = units.gone()
        r["installed_after"] = installed()
        r["source_after"] = source()
        os.remove(served)
    shutil.rmtree(WORK)
    r["left"] = left(before, outside_books)
