"""monitoring/: its rules checked and run over their table of hosts by
Debian's promtool, and its README's table the one its results file makes.

usage: test_monitoring.py rules|table
Exits 77 where promtool is missing (tools/setup --all installs it).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "monitoring")


class Rules(unittest.TestCase):
    def test_promtool_checks_and_runs_them(self):
        for argv in (["check", "rules", "idlespin.rules.yml"],
                     ["test", "rules", "idlespin.test.yml"]):
            with self.subTest(" ".join(argv)):
                run = subprocess.run(["promtool", *argv], cwd=HERE,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("SUCCESS", run.stdout)


class Table(unittest.TestCase):
    def test_the_table_is_the_results_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            readme = shutil.copy(os.path.join(HERE, "README.md"), tmp)
            subprocess.run([sys.executable, os.path.join(HERE, "measure.py"),
                            "--readme", readme,
                            os.path.join(HERE, "results.json")], check=True)
            with open(readme) as made, \
                    open(os.path.join(HERE, "README.md")) as kept:
                self.assertEqual(made.read(), kept.read(),
                                 "monitoring/README.md's table is not results.json's: "
                                 "measure.py --readme monitoring/README.md "
                                 "monitoring/results.json")


if __name__ == "__main__":
    which = sys.argv.pop(1)
    if which == "rules" and not shutil.which("promtool"):
        print("no promtool (tools/setup --all)")
        sys.exit(77)
    unittest.main(defaultTest={"rules": "Rules", "table": "Table"}[which],
                  verbosity=2)
