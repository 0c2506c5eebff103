"""Form "cloud": what cloud-init made of the shipped user-data at this,
the machine's first boot: its status, the key kept to idlespin's
repository, the package, and idlespin.target enabled and running one idle
instance per CPU."""
import json
import os

import units
from apt import KEY, SOURCES, installed
from proc import phase, read, sh

TRUSTED = "/etc/apt/trusted.gpg.d"


def cloud(boot, plan, r, row):
    row.at("waiting for cloud-init")
    with phase("cloud-init, waited for"):
        run = sh("cloud-init", "status", "--wait", "--long", check=False,
                 timeout=900)
    r["status"] = {"rc": run.returncode,
                   "output": (run.stdout + run.stderr)[-3000:]}
    with open("/run/cloud-init/result.json") as f:
        result = json.load(f)["v1"]
    with open("/run/cloud-init/status.json") as f:
        stages = json.load(f)["v1"]
    r["datasource"] = result.get("datasource")
    r["errors"] = result.get("errors", []) + [
        e for s in stages.values() if isinstance(s, dict)
        for e in s.get("errors", [])]
    # When its last stage ended: seconds since boot (cloud-init 25), or
    # the time of day (22).
    with open("/proc/stat") as f:
        btime = int(next(l for l in f if l.startswith("btime")).split()[1])
    finished = (stages.get("modules-final") or {}).get("finished")
    r["seconds"] = None if finished is None else round(
        finished - btime if finished > btime else finished)
    r["installed"] = installed()
    r["key"] = {"keyring": os.path.exists(KEY),
                "signed_by": [l for l in read(SOURCES).splitlines()
                              if l.startswith("Signed-By:")],
                "trusted": sorted(os.listdir(TRUSTED)),
                "trusted_gpg": os.path.exists("/etc/apt/trusted.gpg")}
    r["started"] = units.all_idle()
    r["enabled"] = units.wanted()
