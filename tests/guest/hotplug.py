"""CPUs that come and go: while the service is active, one instance per
online CPU; while it is not, none. vCPUs are added by the host (boot.py)
on request, and CPUs switched off and on here. Form "hotplug", the .deb's
units under systemd, over two boots; openrc.py runs the same events.
Where the plan says so (vCPUs that are threads of cores), the README's
IDLESPIN_PER=core too."""
import glob
import itertools
import json
import os
import re
import time

import units
import proc
from proc import (idle_in, no_jobs, phase, read, readme_step, say, sh,
                  spinning, stat_fields, status_of, step)

CPUS = "/sys/devices/system/cpu"
HOTPLUG, REPLY = "/mnt/hotplug-request", "/mnt/hotplug-reply"
# Each request and its answer under names of their own (see boot.py).
requests = itertools.count(1)
# How the shipped units' instances are told apart.
IN_SLICE = r":/idlespin\.slice/idlespin@[0-9]+\.service$"


def cpus_online():
    n = 0
    for part in read(f"{CPUS}/online").split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def cpus_present():
    return {int(os.path.basename(d)[3:]) for d in glob.glob(f"{CPUS}/cpu[0-9]*")}


def set_online(cpu, on):
    with open(f"{CPUS}/cpu{cpu}/online", "w") as f:
        f.write("1" if on else "0")


def add_cpu(seconds=60):
    """One more vCPU from the host (device_add, through boot.py), as the
    guest sees it: its number, not yet online."""
    before = cpus_present()
    n = next(requests)
    with open(f"{HOTPLUG}.{n}", "w") as f:
        f.write("cpu\n")
    end = time.monotonic() + seconds
    while not os.path.exists(f"{REPLY}.{n}"):
        if time.monotonic() > end:
            raise RuntimeError("the host did not answer the request for a vCPU")
        time.sleep(0.1)
    with open(f"{REPLY}.{n}") as f:
        reply = json.load(f)
    if "error" in reply:
        raise RuntimeError(f"device_add: {reply['error']}")
    while True:
        new = cpus_present() - before
        if new:
            return new.pop()
        if time.monotonic() > end:
            raise RuntimeError("the added vCPU did not show in the guest")
        time.sleep(0.1)


def sd_look():
    return {"units": sorted(units.instances()),
            "follower": sh("systemctl", "is-active", "idlespin-cpus.service",
                           check=False).stdout.strip()}


def follow(cgroup, look, event, act, want, seconds=30):
    """Do ACT, then wait for WANT idle instances in CGROUP (all of them
    idle, none other): the time it took, and what ran once the rules and
    jobs were done (a moment later, so that one too many would show)."""
    say(f"{event}, {want} instances wanted")
    t = time.monotonic()
    act()
    end = t + seconds
    while True:
        good, other = idle_in(cgroup)
        took = time.monotonic() - t
        if (len(good) == want and not other) or time.monotonic() > end:
            break
        time.sleep(0.05)
    no_jobs()
    time.sleep(1)
    # Once the jobs are done an instance just started may not yet be at
    # idle priority (a moment more under emulation), and the count met
    # above may have been the old instance's, about to stop: wait again.
    while True:
        good, other = idle_in(cgroup)
        if (len(good) == want and not other) or time.monotonic() > end:
            break
        time.sleep(0.05)
    return {"event": event, "online": cpus_online(), "want": want,
            "seconds": round(took, 2), "idle": len(good), "other": len(other),
            **look()}


def events(cgroup, look, start, stop):
    """Each event with the service inactive, then active; stopped last."""
    got = {"boot_cpus": cpus_online(), "added": [], "inactive": [], "active": []}
    trigger = ["udevadm", "trigger", "--subsystem-match=cpu"]
    # Inactive: nothing may start, however the CPUs change.
    for event, act in (
            ("coldplug", lambda: sh(*trigger, "--action=add")),
            ("cpu1 offline", lambda: set_online(1, False)),
            ("cpu1 online", lambda: set_online(1, True)),
            ("vCPU added", lambda: got["added"].append(add_cpu())),
            ("added vCPU online", lambda: set_online(got["added"][-1], True))):
        got["inactive"].append(follow(cgroup, look, event, act, 0, seconds=0))
    n = cpus_online()
    # Active: one instance per online CPU, within seconds.
    got["active"].append(follow(cgroup, look, "started", lambda: sh(*start), n))
    for event, act, want in (
            ("vCPU added", lambda: got["added"].append(add_cpu()), n),
            ("added vCPU online", lambda: set_online(got["added"][-1], True), n + 1),
            ("cpu1 offline", lambda: set_online(1, False), n),
            ("cpu1 online", lambda: set_online(1, True), n + 1),
            ("coldplug", lambda: sh(*trigger, "--action=add"), n + 1)):
        got["active"].append(follow(cgroup, look, event, act, want))
    got["stopped"] = follow(cgroup, look, "stopped", lambda: sh(*stop), 0,
                            seconds=0)
    got["stopped"]["spinning"] = spinning()
    # What follows runs on every CPU there is now.
    proc.NCPU = cpus_online()
    return got


