"""The systemd units as installed, read and checked without a running systemd:
paths filled in for the prefix they land under, the generator's instances,
`systemd-analyze verify`, and the sandbox's exposure score.  The guest test
runs them under a real systemd.

usage: test_units.py BUILD-DIR
"""
import os
import re
import shutil
import subprocess
import sys
import socket
import tempfile
import time
import unittest
import urllib.request

UNITS = ["idlespin-cpus.service", "idlespin-harvest.service",
         "idlespin-harvest.timer", "idlespin@.service", "idlespin.slice",
         "idlespin.target"]
# What systemd itself would bring; verify needs them under --root.
SYSTEM_UNITS = ["sysinit.target", "basic.target", "shutdown.target",
                "multi-user.target"]


def install(root, prefix):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   env={**os.environ, "DESTDIR": root}, check=True,
                   stdout=subprocess.DEVNULL)
    return root + prefix


def unit(path):
    """{(section, key): [values]} of a unit file."""
    found, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line.strip("[]")
            elif line and not line.startswith("#"):
                key, _, value = line.partition("=")
                found.setdefault((section, key), []).append(value)
    return found


def generate(generator, cpus=None):
    """{wants-name: symlink target} the generator makes."""
    with tempfile.TemporaryDirectory() as out:
        pin = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        subprocess.run([*pin, generator, out, out, out], check=True)
        wants = os.path.join(out, "idlespin.target.wants")
        return {n: os.readlink(os.path.join(wants, n))
                for n in os.listdir(wants)}


class Installed(unittest.TestCase):
    def test_paths_follow_the_prefix(self):
        for prefix in ("/usr", "/usr/local", "/opt/idlespin"):
            with self.subTest(prefix), tempfile.TemporaryDirectory() as root:
                top = install(root, prefix)
                unitdir = os.path.join(top, "lib/systemd/system")
                self.assertEqual(sorted(os.listdir(unitdir)), sorted(UNITS))
                service = unit(os.path.join(unitdir, "idlespin@.service"))
                self.assertEqual(service["Service", "ExecStart"],
                                 [prefix + "/bin/idlespin"])
                self.assertTrue(os.access(root + prefix + "/bin/idlespin",
                                          os.X_OK))
                follow = unit(os.path.join(unitdir, "idlespin-cpus.service"))
                self.assertEqual(follow["Service", "ExecStart"],
                                 [prefix + "/lib/idlespin/follow-cpus"])
                self.assertTrue(os.access(top + "/lib/idlespin/follow-cpus",
                                          os.X_OK))
                self.assertTrue(os.path.isfile(
                    top + "/lib/udev/rules.d/60-idlespin.rules"))
                made = generate(os.path.join(
                    top, "lib/systemd/system-generators/idlespin-generator"))
                self.assertEqual(set(made.values()),
                                 {prefix + "/lib/systemd/system/idlespin@.service"})

    def test_what_can_be_enabled(self):
        # Enabling the target is the one way the instances start at boot,
        # and the harvest's timer the one way it runs: the links the
        # packages forget on purge.  What the other lines do is shown where
        # they run, by service.in_guest.
        with tempfile.TemporaryDirectory() as root:
            unitdir = os.path.join(install(root, "/usr"), "lib/systemd/system")
            got = {u: unit(os.path.join(unitdir, u)).get(("Install", "WantedBy"))
                   for u in UNITS}
        self.assertEqual(got, {u: None for u in UNITS} | {
            "idlespin.target": ["multi-user.target"],
            "idlespin-harvest.timer": ["timers.target"]})


class Generator(unittest.TestCase):
    def test_one_instance_per_usable_processor(self):
        generator = os.path.join(SOURCE, "systemd", "idlespin-generator.in")
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(tmp, "idlespin-generator")
            with open(generator) as f:
                text = f.read().replace("@unitdir@", "/x")
            with open(script, "w") as f:
                f.write(text)
            os.chmod(script, 0o755)
            allowed = sorted(os.sched_getaffinity(0))
            for cpus in (None, allowed[:1], allowed[-2:]):
                with self.subTest(cpus=cpus):
                    n = len(cpus or allowed)
                    self.assertEqual(
                        generate(script, cpus),
                        {f"idlespin@{i}.service": "/x/idlespin@.service"
                         for i in range(n)})
            # Run again over its own output, as on daemon-reload.
            with tempfile.TemporaryDirectory() as out:
                for _ in range(2):
                    subprocess.run([script, out, out, out], check=True)
                self.assertEqual(len(os.listdir(
                    os.path.join(out, "idlespin.target.wants"))), len(allowed))


# systemctl as follow-cpus calls it: each call's arguments are noted, and
# list-units answers with the units in $RUNNING.
SYSTEMCTL = """#!/bin/sh
echo "$*" >>"$CALLS"
[ "$1" = list-units ] && printf '%s loaded active running x\\n' $RUNNING
exit 0
"""


