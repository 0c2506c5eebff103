"""The .deb's systemd units on real systemds: Debian 11 (systemd 247),
Debian 12 (252) with cgroup v2 and again booted with v1, and Debian 13
(257). Each guest installs the package, starts one idlespin per CPU as the
README says, and busy work placed as services and login sessions are
placed must keep its CPU.

usage: test_service.py BUILD-DIR
The images are kept in /var/cache/idlespin-guest (or, where that cannot be
written, in BUILD-DIR/guest), one folder per release.
Exit 77 where qemu cannot run at all or the Debian mirror cannot be read.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT = os.path.join(HERE, "guest", "boot.py")
SCHED_IDLE = 5
# name: (release, cgroup version)
GUESTS = {"bullseye": ("bullseye", 2), "bookworm": ("bookworm", 2),
          "bookworm-v1": ("bookworm", 1), "trixie": ("trixie", 2)}
PLACEMENTS = [[where, autogroup, cpu_on] for where in ("system", "user")
              for autogroup in (False, True) for cpu_on in (False, True)]
# Loose: the guest is emulated and the machine shared; the benchmark has
# the exact figures. What this catches is 50% or more.
MOST_TAKEN = 0.05
# What systemd may say about the units, and why it is harmless: settings
# an older systemd does not know (systemd 247 here), each backed by others.
HARMLESS = [
    # No IPC namespace of its own: the instance runs as a dynamic user of
    # its own, and RemoveIPC= drops whatever it made.
    r"Unknown key name 'PrivateIPC' in section 'Service', ignoring\.",
    # 247 still denies every address family (socket() fails with
    # EAFNOSUPPORT under this line alone), and PrivateNetwork= is on.
    r"Failed to parse address family, ignoring: none",
    # The CPUWeight=1 before it stays in force.
    r"Invalid weight, ignoring: idle",
]

def image_root(build):
    cache = "/var/cache/idlespin-guest"
    try:
        os.makedirs(cache, exist_ok=True)
        if os.access(cache, os.W_OK):
            return cache
    except OSError:
        pass
    return os.path.join(build, "guest")


def guest_runs(build):
    """Every guest's result, by name. The images are built in parallel
    (mostly waiting on the mirror and dpkg); each guest boots as soon as its
    image is there, as many at once as the CPUs allow."""
    root = image_root(build)
    keep = os.path.join(build, "guest")
    os.makedirs(keep, exist_ok=True)
    t0 = time.monotonic()
    plan = {"deb": "/mnt/idlespin.deb", "checks": True,
            "runs": [["shipped", *p] for p in PLACEMENTS] +
            # The measurement must be able to see a unit that does not yield.
                    [["plain service", "system", False, True]],
            "windows": 5, "seconds": 1}
    cpus = len(os.sched_getaffinity(0))
    at_once = threading.Semaphore(max(1, cpus // min(4, cpus)))
    releases = sorted({r for r, _ in GUESTS.values()})

    def build_image(release):
        t = time.monotonic()
        rc = subprocess.run([os.path.join(HERE, "guest", "build-image"),
                             release, os.path.join(root, release)]).returncode
        print(f"image {release}: {time.monotonic() - t:.0f} s", file=sys.stderr)
        return rc

    def boot(name, image, deb):
        release, cgroup = GUESTS[name]
        rc = image.result()
        if rc:
            return {"skip" if rc == 77 else "error":
                    f"the {release} image could not be built ({rc})"}
        out = os.path.join(keep, f"{name}.json")
        with at_once:
            t = time.monotonic()
            rc = subprocess.run(
                [sys.executable, "-B", BOOT, "--release", release,
                 "--cgroup", str(cgroup), os.path.join(root, release),
                 deb, json.dumps(plan), out]).returncode
            print(f"guest {name}: {time.monotonic() - t:.0f} s", file=sys.stderr)
        if rc:
            return {"skip" if rc == 77 else "error":
                    f"the guest run failed ({rc})"}
        with open(out) as f:
            return json.load(f)

    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(len(releases) +
                                                  len(GUESTS)) as pool:
        images = {r: pool.submit(build_image, r) for r in releases}
        subprocess.run(["cpack", "-G", "DEB", "-B", tmp, "--config",
                        os.path.join(build, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
        runs = {name: pool.submit(boot, name, images[GUESTS[name][0]],
                                  os.path.join(tmp, deb)) for name in GUESTS}
        got = {name: run.result() for name, run in runs.items()}
    print(f"guests: {time.monotonic() - t0:.0f} s in all", file=sys.stderr)
    skipped = [r["skip"] for r in got.values() if "skip" in r]
    if skipped:
        print("SKIP: " + "; ".join(skipped), file=sys.stderr)
        sys.exit(77)
    failed = [f"{name}: {r['error']}" for name, r in got.items() if "error" in r]
    if failed:
        sys.exit("; ".join(failed))
    return got


def pct(x):
    return f"{100 * x:.1f}%"


def where(s):
    return (f"work in {s['work']}.slice, autogroup "
            f"{'on' if s['autogroup'] else 'off'}, cpu controller "
            f"{'on' if s['cpu_on'] else 'off'}")


def report(name, r):
    """What each guest found, for the reader of the test's log."""
    c = r.get("checks", {})
    lines = [f"{name}: {r['systemd']}, kernel {r['kernel']}, cgroup "
             f"v{r['cgroup']}, {r['nproc']} CPUs; dpkg -i: exit {r['dpkg']['rc']}"]
    if c:
        i = c["instances"]
        lines.append(
            f"  instances: {len(i)}, at SCHED_IDLE: "
            f"{sum(x.get('policy') == SCHED_IDLE for x in i)}; "
            f"CPUWeight as systemd holds it: slice "
            f"{c['slice']['props'].get('CPUWeight')} {c['slice']['cpu']}, "
            f"instance {i[0]['props'].get('CPUWeight') if i else None} "
            f"{i[0].get('cpu') if i else None}")
        sec = c["security"]
        lines.append(f"  systemd-analyze security: {sec['online']} running, "
                     f"{sec['offline']} offline; address families allowed: "
                     f"{c['address_families']['allowed']}")
        lines += [f"  journal: {w}" for w in c["warnings"]]
    for s in r.get("shares", []):
        lines.append(f"  {s['design']}, {where(s)}: took {pct(s['taken'])} "
                     f"({pct(s['alone'])} alone, {pct(s['running'])} beside); "
                     f"the spinners ran {pct(s['spinners'])}")
    return "\n".join(lines)


