"""monitoring/: its rules checked and run over their table of hosts by
Debian's promtool; a real Prometheus recording them from a real
node_exporter beside real spinners and a busy loop; its README's table
the one its results file makes.

usage: test_monitoring.py rules|table|end_to_end [PROGRAM]
Exits 77 where promtool, or Prometheus, node_exporter and a cgroup v1
cpu and cpuacct it may make groups in, are missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "monitoring")
sys.path.insert(0, HERE)
import measure  # noqa: E402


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


# The rules as shipped, read over the test's own CPUs only (others' work
# runs on the rest) and over 20 s, scraped every second.
WINDOW = 20
CONFIG = """global: {scrape_interval: 1s, evaluation_interval: 1s}
rule_files: [rules.yml]
scrape_configs:
  - job_name: node
    static_configs: [{targets: ['127.0.0.1:%d']}]
"""


def query(port, expr, at):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
        {"query": expr, "time": f"{at:.3f}"})
    with urllib.request.urlopen(url) as r:
        got = json.load(r)["data"]["result"]
    return float(got[0]["value"][1]) if got else None


class EndToEnd(unittest.TestCase):
    def test_the_recorded_figure_is_what_the_work_used(self):
        cpus = sorted(os.sched_getaffinity(0))
        mine = "|".join(map(str, cpus))
        with open(os.path.join(HERE, "idlespin.rules.yml")) as f:
            rules = f.read().replace(
                "node_cpu_seconds_total{", f'node_cpu_seconds_total{{cpu=~"{mine}",'
            ).replace("[5m]", f"[{WINDOW}s]")
        with tempfile.TemporaryDirectory() as tmp, measure.Host() as host:
            with open(os.path.join(tmp, "rules.yml"), "w") as f:
                f.write(rules)
            with open(os.path.join(tmp, "prometheus.yml"), "w") as f:
                f.write(CONFIG % host.port)
            port = measure.free_port()
            server = subprocess.Popen(
                ["prometheus", f"--config.file={tmp}/prometheus.yml",
                 f"--storage.tsdb.path={tmp}/data",
                 f"--web.listen-address=127.0.0.1:{port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            done = threading.Event()

            def timer():    # the harvest's timer, every second here
                while not done.wait(1):
                    host.harvest()
            beat = threading.Thread(target=timer)
            try:
                host.spin(PROGRAM, cpus)
                loop = host.work(cpus[0])
                beat.start()
                # The test's own reading of the same window, second by
                # second: busy time of its CPUs, the spinners' count, the
                # loop's own time.
                seen = []
                for _ in range(WINDOW + 15):
                    stat = measure.proc_stat(set(cpus))
                    seen.append((time.time(), sum(
                        v for m, v in stat.items()
                        if m not in ("idle", "iowait", "steal")),
                        host.harvested(), measure.cpu_time(loop.pid)))
                    time.sleep(1)
                    if server.poll() is not None:
                        self.fail(server.stderr.read()[-2000:])
                # Recorded at the end of the test's own window, within
                # the evaluation's second.
                at = seen[-2][0]
                got = {name: query(port, name, at) for name in (
                    "instance:work_cpu_seconds:rate5m",
                    "instance:node_cpu_busy_seconds:rate5m",
                    "instance:idlespin_cpu_seconds:rate5m")}
            finally:
                done.set()
                if beat.is_alive():
                    beat.join()
                server.terminate()
                server.wait()
                server.stderr.close()
        a, b = seen[-WINDOW - 2], seen[-2]
        t = b[0] - a[0]
        busy, spun, work = ((y - x) / t for x, y in zip(a[1:], b[1:]))
        figure = got["instance:work_cpu_seconds:rate5m"]
        print(f"recorded: {got}; the test's own reading over {t:.0f} s: "
              f"busy {busy:.3f}, spinners {spun:.3f}, the loop {work:.3f} CPUs",
              file=sys.stderr)
        self.assertIsNotNone(figure, got)
        # The loop counts in full, whoever else runs on these CPUs.
        self.assertGreater(figure, 0.85 * work)
        # What Prometheus recorded is what the test read from the kernel
        # (others' work comes and goes within a second, hence the slack).
        self.assertLess(abs(figure - (busy - spun)), 0.1 + 0.1 * len(cpus))
        self.assertLess(abs(got["instance:idlespin_cpu_seconds:rate5m"] - spun),
                        0.1 + 0.1 * len(cpus))


if __name__ == "__main__":
    which = sys.argv.pop(1)
    if which == "rules" and not shutil.which("promtool"):
        print("no promtool (tools/setup --all)")
        sys.exit(77)
    if which == "end_to_end":
        PROGRAM = sys.argv.pop(1)
        missing = [p for p in ("prometheus", "prometheus-node-exporter")
                   if not shutil.which(p)]
        if missing or not all(os.access(g, os.W_OK)
                              for g in (measure.ACCT, measure.CPU)):
            print(f"missing: {missing or 'a cgroup v1 cpu and cpuacct to write'}")
            sys.exit(77)
    unittest.main(defaultTest={"rules": "Rules", "table": "Table",
                               "end_to_end": "EndToEnd"}[which], verbosity=2)