class FollowCpus(unittest.TestCase):
    """What follow-cpus asks of systemd, for the instances running and the
    processors there are; the guest test shows it on real hotplug."""

    def calls(self, cpus, running):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "systemctl"), "w") as f:
                f.write(SYSTEMCTL)
            os.chmod(os.path.join(tmp, "systemctl"), 0o755)
            calls = os.path.join(tmp, "calls")
            env = {**os.environ, "PATH": tmp + ":" + os.environ["PATH"],
                   "CALLS": calls, "RUNNING": " ".join(running)}
            subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), "sh",
                            os.path.join(SOURCE, "systemd", "idlespin-cpus.in")],
                           env=env, check=True)
            with open(calls) as f:
                return f.read().splitlines()

    def test_starts_the_missing_and_stops_those_above(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs 2 CPUs")
        one, two = allowed[:1], allowed[:2]
        listed = ("list-units --plain --no-legend "
                  "--state=active,activating,reloading idlespin@*.service")
        start1 = "--no-block start idlespin@0.service"
        start2 = start1 + " idlespin@1.service"
        cases = [
            # cpus, running, stopped
            (two, [], []),
            (two, ["idlespin@0.service"], []),
            (one, ["idlespin@0.service", "idlespin@1.service"], ["idlespin@1.service"]),
            (one, ["idlespin@0.service", "idlespin@10.service", "idlespin@2.service"],
             ["idlespin@10.service", "idlespin@2.service"]),
            # Started by hand under another name: not one of ours to stop.
            (one, ["idlespin@x.service", "idlespin@.service", "idlespin@1a.service"], []),
        ]
        for cpus, running, stopped in cases:
            with self.subTest(cpus=len(cpus), running=running):
                self.assertEqual(self.calls(cpus, running),
                                 [start2 if len(cpus) == 2 else start1, listed] +
                                 [f"--no-block stop {u}" for u in stopped])


# systemctl of release $VERSION, as far as the harvest needs it: -p with
# --value from 230, -P from 246, each refused before as systemctl refuses an
# option it does not know.  $NSEC is the slice's count; with $FAIL set it
# fails as systemctl does when systemd does not answer.
HARVEST_SYSTEMCTL = """#!/bin/sh
[ -z "${FAIL:-}" ] || { echo "Failed to connect to bus" >&2; exit 1; }
value= prop= unit=
while [ $# -gt 0 ]; do
	case $1 in
	-P) [ "$VERSION" -ge 246 ] || { echo "systemctl: invalid option -- 'P'" >&2; exit 1; }
	    prop=$2 value=1; shift ;;
	--value) [ "$VERSION" -ge 230 ] || { echo "systemctl: unrecognized option '--value'" >&2; exit 1; }
	    value=1 ;;
	-p) prop=$2; shift ;;
	--property=*) prop=${1#*=} ;;
	show) ;;
	*.slice) unit=$1 ;;
	*) echo "fixture: unexpected $1" >&2; exit 9 ;;
	esac
	shift
done
[ "$prop $unit" = "CPUUsageNSec idlespin.slice" ] || { echo "fixture: asked $prop of $unit" >&2; exit 9; }
if [ -n "$value" ]; then echo "$NSEC"; else echo "CPUUsageNSec=$NSEC"; fi
"""
METRIC = "idlespin_cpu_seconds_total"


def prom(seconds):
    """The harvest's file, whole, for a count of SECONDS."""
    return (f"# HELP {METRIC} CPU time idlespin.slice has used since it "
            f"started; 0 while it is stopped.\n# TYPE {METRIC} counter\n"
            f"{METRIC} {seconds}\n")


class Harvest(unittest.TestCase):
    """The harvest's file as node_exporter reads it; the guest test shows
    the timer writing the slice's real count."""

    def harvest(self, nsec, folder, version=257, fail=False):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "systemctl"), "w") as f:
                f.write(HARVEST_SYSTEMCTL)
            os.chmod(os.path.join(tmp, "systemctl"), 0o755)
            env = {**os.environ, "PATH": tmp + ":" + os.environ["PATH"],
                   "NSEC": nsec, "VERSION": str(version),
                   **({"FAIL": "1"} if fail else {})}
            return subprocess.run(
                ["sh", os.path.join(SOURCE, "systemd", "idlespin-harvest.in"),
                 folder], env=env, capture_output=True, text=True)

    def test_the_count_in_seconds_to_the_nanosecond(self):
        cases = [
            # systemd release, CPUUsageNSec, the sample written
            (257, "0", "0.000000000"),
            (257, "1", "0.000000001"),
            (230, "1500000000", "1.500000000"),
            (245, "123456789012", "123.456789012"),
            # Past 2^63: where the shell's arithmetic would wrap.
            (257, "18446744073709551614", "18446744073.709551614"),
            # The slice stopped: its count starts again, from 0.
            (257, "[not set]", "0.000000000"),
            (230, "18446744073709551615", "0.000000000"),
        ]
        for version, nsec, sample in cases:
            with self.subTest(version=version, nsec=nsec), \
                    tempfile.TemporaryDirectory() as d:
                run = self.harvest(nsec, d, version)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                # Only the file, readable by node_exporter's own user.
                self.assertEqual(os.listdir(d), ["idlespin.prom"])
                path = os.path.join(d, "idlespin.prom")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
                with open(path) as f:
                    self.assertEqual(f.read(), prom(sample))

    def test_a_failure_says_so_and_keeps_the_last_figure(self):
        # The last figure stays, and ages: what the stale-harvest alert
        # reads (monitoring/).
        cases = [
            # what is wrong, systemd release, count, systemd answers, said
            ("systemd does not answer", 257, "6000000000", False,
             "Failed to connect"),
            ("systemctl before --value", 229, "6000000000", True,
             "unrecognized option '--value'"),
            ("no such property", 257, "", True,
             "systemctl gave no count for idlespin.slice: ''"),
            ("not a count", 257, "6e9", True,
             "systemctl gave no count for idlespin.slice: '6e9'"),
        ]
        for what, version, nsec, answers, said in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                self.assertEqual(self.harvest("5000000000", d).returncode, 0)
                run = self.harvest(nsec, d, version, fail=not answers)
                self.assertEqual(run.returncode, 1)
                self.assertIn(said, run.stderr)
                self.assertEqual(os.listdir(d), ["idlespin.prom"])
                with open(os.path.join(d, "idlespin.prom")) as f:
                    self.assertEqual(f.read(), prom("5.000000000"))
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "none")
            run = self.harvest("5", missing)
            self.assertEqual(run.returncode, 1)
            self.assertIn(f"{missing}: no such directory", run.stderr)
            self.assertFalse(os.path.exists(missing))

    def test_node_exporter_reads_it(self):
        exporter = shutil.which("prometheus-node-exporter")
        if not exporter:
            self.skipTest("no prometheus-node-exporter (tools/setup --all)")
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(self.harvest("2500000001", d).returncode, 0)
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            with subprocess.Popen(
                    [exporter, f"--web.listen-address=127.0.0.1:{port}",
                     "--collector.disable-defaults", "--collector.textfile",
                     f"--collector.textfile.directory={d}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    text=True) as server:
                try:
                    for _ in range(100):
                        try:
                            with urllib.request.urlopen(
                                    f"http://127.0.0.1:{port}/metrics") as r:
                                text = r.read().decode()
                            break
                        except OSError:
                            if server.poll() is not None:
                                self.fail(server.stderr.read())
                            time.sleep(0.1)
                    else:
                        self.fail("node_exporter did not answer in 10 s")
                finally:
                    server.terminate()
        got = dict(line.rsplit(" ", 1) for line in text.splitlines()
                   if line and not line.startswith("#"))
        self.assertEqual(got.get("node_textfile_scrape_error"), "0")
        self.assertEqual(float(got[METRIC]), 2.500000001)
        self.assertIn(f"# TYPE {METRIC} counter", text)


class Analyze(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        cls.unitdir = os.path.join(install(cls.root, "/usr"),
                                   "lib/systemd/system")
        for name in SYSTEM_UNITS:
            shutil.copy(os.path.join("/lib/systemd/system", name), cls.unitdir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def analyze(self, *args, units=UNITS):
        return subprocess.run(["systemd-analyze", *args, "--root", self.root,
                               *[os.path.join("usr/lib/systemd/system", u)
                                 for u in units]],
                              capture_output=True, text=True, cwd=self.root)

    def test_verify(self):
        run = self.analyze("verify", "--man=no")
        self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_sandbox_exposure(self):
        # Only a service runs anything; a slice or target has no sandbox.
        run = self.analyze("security", "--offline=true", "--no-pager",
                           units=["idlespin@.service"])
        print("\n".join(line for line in run.stdout.splitlines()
                        if line.startswith(("✗", "→"))))
        score = re.search(r"Overall exposure level for idlespin@\S*: "
                          r"([0-9.]+)", run.stdout)
        self.assertIsNotNone(score, run.stdout + run.stderr)
        self.assertLessEqual(float(score[1]), 0.5)
        # What is left open must be only what the program needs.
        # sched_setscheduler, the program's one call, must stay allowed.
        self.assertIn("@resources is included (e.g. sched_setscheduler "
                      "is allowed)", run.stdout)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    unittest.main(verbosity=2)
