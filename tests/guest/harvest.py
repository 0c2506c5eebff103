"""Form "harvest": on an otherwise idle guest, what the slice used with the
README's cap and without it; caps systemctl must refuse; the harvest's
timer, off until enabled, writing the slice's count for node_exporter,
0 once the slice is stopped, and nothing once the README's lines turn it
off. One boot, from the .deb, purged at the end."""
import os
import time

import units
from proc import (listing, left, outside_books, phase, read, readme_step,
                  sh, step, until)

# Where Debian's node_exporter reads text-file metrics; its package makes
# the folder, which the guest's image has not.
PROM_DIR = "/var/lib/prometheus/node-exporter"
PROM = PROM_DIR + "/idlespin.prom"
METRIC = "idlespin_cpu_seconds_total"
SLICE = "idlespin.slice"


def said():
    """The slice's CPU time as systemctl gives it to the harvest."""
    return sh("systemctl", "show", "-p", "CPUUsageNSec", "--value",
              SLICE).stdout.strip()


def used():
    """The slice's CPU time as systemd counts it, in ns."""
    return int(said())


def rate(seconds):
    """CPUs' worth the slice used over about SECONDS."""
    a, t = used(), time.monotonic()
    time.sleep(seconds)
    b = used()
    return round((b - a) / 1e9 / (time.monotonic() - t), 3)


def slice_state():
    return units.show(SLICE, "CPUQuotaPerSecUSec,DropInPaths")


def harvested():
    """The figure in the harvest's file, its mode, and the timer's state."""
    got = {"timer": sh("systemctl", "is-active", "idlespin-harvest.timer",
                       check=False).stdout.strip(),
           "enabled": sh("systemctl", "is-enabled", "idlespin-harvest.timer",
                         check=False).stdout.strip()}
    if os.path.exists(PROM):
        got["mode"] = oct(os.stat(PROM).st_mode & 0o777)
        got["samples"] = [l for l in read(PROM).splitlines()
                          if l.startswith(METRIC + " ")]
    got["others"] = sorted(n for n in os.listdir(PROM_DIR) if n != "idlespin.prom") \
        if os.path.isdir(PROM_DIR) else None
    return got


def harvest(boot, plan, r, row):
    def lines(name):
        readme_step(r, name, plan["lines"][name])
    os.makedirs(PROM_DIR, exist_ok=True)
    before = listing()
    step(r, "install", "dpkg", "-i", plan["deb"])
    r["fresh"] = {**units.fresh(), "harvest": harvested()}
    step(r, "start", "systemctl", "start", "idlespin.target")
    r["started"] = units.all_idle()
    with phase("harvest: with the cap and without"):
        row.at("with the cap and without")
        r["uncapped"] = {"cpus": rate(plan["seconds"]), **slice_state()}
        lines("cap")
        r["capped"] = {"cpus": rate(plan["seconds"]), **slice_state()}
        r["refused"] = {}
        for value in plan["refused"]:
            run = sh("systemctl", "set-property", SLICE, f"CPUQuota={value}",
                     check=False)
            r["refused"][value] = {"rc": run.returncode,
                                   "said": (run.stdout + run.stderr).strip(),
                                   **slice_state()}
        lines("uncap")
        r["uncapped_again"] = slice_state()
    with phase("harvest: the timer"):
        row.at("the timer")
        lines("harvest")
        got = until(harvested, lambda h: h.get("samples"), 30)
        r["harvested"] = {**got, "count": used() / 1e9}
        # A second run, as the timer's next would: the figure grows.
        step(r, "again", "systemctl", "start", "idlespin-harvest.service")
        r["harvested_again"] = {**harvested(), "result": units.show(
            "idlespin-harvest.service", "Result")["Result"]}
        # The slice stopped, as removal stops it: the count systemd
        # forgot, and the figure the harvest writes for it.
        step(r, "stop_slice", "systemctl", "stop", "idlespin.target", SLICE)
        step(r, "stopped_run", "systemctl", "start", "idlespin-harvest.service")
        r["harvested_stopped"] = {**harvested(), "said": said(),
                                  "result": units.show(
                                      "idlespin-harvest.service",
                                      "Result")["Result"]}
        lines("harvest_off")
        r["harvest_off"] = harvested()
    step(r, "stop", "systemctl", "stop", "idlespin.target")
    step(r, "purge", "dpkg", "-P", "idlespin")
    r["removed"] = {**units.gone(), "prom": os.path.exists(PROM)}
    r["left"] = left(before, outside_books)
