"""Form "sysext": the system extension merged, started, upgraded, enabled
across a reboot, disabled across another and removed, by its README's
lines. Boot 1: merged as the README says; started, measured, upgraded
while running, enabled. Boot 2: the instances run; stopped, they stay so;
disabled. Boot 3: nothing runs; removed, nothing is left."""
import os
import re
import time

import units
from proc import (SPIN, in_usr_etc, keep_listing, left, no_jobs,
                  read, readme_step, sh, spinning, step)

BEFORE = "/root/before-sysext.json"


def on_new_program(got):
    """Whether each instance runs the program /usr has now: the merged image
    that the kernel maps for it, not an older one."""
    now = os.stat(SPIN)
    same = []
    for i in got:
        try:
            st = os.stat(f"/proc/{i['pid']}/exe")
            same.append((st.st_dev, st.st_ino) == (now.st_dev, now.st_ino))
        except (FileNotFoundError, ProcessLookupError):
            same.append(False)
    return same


def sysext(boot, plan, r, row):
    def lines(name, image=None):
        """The README's lines NAME; IMAGE in place of the one they name."""
        text = plan["lines"][name]
        if image:
            text = re.sub(r"idlespin-[0-9.]+-[a-z0-9_-]+\.raw", image, text)
        readme_step(r, name, text)
    if boot == 1:
        keep_listing(BEFORE)
        lines("install", os.path.basename(plan["image"]))
        r["merged"] = sh("systemd-sysext", "status", check=False).stdout
        r["fresh"] = units.fresh()
        lines("boot")
        step(r, "start", "systemctl", "start", "idlespin.target")
        r["started"] = units.all_idle()
        row.save()
        units.placed(plan, r, row)
        step(r, "restart", "systemctl", "start", "idlespin.target")
        r["before_upgrade"] = units.running()
        lines("upgrade", os.path.basename(plan["newer_image"]))
        r["after_upgrade"] = units.running()
        r["new_program"] = on_new_program(r["after_upgrade"])
        r["release"] = read("/usr/lib/extension-release.d/"
                            "extension-release.idlespin")
        step(r, "enable", "systemctl", "enable", "idlespin.target")
        r["enabled"] = units.wanted()
    elif boot == 2:
        r["after_enable"] = units.all_idle()
        step(r, "stop", "systemctl", "stop", "idlespin.target")
        # Nothing of the boot's may bring them back: not a reload, not
        # another merge.
        sh("systemd-sysext", "refresh")
        sh("systemctl", "daemon-reload")
        no_jobs()
        time.sleep(5)
        r["stopped"] = {"spinning": spinning(), "units": units.instances()}
        step(r, "disable", "systemctl", "disable", "idlespin.target")
        r["disabled"] = units.wanted()
    else:
        no_jobs()
        time.sleep(5)
        r["after_disable"] = {"spinning": spinning(), "units": units.instances(),
                              "target": sh("systemctl", "is-active",
                                           "idlespin.target",
                                           check=False).stdout.strip()}
        lines("remove")
        time.sleep(1)
        r["removed"] = units.gone()
        r["left"] = left(BEFORE, in_usr_etc)
        r["merged_after"] = sh("systemd-sysext", "status", check=False).stdout
