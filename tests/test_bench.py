"""The benchmark's quick mode still runs and still writes what it should,
and bench/README.md's tables are the ones its results file makes. Exits
77, skipped, where others' work left too little CPU to judge by.

usage: test_bench.py PYTHON BENCH BUILD
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest


class Quick(unittest.TestCase):
    def test_quick_run(self):
        with tempfile.TemporaryDirectory() as out:
            run = subprocess.run([PYTHON, BENCH, "--quick", "--build", BUILD,
                                  out], capture_output=True, text=True,
                                 timeout=300)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(out, "results.json")) as f:
                res = json.load(f)
            with open(os.path.join(out, "bench.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(os.path.join(out, "results.md")) as f:
                self.assertIn("| idlespin |", f.read())
        self.assertIn("| idlespin |", run.stdout)
        inter = res["interference"]
        self.assertEqual(set(inter), {"none", "idlespin", "nice 19 loop",
                                      "chrt --idle shell loop",
                                      "stress-ng --sched idle", "normal loop"})
        for mode, possible in res["modes"].items():
            with self.subTest(mode):
                if possible:
                    self.assertIn(mode, inter["idlespin"])
                else:   # said why, in the table too
                    self.assertTrue(res["cgroup_skipped"])
        self.assertEqual(set(res["wakeups"]), {"none", "idlespin", "nice 19 loop"})
        for name, w in res["wakeups"].items():
            self.assertGreater(w["samples"], 0, name)
            self.assertLessEqual(w["p50_us"], w["p99_us"], name)
        build = os.path.basename(os.path.normpath(BUILD))
        self.assertGreater(res["footprint"][build]["rss_kb"], 0)
        # Loose: a quick run is short and the machine may be shared, so
        # against a plain loop in the same run; the difference is not
        # subtle. Judged by what each neighbour itself ran beside the
        # worker: the worker's loss moves with others' work on its CPU.
        ran = {n: inter[n]["same session"]["neighbour_cpu"]
               for n in ("idlespin", "normal loop")}
        if ran["normal loop"] <= 0.1:
            self.skipTest("others' work left a normal loop beside the worker "
                          f"only {100 * ran['normal loop']:.1f}% of their CPU: "
                          "the comparison shows nothing")
        self.assertLess(ran["idlespin"], 0.5 * ran["normal loop"], ran)
        # Of what its CPU had spare: other work may share the machine.
        spare = min(1, res["harvest_spare"]["idlespin"])
        if spare <= 0.1:
            self.skipTest(f"others' work left idlespin's CPU {100 * spare:.1f}% "
                          "spare: its harvest shows nothing")
        self.assertGreater(res["harvest"]["idlespin"], 0.8 * spare)

class Readme(unittest.TestCase):
    def test_tables_are_the_results_files(self):
        here = os.path.dirname(BENCH)
        with tempfile.TemporaryDirectory() as tmp:
            readme = shutil.copy(os.path.join(here, "README.md"), tmp)
            subprocess.run([PYTHON, BENCH, "--readme", readme,
                            os.path.join(here, "results.json")], check=True)
            with open(readme) as made, \
                    open(os.path.join(here, "README.md")) as kept:
                self.assertEqual(kept.read(), made.read(),
                                 "bench/README.md's tables are not results.json's: "
                                 "bench.py --readme bench/README.md bench/results.json")


if __name__ == "__main__":
    PYTHON, BENCH, BUILD = sys.argv[1:4]
    del sys.argv[1:4]
    result = unittest.main(verbosity=2, exit=False).result
    # Exit 77, skipped, where the run could not be judged and all else passed.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
