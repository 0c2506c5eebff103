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


def scripts(tmp):
    """The generator and follow-cpus from the source tree, as installed
    under TMP: the generator's path, and follow-cpus's."""
    made = []
    for src, dst in (("idlespin-generator.in", "idlespin-generator"),
                     ("idlespin-cpus.in", "lib/idlespin/follow-cpus")):
        with open(os.path.join(SOURCE, "systemd", src)) as f:
            text = f.read().replace("@unitdir@", "/x").replace("@libdir@",
                                                               tmp + "/lib")
        path = os.path.join(tmp, dst)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        made.append(path)
    return made


class Generator(unittest.TestCase):
    def test_one_instance_per_usable_processor(self):
        with tempfile.TemporaryDirectory() as tmp:
            script, _ = scripts(tmp)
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

    def calls(self, cpus, running, **setting):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "systemctl"), "w") as f:
                f.write(SYSTEMCTL)
            os.chmod(os.path.join(tmp, "systemctl"), 0o755)
            calls = os.path.join(tmp, "calls")
            env = {**os.environ, "PATH": tmp + ":" + os.environ["PATH"],
                   "CALLS": calls, "RUNNING": " ".join(running), **setting}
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


def fake_sysfs(root, cpus, possible=None, name="thread_siblings_list"):
    """Under ROOT, /sys's processors: CPUS maps each number to (online, its
    siblings' list), online None for no "online" file (CPU 0's way), the
    list None for no topology (an offline processor's, on older kernels)."""
    top = os.path.join(root, "sys/devices/system/cpu")
    for n, (online, siblings) in cpus.items():
        d = os.path.join(top, f"cpu{n}")
        os.makedirs(d)
        if online is not None:
            with open(os.path.join(d, "online"), "w") as f:
                f.write("1\n" if online else "0\n")
        if siblings is not None:
            os.makedirs(os.path.join(d, "topology"))
            with open(os.path.join(d, "topology", name), "w") as f:
                f.write(siblings + "\n")
    if possible:
        with open(os.path.join(top, "possible"), "w") as f:
            f.write(possible + "\n")


def two_threads(off=()):
    """8 logical processors, 2 to a core, siblings 0,4 1,5 2,6 3,7, as Intel
    numbers them; OFF switched off."""
    return {n: (n not in off if n else None,
                f"{n % 4},{n % 4 + 4}") for n in range(8)}


