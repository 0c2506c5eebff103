"""The .deb's systemd units on a real systemd: a Debian 12 guest (cgroup v2,
4 CPUs) installs the package, starts one idlespin per CPU as the README
says, and busy work placed as services and login sessions are placed must
keep its CPU.

usage: test_service.py BUILD-DIR
Exit 77 where qemu cannot run at all or the Debian mirror cannot be read.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCHED_IDLE = 5
PLACEMENTS = [[where, autogroup, cpu_on] for where in ("system", "user")
              for autogroup in (False, True) for cpu_on in (False, True)]
# Loose: the guest is emulated and the machine shared; the benchmark has
# the exact figures. What this catches is 50% or more.
MOST_TAKEN = 0.05


def guest_run(build):
    plan = {"deb": "/mnt/idlespin.deb", "checks": True,
            "runs": [["shipped", *p] for p in PLACEMENTS] +
            # The measurement must be able to see a unit that does not yield.
                    [["plain service", "system", False, True]],
            "windows": 3, "seconds": 2}
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["cpack", "-G", "DEB", "-B", tmp, "--config",
                        os.path.join(build, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        deb = [f for f in os.listdir(tmp) if f.endswith(".deb")][0]
        out = os.path.join(tmp, "result.json")
        t0 = time.monotonic()
        rc = subprocess.run([sys.executable, "-B",
                             os.path.join(HERE, "guest", "boot.py"),
                             os.path.join(build, "guest"),
                             os.path.join(tmp, deb), json.dumps(plan), out]
                            ).returncode
        print(f"guest: {time.monotonic() - t0:.0f} s", file=sys.stderr)
        if rc == 77:
            sys.exit(77)
        if rc:
            sys.exit(f"the guest run failed ({rc})")
        with open(out) as f:
            return json.load(f)


def pct(x):
    return f"{100 * x:.1f}%"


class Service(unittest.TestCase):
    def setUp(self):
        self.assertEqual(R["dpkg"]["rc"], 0, R["dpkg"]["output"])
        self.c = R["checks"]

    def test_units_verify_in_place(self):
        self.assertEqual(sorted(os.path.basename(u) for u in self.c["unit_files"]),
                         ["idlespin.slice", "idlespin.target", "idlespin@.service"])
        self.assertEqual(self.c["verify"]["rc"], 0, self.c["verify"]["output"])

    def test_nothing_starts_on_install(self):
        self.assertEqual(self.c["active_on_install"], [])
        self.assertEqual(self.c["enabled_on_install"], "disabled")

    def test_one_idle_instance_per_cpu(self):
        got = self.c["instances"]
        self.assertEqual([i["unit"] for i in got],
                         [f"idlespin@{n}.service" for n in range(self.c["nproc"])])
        self.assertEqual(self.c["nproc"], 4)
        for i in got:
            with self.subTest(unit=i["unit"]):
                self.assertEqual((i["comm"], i["threads"]), ("idlespin", 1))
                self.assertEqual(i["policy"], SCHED_IDLE)
                self.assertEqual(i["nice"], int(i["unit_nice"]))
                self.assertEqual(i["unit_affinity"], "")
                self.assertEqual(i["cpus"], f"0-{self.c['nproc'] - 1}")
                self.assertEqual(i["cgroup"], f"/idlespin.slice/{i['unit']}")
                self.assertEqual((i["cpu_idle"], i["parent_cpu_idle"]), (1, 1))

    def test_killed_instance_comes_back(self):
        for sig, r in self.c["restart"].items():
            with self.subTest(signal=sig):
                self.assertFalse(r["old_alive"])
                self.assertIsNotNone(r["new"], "not restarted")
                self.assertNotEqual(r["new"], r["old"])
        self.assertEqual(self.c["instances_after_kills"], self.c["nproc"])

    def test_stop_leaves_nothing(self):
        s = self.c["after_stop"]
        self.assertEqual((s["alive"], s["units"], s["cgroups"], s["processes"]),
                         ([], [], [], "0"))
        # The slice may stay, empty, until stopped itself.
        self.assertIn(s["slice_tasks"], ("", None))

    def test_work_keeps_its_cpu_wherever_it_runs(self):
        shipped = [s for s in R["shares"] if s["design"] == "shipped"]
        self.assertEqual([[s["work"], s["autogroup"], s["cpu_on"]]
                          for s in shipped], PLACEMENTS)
        for s in shipped:
            where = (f"work in {s['work']}.slice, autogroup "
                     f"{'on' if s['autogroup'] else 'off'}, cpu controller "
                     f"{'on' if s['cpu_on'] else 'off'}")
            print(f"{where}: took {pct(s['taken'])} "
                  f"({pct(s['alone'])} alone, {pct(s['running'])} beside); "
                  f"the instances ran {pct(s['spinners'])}", file=sys.stderr)
            with self.subTest(where):
                self.assertEqual(s["instances"], 4)
                self.assertGreater(s["alone"], 0.8, "the work did not run")
                self.assertLess(s["taken"], MOST_TAKEN)
                self.assertLess(s["spinners"], MOST_TAKEN)

    def test_measurement_sees_a_unit_that_does_not_yield(self):
        s = [s for s in R["shares"] if s["design"] == "plain service"][0]
        print(f"control, plain service: took {pct(s['taken'])}; "
              f"it ran {pct(s['spinners'])}", file=sys.stderr)
        self.assertEqual(s["instances"], 4)
        self.assertGreater(s["taken"], 0.2)
        self.assertGreater(s["spinners"], 0.2)


if __name__ == "__main__":
    R = guest_run(sys.argv[1])
    del sys.argv[1:]
    unittest.main(verbosity=2)