class Service(unittest.TestCase):
    def each(self):
        """Every guest that installed the package, with its checks."""
        for name, r in R.items():
            with self.subTest(guest=name):
                self.assertEqual(r["dpkg"]["rc"], 0, r["dpkg"]["output"])
                yield name, r, r["checks"]

    def test_units_verify_in_place(self):
        for name, r, c in self.each():
            self.assertEqual(sorted(os.path.basename(u) for u in c["unit_files"]),
                             ["idlespin.slice", "idlespin.target",
                              "idlespin@.service"])
            self.assertEqual(c["verify"]["rc"], 0, c["verify"]["output"])

    def test_nothing_starts_on_install(self):
        for name, r, c in self.each():
            self.assertEqual(c["active_on_install"], [])
            self.assertEqual(c["enabled_on_install"], "disabled")

    def test_one_idle_instance_per_cpu(self):
        for name, r, c in self.each():
            got = c["instances"]
            self.assertEqual([i["unit"] for i in got],
                             [f"idlespin@{n}.service" for n in range(c["nproc"])])
            self.assertEqual(c["nproc"], r["nproc"])
            for i in got:
                with self.subTest(unit=i["unit"]):
                    self.assertTrue(i["pid"], i["props"])
                    self.assertEqual((i["comm"], i["threads"]), ("idlespin", 1))
                    self.assertEqual(i["policy"], SCHED_IDLE)
                    self.assertEqual(i["nice"], int(i["unit_nice"]))
                    self.assertEqual(i["unit_affinity"], "")
                    self.assertEqual(i["cpus"], f"0-{c['nproc'] - 1}")
                    self.assertEqual(i["cgroup"], f"/idlespin.slice/{i['unit']}")
                    self.assertEqual(i["props"]["NRestarts"], "0")

    def test_cpu_weight_is_the_lowest_each_systemd_knows(self):
        for name, r, c in self.each():
            version = int(re.match(r"systemd (\d+)", r["systemd"])[1])
            # "idle" from 252 on; before, the CPUWeight=1 ahead of it.
            weight = "idle" if version >= 252 else "1"
            groups = [("slice", c["slice"]["props"], c["slice"]["cpu"])] + [
                (i["unit"], i["props"], i["cpu"]) for i in c["instances"]]
            for unit, props, cpu in groups:
                with self.subTest(unit=unit):
                    self.assertEqual(props["CPUWeight"], weight)
                    if r["cgroup"] == 1:
                        # cpu.shares: idle is the kernel's least, 2; weight 1
                        # is 1024 / 100.
                        self.assertEqual(cpu, {"cpu.shares":
                                               2 if weight == "idle" else 10})
                    elif weight == "idle":
                        self.assertEqual(cpu.get("cpu.idle"), 1, cpu)
                    else:
                        self.assertEqual(cpu["cpu.weight"], 1, cpu)
                        self.assertIn(cpu.get("cpu.idle"), (None, 0))

    def test_sandbox_exposure(self):
        for name, r, c in self.each():
            sec = c["security"]
            self.assertIsNotNone(sec["online"], sec["online_output"])
            self.assertLessEqual(sec["online"], 0.5)
            if sec["offline"] is not None:
                self.assertLessEqual(sec["offline"], 0.5)
            # Every systemd denies every address family under the unit's
            # lines, including one that cannot parse them.
            af = c["address_families"]
            self.assertEqual(af["allowed"], [], af)
            self.assertIn("AF_UNIX", af["unrestricted"], af)

    def test_only_harmless_warnings(self):
        for name, r, c in self.each():
            for w in c["warnings"]:
                with self.subTest(warning=w):
                    self.assertTrue(any(re.search(h, w) for h in HARMLESS), w)

    def test_killed_instance_comes_back(self):
        for name, r, c in self.each():
            for sig, k in c["restart"].items():
                with self.subTest(signal=sig):
                    self.assertFalse(k["old_alive"])
                    self.assertIsNotNone(k["new"], "not restarted")
                    self.assertNotEqual(k["new"], k["old"])
            self.assertEqual(c["instances_after_kills"], c["nproc"])

    def test_stop_leaves_nothing(self):
        for name, r, c in self.each():
            s = c["after_stop"]
            self.assertEqual((s["alive"], s["units"], s["cgroups"], s["processes"]),
                             ([], [], [], "0"))
            # The slice may stay, empty, until stopped itself.
            self.assertIn(s["slice_tasks"], ("", None))

    def test_work_keeps_its_cpu_wherever_it_runs(self):
        for name, r, c in self.each():
            shipped = [s for s in r["shares"] if s["design"] == "shipped"]
            self.assertEqual([[s["work"], s["autogroup"], s["cpu_on"]]
                              for s in shipped], PLACEMENTS)
            for s in shipped:
                with self.subTest(where(s)):
                    self.assertEqual(s["instances"], r["nproc"])
                    self.assertGreater(s["alone"], 0.8, "the work did not run")
                    self.assertLess(s["taken"], MOST_TAKEN)
                    self.assertLess(s["spinners"], MOST_TAKEN)

    def test_measurement_sees_a_unit_that_does_not_yield(self):
        for name, r, c in self.each():
            s = [s for s in r["shares"] if s["design"] == "plain service"][0]
            self.assertEqual(s["instances"], r["nproc"])
            self.assertGreater(s["taken"], 0.2)
            self.assertGreater(s["spinners"], 0.2)


if __name__ == "__main__":
    R = guest_runs(sys.argv[1])
    for name, r in R.items():
        print(report(name, r), file=sys.stderr)
    del sys.argv[1:]
    unittest.main(verbosity=2)
