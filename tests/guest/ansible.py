"""Form "ansible": the shipped role, run against the guest by the
release's own Ansible on the host, over ssh (boot.py's PLAY), with the
signed apt repository, in one boot. First on a distribution it does not
know: it must fail, saying so, before it changes anything. Then the older
version pinned, with a cap: installed and started; again, and again in
check mode, with nothing changed; a removal in check mode, with nothing removed; the version raised, upgraded
(what runs restarts on it); removed, with nothing left."""
import contextlib
import glob
import json
import os
import re
import shutil
import time

import units
from apt import installed, mirrors_aside, publish
from proc import left, listing, outside_books, phase, sh

WORK = "/root/ansible"
OS_RELEASE = "/usr/lib/os-release"
PLAY, PLAYED = "/mnt/play-request", "/mnt/play-reply"
KEYS = "/root/.ssh/authorized_keys"
# What a login over ssh leaves: the message of the day, made afresh at
# each (pam_motd).
MOTD = "/run/motd.dynamic"
RECAP = re.compile(r"^guest\s*:\s*ok=(\d+)\s+changed=(\d+)\s+"
                   r"unreachable=(\d+)\s+failed=(\d+)", re.M)
CAP = "100%"
SOURCE_FILES = ("/etc/apt/sources.list.d/idlespin.sources",
                "/etc/apt/keyrings/idlespin.gpg")


def play(name, r, variables, *flags):
    """ansible-playbook with the shipped playbook, as a user runs it from
    another machine, the role's variables given: its exit status, its
    recap's counts, what it said last, its time."""
    n = len(glob.glob(PLAY + ".*"))
    request = f"{PLAY}.{n}"
    hidden = os.path.join(os.path.dirname(request), "." + os.path.basename(request))
    with open(hidden, "w") as f:
        json.dump({"variables": variables, "flags": flags}, f)
    os.rename(hidden, request)
    t = time.monotonic()
    reply = f"{PLAYED}.{n}"
    while not os.path.exists(reply):
        if time.monotonic() - t > 660:
            raise RuntimeError(f"ansible: no answer to {request}")
        time.sleep(0.5)
    with open(reply) as f:
        got = json.load(f)
    # Ansible's name for its check of meta/argument_specs.yml, shortened.
    out = re.sub(r"against arg \w+ '", "against '", got["output"])
    recap = RECAP.search(out)
    r["version"] = got.get("version")
    r[name] = {"rc": got["rc"], "seconds": round(time.monotonic() - t, 1),
               "flags": list(flags), "output": out[-6000:],
               **(dict(zip(("ok", "changed", "unreachable", "failed"),
                           map(int, recap.groups()))) if recap else {})}
    return r[name]


@contextlib.contextmanager
def reachable():
    """The guest as the host's Ansible reaches it: its NIC up at the address
    qemu's user network forwards to, sshd started for the host's throwaway
    key; all of it taken back after."""
    nic = next(n for n in sorted(os.listdir("/sys/class/net")) if n != "lo")
    sh("ip", "addr", "add", "10.0.2.15/24", "dev", nic)
    sh("ip", "link", "set", nic, "up")
    made = not os.path.exists(os.path.dirname(KEYS))
    os.makedirs(os.path.dirname(KEYS), mode=0o700, exist_ok=True)
    shutil.copy("/mnt/controller.pub", KEYS)
    motd = os.path.exists(MOTD)
    sh("systemctl", "start", "ssh")
    try:
        yield
    finally:
        sh("systemctl", "stop", "ssh", check=False)
        os.remove(KEYS)
        if not motd and os.path.exists(MOTD):
            os.remove(MOTD)
        if made:
            shutil.rmtree(os.path.dirname(KEYS))
        sh("ip", "link", "set", nic, "down", check=False)
        sh("ip", "addr", "flush", "dev", nic, check=False)


def source():
    return [p for p in SOURCE_FILES if os.path.exists(p)]


def ansible(boot, plan, r, row):
    # With a cap: the role's drop-in, applied, and taken away at removal.
    pinned = {"idlespin_url": plan["url"], "idlespin_version": plan["version"],
              "idlespin_key_fingerprint": plan["fingerprint"],
              "idlespin_cpu_quota": CAP}
    absent = {**pinned, "idlespin_state": "absent"}
    # Ansible's own folder in the guest (ANSIBLE_REMOTE_TMP), as it makes it.
    os.makedirs(os.path.join(WORK, "tmp"), mode=0o700)
    with reachable():
        before = listing()
        runs(plan, r, row, pinned, absent)
        r["left"] = left(before, lambda p: p != MOTD and outside_books(p))
    shutil.rmtree(WORK)


def runs(plan, r, row, pinned, absent):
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
        r["cap"] = sh("systemctl", "show", "-P", "CPUQuotaPerSecUSec",
                      "idlespin.slice").stdout.strip()
        play("again", r, pinned)
        play("again_check", r, pinned, "--check")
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
