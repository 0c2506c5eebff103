"""Run inside the guest at every boot of a row: each form of the row's plan
whose boots include this one takes its step, in the plan's order, and
what it found goes to the result, kept across the boots. A form starts in
the boot where the one before it ended. Writes JSON to OUT, with "error"
and its traceback if something broke, and "at": the step it was in.

usage: inside.py PLAN OUT
PLAN is JSON: {"forms": [{"form": NAME, "boots": N, ...}...], "measure":
{"windows": n, "seconds": s, "early": {...}}}; each form module says what
else its entry takes. Works on systemd 247 and later, with cgroup v2 or
the legacy v1 hierarchy, and on OpenRC.
"""
import json
import os
import sys
import traceback

import ansible
import apt
import cloud
import containers
import dnf
import harvest
import hotplug
import openrc
import proc
import sysext
import units

FORMS = {"deb": units.deb, "rpm": units.rpm, "apt": apt.apt, "dnf": dnf.dnf,
         "ansible": ansible.ansible,
         "cloud": cloud.cloud, "harvest": harvest.harvest,
         "hotplug": hotplug.hotplug,
         "openrc": openrc.openrc, "sysext": sysext.sysext,
         "containers": containers.containers}


class Row:
    """What a form's step is given besides its plan: where to save, and how
    to measure."""

    def __init__(self, plan, result, out):
        self.measure, self.result, self.out = plan["measure"], result, out

    def save(self):
        with open(self.out + ".new", "w") as f:
            json.dump(self.result, f, indent=1)
        os.replace(self.out + ".new", self.out)

    def at(self, where):
        """Where the run is, for a run that hangs or overruns."""
        self.result["at"] = f"boot {self.result['boot']}, {self.form}: {where}"
        proc.say(self.result["at"])
        self.save()


def main():
    plan_path, out = sys.argv[1:3]
    with open(plan_path) as f:
        plan = json.load(f)
    with open("/proc/uptime") as f:
        booted = float(f.read().split()[0])
    if os.path.exists(out):
        # A boot after the first: go on from what that found, unless it
        # broke.
        with open(out) as f:
            result = json.load(f)
        if "error" in result:
            return
    else:
        init = (["openrc", "--version"] if os.path.exists("/sbin/openrc")
                and not os.path.isdir("/run/systemd/system")
                else ["systemctl", "--version"])
        result = {"kernel": os.uname().release, "cgroup": 1 if proc.V1 else 2,
                  "nproc": proc.NCPU,
                  "init": proc.sh(*init).stdout.split("\n")[0].strip(),
                  "boot": 0, "forms": {}}
    boot = result["boot"] = result["boot"] + 1
    result.setdefault("cgroups", []).append(result["cgroup"] if boot == 1
                                            else 1 if proc.V1 else 2)
    row = Row(plan, result, out)
    # Seconds from power on to the test: most of a row's time.
    result.setdefault("boots", []).append(round(booted, 1))
    first = 1
    try:
        for form in plan["forms"]:
            name, last = form["form"], first + form["boots"] - 1
            if first <= boot <= last:
                row.form = name
                row.at("start")
                r = result["forms"].setdefault(name, {})
                r["boot"] = boot - first + 1
                FORMS[name](boot - first + 1, form, r, row)
                row.save()
            first = last
        result.pop("at", None)
    except Exception:
        result["error"] = traceback.format_exc()
    proc.spent("phases", "boot, to the test's start", booted)
    # With the boots before this one's.
    for kind, times in result.get("spent", {}).items():
        for name, (n, t) in times.items():
            now = proc.SPENT[kind].get(name, (0, 0.0))
            proc.SPENT[kind][name] = (n + now[0], round(t + now[1], 2))
    result["spent"] = proc.SPENT
    row.save()


if __name__ == "__main__":
    main()
