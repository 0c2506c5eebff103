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
PLACEMENTS = [(where, autogroup, cpu_on) for where in ("system", "user")
              for cpu_on in (False, True) for autogroup in (False, True)]


def column(where, autogroup, cpu_on):
    return (f"{where}.slice, cpu {'on' if cpu_on else 'off'}, "
            f"autogroup {'on' if autogroup else 'off'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--build", required=True)
    ap.add_argument("out")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    plan = {"deb": "/mnt/idlespin.deb", "windows": args.windows,
            "seconds": args.seconds,
            "runs": [[d, *p] for d in DESIGNS for p in PLACEMENTS]}
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cpack", "-G", "DEB", "-B", tmp, "--config",
                        os.path.join(args.build, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
        out = os.path.join(args.out, "service.json")
        rc = subprocess.run([sys.executable, "-B", BOOT,
                             os.path.join(args.build, "guest"),
                             os.path.join(tmp, deb), json.dumps(plan), out,
                             "7200"]).returncode
        if rc:
            sys.exit(f"the guest run failed ({rc})")
    with open(out) as f:
        res = json.load(f)

    print(f"{res['kernel']}, {res['systemd']}: the work's CPU share alone "
          f"less beside the spinners (median of {args.windows} windows of "
          f"{args.seconds:g} s each), and in brackets the spinners' own share")
    print("| spinners | " + " | ".join(column(*p) for p in PLACEMENTS) + " |")
    print("|---" * (len(PLACEMENTS) + 1) + "|")
    for design, label in DESIGNS.items():
        cells = []
        for where, autogroup, cpu_on in PLACEMENTS:
            s = [s for s in res["shares"] if s["design"] == design and
                 (s["work"], s["autogroup"], s["cpu_on"]) ==
                 (where, autogroup, cpu_on)][0]
            cells.append(f"{100 * s['taken']:.1f}% ({100 * s['spinners']:.1f}%)")
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