def cores():
    """The online CPUs of each core, as the guest's kernel groups them: a
    CPU's siblings list holds only those online."""
    by = {}
    for d in glob.glob(f"{CPUS}/cpu[0-9]*"):
        if os.path.exists(f"{d}/online") and read(f"{d}/online") != "1":
            continue
        by.setdefault(read(f"{d}/topology/thread_siblings_list"), []).append(
            int(os.path.basename(d)[3:]))
    return sorted(sorted(c) for c in by.values())


def pins(cgroup, name_of):
    """Each idle instance in CGROUP, by NAME_OF its pid: the CPUs it may run
    on, and the one it ran on last."""
    got = {}
    for pid in idle_in(cgroup)[0]:
        try:
            got[name_of(pid)] = {
                "allowed": status_of(pid)["Cpus_allowed_list"].strip(),
                "ran_on": int(stat_fields(pid)[36])}
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return got


def unit_of(pid):
    return re.search(r"idlespin@[0-9]+\.service", read(f"/proc/{pid}/cgroup"))[0]


def sd_pinned_look():
    return {**sd_look(), "pins": pins(IN_SLICE, unit_of), "cores": cores()}


def per_core(cgroup, look, start, stop, set_, unset):
    """IDLESPIN_PER=core set (SET_) while the service is inactive: nothing
    starts; started, one instance per core, pinned to its lowest online
    CPU, as a core's CPUs go and come; back to one per CPU (UNSET);
    stopped. SET_ and UNSET note what they ran in their argument."""
    got = {"cores": cores(), "events": []}
    two = [c for c in got["cores"] if len(c) > 1]
    if len(two) < 2:
        raise RuntimeError(f"cores {got['cores']}: two with two CPUs needed")
    sibling, (lowest, other) = two[0][1], two[1][:2]
    n = len(got["cores"])
    trigger = ["udevadm", "trigger", "--subsystem-match=cpu", "--action=add"]
    got["events"].append(follow(cgroup, look, "per core set",
                                lambda: set_(got), 0, seconds=0))
    for event, act in (
            ("started", lambda: sh(*start)),
            # The instance moves to the sibling, and back.
            (f"cpu{lowest} offline", lambda: set_online(lowest, False)),
            (f"cpu{lowest} online", lambda: set_online(lowest, True)),
            # A sibling above changes nothing.
            (f"cpu{other} offline", lambda: set_online(other, False)),
            (f"cpu{other} online", lambda: set_online(other, True)),
            (f"cpu{sibling} offline", lambda: set_online(sibling, False)),
            (f"cpu{sibling} online", lambda: set_online(sibling, True)),
            ("coldplug", lambda: sh(*trigger))):
        got["events"].append(follow(cgroup, look, event, act, n))
    got["events"].append(follow(cgroup, look, "per cpu again",
                                lambda: unset(got), cpus_online()))
    got["events"].append(follow(cgroup, look, "stopped", lambda: sh(*stop), 0,
                                seconds=0))
    return got


def hotplug(boot, plan, r, row):
    """Boot 1: CPUs added, switched off and on, with the target inactive
    and active; the shipped units measured beside busy work on every CPU
    there is then; the target enabled. Boot 2, which brings the CPUs online
    after systemd has started: one instance per CPU."""
    if boot == 1:
        step(r, "install", "dpkg", "-i", plan["deb"])
        with phase("hotplug"):
            row.at("hotplug")
            r["events"] = events(IN_SLICE, sd_look,
                                 ["systemctl", "start", "idlespin.target"],
                                 ["systemctl", "stop", "idlespin.target"])
        row.save()
        if plan.get("per_core"):
            with phase("per core"):
                row.at("per core")
                lines = plan["per_core"]
                r["per_core"] = per_core(
                    IN_SLICE, sd_pinned_look,
                    ["systemctl", "start", "idlespin.target"],
                    ["systemctl", "stop", "idlespin.target"],
                    lambda got: readme_step(got, "set", lines[0]),
                    lambda got: readme_step(got, "unset", lines[1]))
            row.save()
        units.placed(plan, r, row)
        step(r, "enable", "systemctl", "enable", "idlespin.target")
        return
    after = units.all_idle(60)
    wants = units.shown(["idlespin.target"], "Wants")["idlespin.target"]["Wants"]
    r["after_reboot"] = {
        **after,
        # What the generator found as systemd started: the CPU it boots on.
        "generated": sorted(w for w in wants.split() if w.startswith("idlespin@"))}