class PerCore(unittest.TestCase):
    """Which instances IDLESPIN_PER=core decides, on made-up sysfs trees;
    the guest test shows them on a real one."""

    TOPOLOGIES = [
        # name, {cpu: (online, siblings)}, instances per core
        ("one thread per core", {n: (None if n == 0 else True, str(n))
                                 for n in range(4)}, [0, 1, 2, 3]),
        ("two threads, siblings 0,4", two_threads(), [0, 1, 2, 3]),
        ("siblings as ranges", {n: (None if n == 0 else True,
                                    f"{n & ~1}-{n | 1}") for n in range(6)},
         [0, 2, 4]),
        ("a sibling offline", two_threads(off={5, 6}), [0, 1, 2, 3]),
        ("the lowest sibling offline", two_threads(off={1}), [0, 2, 3, 5]),
        ("both siblings offline", two_threads(off={1, 5}), [0, 2, 3]),
        # Older kernels take an offline processor's topology away, and drop
        # it from its siblings' lists.
        ("the lowest offline, no topology",
         {0: (None, "0,2"), 1: (False, None), 2: (True, "0,2"),
          3: (True, "3")}, [0, 3]),
        ("no topology at all", {0: (None, None), 1: (True, None),
                                2: (False, None)}, [0, 1]),
        ("three threads, listed out of order, one off",
         {n: (None if n == 0 else n != 3, f"{n - n % 3 + 2},{n - n % 3}-"
              f"{n - n % 3 + 1}") for n in range(9)}, [0, 4, 6]),
    ]

    def listed(self, cpus, per, name="thread_siblings_list"):
        with tempfile.TemporaryDirectory() as root:
            fake_sysfs(root, cpus, name=name)
            run = subprocess.run(
                ["sh", os.path.join(SOURCE, "systemd", "idlespin-cpus.in"),
                 "list"], env={**os.environ, "IDLESPIN_ROOT": root,
                               "IDLESPIN_PER": per},
                capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return [int(i) for i in run.stdout.split()]

    def test_one_per_core_on_its_lowest_online_processor(self):
        per_cpu = list(range(len(os.sched_getaffinity(0))))
        for name, cpus, cores in self.TOPOLOGIES:
            for key in ("thread_siblings_list", "core_cpus_list"):
                with self.subTest(name, key=key):
                    self.assertEqual(self.listed(cpus, "core", key), cores)
            with self.subTest(name, per="cpu"):
                # The default ignores cores: one per usable processor.
                self.assertEqual(self.listed(cpus, "cpu"), per_cpu)

    def test_a_core_keeps_one_instance_as_its_processors_come_and_go(self):
        # Follow the calls follow-cpus makes as CPU 1, then 5, go off and
        # come back: core 1's instance moves to 5, then back to 1.
        steps = [((), [], [0, 1, 2, 3]),
                 ({1}, [0, 1, 2, 3], [0, 2, 3, 5]),
                 ({1, 5}, [0, 2, 3, 5], [0, 2, 3]),
                 ({5}, [0, 2, 3], [0, 1, 2, 3]),
                 ((), [0, 1, 2, 3], [0, 1, 2, 3])]
        allowed = sorted(os.sched_getaffinity(0))
        follow = FollowCpus()
        for off, running, want in steps:
            with self.subTest(off=sorted(off)), \
                    tempfile.TemporaryDirectory() as root:
                fake_sysfs(root, two_threads(off))
                calls = follow.calls(allowed, [f"idlespin@{i}.service"
                                               for i in running],
                                     IDLESPIN_PER="core", IDLESPIN_ROOT=root)
                self.assertEqual(calls[0], "--no-block start " + " ".join(
                    f"idlespin@{i}.service" for i in want))
                self.assertEqual(calls[2:], [
                    f"--no-block stop idlespin@{i}.service"
                    for i in running if i not in want])

    def test_a_setting_it_does_not_know_fails(self):
        run = subprocess.run(
            ["/bin/sh", os.path.join(SOURCE, "systemd", "idlespin-cpus.in")],
            # Nothing to run: it must not get as far as systemctl.
            env={**os.environ, "IDLESPIN_PER": "cores", "PATH": "/nonexistent"},
            capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("IDLESPIN_PER=cores: neither cpu nor core", run.stderr)


class PerCoreAtBoot(unittest.TestCase):
    """The generator reads the setting from idlespin-cpus.service's drop-ins
    as systemd does, wants the instances follow-cpus would start and pins
    each processor the kernel could bring up."""

    DIRS = {"etc": "etc/systemd/system", "run": "run/systemd/system",
            "lib": "usr/lib/systemd/system"}
    CASES = [
        # drop-ins (folder, name, text), the setting it acts on
        ([], "cpu"),
        ([("etc", "per-core.conf", "Environment=IDLESPIN_PER=core")], "core"),
        ([("lib", "a.conf", 'Environment="IDLESPIN_PER=core" OTHER=1')],
         "core"),
        ([("lib", "a.conf", "Environment=A=1 'IDLESPIN_PER=core'")], "core"),
        # /etc hides the same name elsewhere.
        ([("lib", "a.conf", "Environment=IDLESPIN_PER=core"),
          ("etc", "a.conf", "Environment=IDLESPIN_PER=cpu")], "cpu"),
        # Read in the order of their names, whatever the folder.
        ([("etc", "a.conf", "Environment=IDLESPIN_PER=cpu"),
          ("run", "b.conf", "Environment=IDLESPIN_PER=core")], "core"),
        ([("lib", "a.conf", "Environment=IDLESPIN_PER=core"),
          ("etc", "b.conf", "Environment=")], "cpu"),
        ([("etc", "a.conf", "Environment=IDLESPIN_PER=core"),
          ("etc", "b.conf", "Environment=OTHER=1")], "core"),
        # Only [Service] sets it; not a .conf, not a drop-in.
        ([("etc", "a.conf", "Environment=IDLESPIN_PER=core", "Unit")], "cpu"),
        ([("etc", "a.conf.off", "Environment=IDLESPIN_PER=core")], "cpu"),
    ]

    def generated(self, dropins, cpus, possible=None):
        with tempfile.TemporaryDirectory() as tmp:
            generator, _ = scripts(tmp)
            root, out = os.path.join(tmp, "root"), os.path.join(tmp, "out")
            fake_sysfs(root, cpus, possible)
            for folder, name, line, *section in dropins:
                d = os.path.join(root, self.DIRS[folder],
                                 "idlespin-cpus.service.d")
                os.makedirs(d, exist_ok=True)
                with open(os.path.join(d, name), "w") as f:
                    f.write(f"[{(section or ['Service'])[0]}]\n{line}\n")
            os.makedirs(out)
            run = subprocess.run([generator, out, out, out], capture_output=True,
                                 text=True, env={**os.environ,
                                                 "IDLESPIN_ROOT": root})
            if run.returncode:
                return run
            wants = sorted(int(n[9:-8]) for n in os.listdir(
                os.path.join(out, "idlespin.target.wants")))
            pins = {}
            for d in os.listdir(out):
                if d.endswith(".service.d"):
                    with open(os.path.join(out, d, "per-core.conf")) as f:
                        pins[d] = f.read()
            return wants, pins

    def test_the_setting_as_systemd_reads_it(self):
        per_cpu = list(range(len(os.sched_getaffinity(0))))
        for dropins, per in self.CASES:
            with self.subTest(dropins=dropins):
                wants, pins = self.generated(dropins, two_threads(off={1}),
                                             "0-9")
                if per == "cpu":
                    self.assertEqual((wants, pins), (per_cpu, {}))
                else:
                    self.assertEqual(wants, [0, 2, 3, 5])
                    self.assertEqual(pins, {
                        f"idlespin@{i}.service.d":
                        f"[Service]\nCPUAffinity={i}\n" for i in range(10)})

    def test_pins_without_a_list_of_possible_processors(self):
        wants, pins = self.generated(
            [("etc", "x.conf", "Environment=IDLESPIN_PER=core")],
            two_threads())
        self.assertEqual(wants, [0, 1, 2, 3])
        self.assertEqual(sorted(pins), sorted(f"idlespin@{i}.service.d"
                                              for i in range(8)))

    def test_a_setting_it_does_not_know_wants_nothing(self):
        run = self.generated([("etc", "x.conf", "Environment=IDLESPIN_PER=smt")],
                             two_threads())
        self.assertEqual(run.returncode, 1)
        self.assertIn("IDLESPIN_PER=smt: neither cpu nor core", run.stderr)


# OpenRC's supervisor as the script calls it: its arguments are noted, and
# the command it supervises run once, with taskset, nice and setpriv that
# only say how they were called.
SUPERVISE = """#!/bin/sh
echo "supervise-daemon $1 $2" >>"$CALLS"
shift 6
# The daemon, then its arguments after the "--" that ends the options.
daemon=$1
shift 2
PATH=$STUBS "$daemon" "$@" >>"$CALLS"
"""
SAY = '#!/bin/sh\necho "${0##*/} $*"\n'


class OpenRCPerCore(unittest.TestCase):
    """OpenRC's script with IDLESPIN_PER=core from its conf.d: the instances
    follow-cpus decides, each pinned with taskset; by default, as before."""

    def started(self, per, cpus):
        with tempfile.TemporaryDirectory() as tmp:
            scripts(tmp)
            stubs, bin_ = os.path.join(tmp, "stubs"), os.path.join(tmp, "bin")
            for d, names, text in ((bin_, ["supervise-daemon"], SUPERVISE),
                                   (stubs, ["taskset", "nice", "setpriv"], SAY)):
                os.makedirs(d)
                for n in names:
                    with open(os.path.join(d, n), "w") as f:
                        f.write(text)
                    os.chmod(os.path.join(d, n), 0o755)
            with open(os.path.join(SOURCE, "openrc", "idlespin.in")) as f:
                text = f.read().replace("@libdir@", tmp + "/lib").replace(
                    "@bindir@", "/x")
            with open(os.path.join(tmp, "idlespin"), "w") as f:
                f.write(text)
            root = os.path.join(tmp, "root")
            fake_sysfs(root, cpus)
            os.makedirs(os.path.join(tmp, "cpu", "idlespin.idle"))
            calls = os.path.join(tmp, "calls")
            # A name no pidfile in /run has.
            name = f"idlespin-test-{os.getpid()}"
            run = subprocess.run(
                ["sh", "-c", f'. "$0" && cpu_root() {{ echo "{tmp}/cpu"; }} && '
                 'follow_cpus', os.path.join(tmp, "idlespin")],
                capture_output=True, text=True,
                env={**os.environ, "PATH": bin_ + ":" + os.environ["PATH"],
                     "CALLS": calls, "STUBS": stubs, "RC_SVCNAME": name,
                     "IDLESPIN_ROOT": root, **({"IDLESPIN_PER": per} if per
                                               else {})})
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with open(calls) as f:
                lines = f.read().replace(name, "idlespin").splitlines()
            return lines

    def test_one_per_core_each_pinned(self):
        cases = [(None, False), ("cpu", False), ("core", True)]
        for per, pinned in cases:
            with self.subTest(per=per):
                want = ([0, 2, 3, 5] if pinned else
                        range(len(os.sched_getaffinity(0))))
                self.assertEqual(self.started(per, two_threads(off={1})), [
                    line for i in want for line in (
                        f"supervise-daemon idlespin.{i} --start",
                        (f"taskset -c {i} " if pinned else "") +
                        "nice -n 19 setpriv --reuid=65534 --regid=65534 "
                        "--clear-groups --no-new-privs /x/idlespin")])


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

    def test_verify_pinned(self):
        # The generator's pins, where systemd reads them (verify does not
        # read a generator's folder): a bad line would show on stderr.
        with tempfile.TemporaryDirectory() as tmp:
            generator, _ = scripts(tmp)
            fake = os.path.join(tmp, "root")
            fake_sysfs(fake, two_threads(), "0-7")
            d = os.path.join(fake, "etc/systemd/system/idlespin-cpus.service.d")
            os.makedirs(d)
            with open(os.path.join(d, "per-core.conf"), "w") as f:
                f.write("[Service]\nEnvironment=IDLESPIN_PER=core\n")
            etc = os.path.join(self.root, "etc/systemd/system")
            subprocess.run([generator, etc, etc, etc], check=True,
                           env={**os.environ, "IDLESPIN_ROOT": fake})
        try:
            run = self.analyze("verify", "--man=no", units=[
                "idlespin@7.service"])
            self.assertEqual((run.returncode, run.stderr), (0, ""))
            with open(os.path.join(etc, "idlespin@7.service.d",
                                   "per-core.conf")) as f:
                self.assertIn("CPUAffinity=7\n", f.read())
        finally:
            shutil.rmtree(etc)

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
