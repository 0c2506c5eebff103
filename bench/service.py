"""How much CPU one spinner per CPU run as systemd services takes from busy
work, in a Debian 12 guest (systemd, cgroup v2, 4 CPUs, emulated): the
shipped units, two cut-down variants of them, and the services users would
write themselves; the work as a system service and as a login session,
autogroups off and on, the cpu controller off and on for the work's slice.

usage: service.py [--windows N] [--seconds S] --build DIR OUT
DIR is the native build tree (its package is installed in the guest);
OUT gets service.json. The table goes to standard output.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT = os.path.join(HERE, "..", "tests", "guest", "boot.py")
DESIGNS = {
    "shipped": "shipped units: idle slice and idle instances",
    "slice only": "idle slice, instances without CPUWeight=idle",
    "instance only": "CPUWeight=idle instances in system.slice",
    "plain service": "plain service running idlespin",
    "nice 19 loop service": "`nice -n 19` loop service",
    "chrt --idle loop service": "`chrt --idle 0` shell loop service",
}
COLUMNS = [(where, cpu_on) for where in ("system", "user")
           for cpu_on in (False, True)]


def table(res, key):
    """Rows: the spinners; columns: where the work is and whether the cpu
    controller is on there; each cell: autogroups off / on."""
    def cell(design, where, cpu_on):
        return " / ".join(
            f"{100 * s[key]:.1f}%" for autogroup in (False, True)
            for s in res["forms"]["deb"]["shares"]
            if (s["design"], s["work"], s["autogroup"], s["cpu_on"]) ==
            (design, where, autogroup, cpu_on))
    lines = ["| spinners | " + " | ".join(
        f"{where}.slice, cpu {'on' if cpu_on else 'off'}"
        for where, cpu_on in COLUMNS) + " |", "|---" * (len(COLUMNS) + 1) + "|"]
    for design, label in DESIGNS.items():
        lines.append(f"| {label} | " + " | ".join(
            cell(design, *c) for c in COLUMNS) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--build", required=True)
    ap.add_argument("out")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    # Every window pair, none cut short: a benchmark, not a check.
    plan = {"forms": [{"form": "deb", "boots": 1, "deb": "/mnt/idlespin.deb",
                       "runs": [{"design": d, "work": where,
                                 "autogroup": autogroup, "cpu_on": cpu_on}
                                for d in DESIGNS for where, cpu_on in COLUMNS
                                for autogroup in (False, True)]}],
            "measure": {"windows": args.windows, "seconds": args.seconds}}
    out = os.path.join(args.out, "service.json")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cpack", "-G", "DEB", "-B", tmp, "--config",
                        os.path.join(args.build, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
        # 4 vCPUs, as the figures in systemd/README.md were measured.
        rc = subprocess.run([sys.executable, "-B", BOOT, "--cpus=4",
                             os.path.join(args.build, "guest"),
                             os.path.join(tmp, deb), json.dumps(plan), out,
                             "7200"]).returncode
        if rc:
            sys.exit(f"the guest run failed ({rc})")
    with open(out) as f:
        res = json.load(f)
    print(f"{res['kernel']}, {res['init']}; one busy thread pinned to each "
          f"CPU, median of {args.windows} windows of {args.seconds:g} s; "
          "each cell: autogroups off / on.\n\n"
          "Share of the work's CPU taken (its share alone less beside the "
          "spinners):\n")
    print(table(res, "taken"))
    print("\nThe spinners' own CPU share beside the work:\n")
    print(table(res, "spinners"))


if __name__ == "__main__":
    main()
