"""The native idlespin, run and watched from outside through /proc and strace.

usage: test_native.py [unittest arguments]
with IDLESPIN set to the binary and DENY_SCHED to the tests' deny_sched.
"""
import os
import signal
import subprocess
import tempfile
import time
import unittest

IDLESPIN = os.environ["IDLESPIN"]
DENY_SCHED = os.environ.get("DENY_SCHED")
SCHED_OTHER, SCHED_IDLE = 0, 5
TICK = os.sysconf("SC_CLK_TCK")


def stat(pid):
    """Fields of /proc/PID/stat, numbered as in proc(5) (field 1 is the pid)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return [None, pid, None] + text[text.rindex(")") + 2:].split()


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f)


def policy(pid):
    return int(stat(pid)[41])


def cpu_seconds(pid):
    """User and system time of the process so far."""
    s = stat(pid)
    return (int(s[14]) + int(s[15])) / TICK


def busy_share(pid, seconds):
    """The share of wall time the process spent on a CPU over the next while."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def find_idlespin(pid):
    """pid, or the descendant of it, that runs idlespin; None while none does."""
    try:
        if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(IDLESPIN):
            return pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return None
    for child in children:
        found = find_idlespin(child)
        if found:
            return found
    return None


def default_signals():
    # As from a terminal: a test runner's background job may ignore SIGINT.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


class Spinner:
    """idlespin started with the given command prefix, stopped by its pid."""

    def __init__(self, argv=(), prefix=(), want=SCHED_IDLE, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        popen.setdefault("preexec_fn", default_signals)
        self.proc = subprocess.Popen([*prefix, IDLESPIN, *argv], **popen)
        # Wait until idlespin, maybe a child of the prefix, has started up.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"idlespin ended at once: {self.stop()}")
            self.pid = find_idlespin(self.proc.pid)
            if self.pid and policy(self.pid) == want \
                    and cpu_seconds(self.pid) > 0:
                return
            time.sleep(0.01)
        self.pid = self.proc.pid
        self.stop()
        raise AssertionError(f"idlespin never reached policy {want}")

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGKILL):
        """Send sig to idlespin, wait; (returncode, stdout, stderr)."""
        if self.proc.poll() is None:
            os.kill(self.pid, sig)
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def spare_cpu():
    """One CPU this test may use, the last it is allowed."""
    return max(os.sched_getaffinity(0))


class Scheduling(unittest.TestCase):
    def test_idle_policy_and_nothing_else_changed(self):
        last = spare_cpu()
        cases = [  # (nice it starts with, CPUs it may run on)
            (0, None),
            (5, {last}),
            (19, {0, last}),
        ]
        for nice, cpus in cases:
            with self.subTest(nice=nice, cpus=cpus):
                def start():
                    default_signals()
                    os.nice(nice)
                    if cpus:
                        os.sched_setaffinity(0, cpus)
                with Spinner(preexec_fn=start) as s:
                    st, fields = status(s.pid), stat(s.pid)
                    self.assertEqual(policy(s.pid), SCHED_IDLE)
                    self.assertEqual(int(fields[19]), nice)
                    self.assertEqual(os.sched_getaffinity(s.pid),
                                     cpus or os.sched_getaffinity(0))
                    self.assertEqual(st["Threads"], "1")
                    self.assertEqual(os.listdir(f"/proc/{s.pid}/task"),
                                     [str(s.pid)])

    def test_keeps_a_free_cpu_busy(self):
        with Spinner(prefix=["taskset", "-c", str(spare_cpu())]) as s:
            share = busy_share(s.pid, 2)
        print(f"CPU time over wall time on a free CPU: {share:.3f}")
        self.assertGreater(share, 0.8)

    def test_memory_stays_put(self):
        with Spinner() as s:
            time.sleep(0.2)
            keys = ["VmRSS", "VmSize", "VmData", "VmStk"]
            before = status(s.pid), stat(s.pid)
            time.sleep(2)
            after = status(s.pid), stat(s.pid)
        for key in keys:
            self.assertEqual(before[0][key], after[0][key], key)
        # No page is touched for the first time while spinning.
        self.assertEqual(before[1][10], after[1][10], "minor faults")
        self.assertEqual(before[1][12], after[1][12], "major faults")


# (name, arguments, environment); the environment None means the test's own.
ARGUMENT_CASES = [
    ("none", [], None),
    ("many", [f"arg{i}" for i in range(5000)], None),
    ("very long", ["x" * 100_000, "y" * 100_000], None),
    ("unbalanced quotes", ['"', "'", 'say "hi', "it's", "\\"], None),
    ("not UTF-8", [b"\xff\xfe", b"\xc3(", b"caf\xe9"],
     {b"PATH": b"/usr/bin:/bin", b"NOT_UTF8": b"\xff\xfe\xc3(",
      b"\xe9t\xe9": b"latin-1"}),
    ("empty environment", ["--help", "-v", "/?"], {}),
    ("large environment", [], {f"VAR{i}": "v" * 100 for i in range(2000)}),
]


def closed_descriptors():
    default_signals()
    for fd in (0, 1, 2):
        os.close(fd)


class Quiet(unittest.TestCase):
    """Whatever it is given, it spins at idle, says nothing, makes nothing."""

    def run_case(self, argv=(), env=None, **popen):
        with tempfile.TemporaryDirectory() as cwd:
            s = Spinner(argv, env=env, cwd=cwd, **popen)
            time.sleep(0.3)
            self.assertTrue(s.alive())
            self.assertEqual(policy(s.pid), SCHED_IDLE)
            code, out, err = s.stop()
            self.assertEqual(code, -signal.SIGKILL)
            self.assertEqual(os.listdir(cwd), [])
        return out, err

    def test_arguments_and_environment_are_ignored(self):
        for name, argv, env in ARGUMENT_CASES:
            with self.subTest(name):
                self.assertEqual(self.run_case(argv, env), (b"", b""))

    def test_standard_descriptors_are_not_used(self):
        with open("/dev/full", "wb") as full:
            cases = {
                "closed": dict(stdin=None, stdout=None, stderr=None,
                               preexec_fn=closed_descriptors),
                "/dev/null": dict(stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL),
                "/dev/full": dict(stdout=full, stderr=full),
                "pipes": dict(stdin=subprocess.PIPE),
            }
            for name, popen in cases.items():
                with self.subTest(name):
                    out, err = self.run_case(**popen)
                    self.assertFalse(out)
                    self.assertFalse(err)


class Syscalls(unittest.TestCase):
    def test_nothing_after_the_priority_call(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace")
            s = Spinner(prefix=["strace", "-f", "-qq", "-o", log])
            time.sleep(1)
            s.stop(signal.SIGTERM)
            with open(log) as f:
                calls = [line.split(None, 1)[1] for line in f]
        names = [c.split("(", 1)[0] for c in calls]
        self.assertIn("sched_setscheduler", names, calls)
        at = names.index("sched_setscheduler")
        self.assertEqual(calls[at], "sched_setscheduler(0, SCHED_IDLE, [0]) = 0\n")
        # Then nothing but the end it was given.
        self.assertEqual(calls[at + 1:], [
            "--- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, "
            f"si_pid={os.getpid()}, si_uid={os.getuid()}}} ---\n",
            "+++ killed by SIGTERM +++\n"])
        self.assertEqual(names.count("sched_setscheduler"), 1)
        for forbidden in ("write", "clone", "clone3", "fork", "mkdir",
                          "creat", "socket", "sched_setaffinity",
                          "setpriority"):
            self.assertNotIn(forbidden, names)
        for call in calls:
            if call.startswith("open"):
                self.assertNotIn("O_CREAT", call)


@unittest.skipUnless(DENY_SCHED, "needs deny_sched")
class Refused(unittest.TestCase):
    def test_spins_on_at_its_old_policy_silently(self):
        with tempfile.TemporaryDirectory() as cwd:
            s = Spinner(prefix=[DENY_SCHED], want=SCHED_OTHER, cwd=cwd)
            share = busy_share(s.pid, 1)
            self.assertTrue(s.alive())
            self.assertEqual(policy(s.pid), SCHED_OTHER)
            self.assertEqual(s.stop(), (-signal.SIGKILL, b"", b""))
            self.assertEqual(os.listdir(cwd), [])
        self.assertGreater(share, 0.3)


class Signals(unittest.TestCase):
    def test_ends_by_the_signal_it_is_sent(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                    signal.SIGQUIT, signal.SIGKILL):
            with self.subTest(sig.name), \
                    tempfile.TemporaryDirectory() as cwd:
                s = Spinner(cwd=cwd)
                time.sleep(0.1)
                code, out, err = s.stop(sig)
                self.assertEqual(code, -sig)
                self.assertEqual((out, err), (b"", b""))
                # SIGQUIT's core dump, if any, goes where the system says.
                self.assertEqual([f for f in os.listdir(cwd)
                                  if not f.startswith("core")], [])


def neighbour_share(prefix=(), want=SCHED_IDLE, seconds=3):
    """Share of a CPU the spinner takes from a busy normal process beside it.

    Both are pinned to one CPU, in this test's own session (a spinner in a
    session of its own would get half of it from autogroup scheduling).
    """
    pin = ["taskset", "-c", str(spare_cpu())]
    worker = subprocess.Popen([*pin, "sh", "-c", "while :; do :; done"])
    try:
        time.sleep(0.3)
        with Spinner(prefix=[*pin, *prefix], want=want) as s:
            time.sleep(0.3)
            c0 = cpu_seconds(worker.pid), cpu_seconds(s.pid)
            t0 = time.monotonic()
            time.sleep(seconds)
            wall = time.monotonic() - t0
            c1 = cpu_seconds(worker.pid), cpu_seconds(s.pid)
    finally:
        worker.kill()
        worker.wait()
    return (c1[0] - c0[0]) / wall, (c1[1] - c0[1]) / wall


class Yielding(unittest.TestCase):
    def test_gives_way_to_a_busy_process(self):
        worker, spinner = neighbour_share()
        print(f"busy worker {worker:.3f} of the CPU, idlespin {spinner:.4f}")
        self.assertGreater(worker, 0.9)
        self.assertLess(spinner, 0.05)

    @unittest.skipUnless(DENY_SCHED, "needs deny_sched")
    def test_measure_sees_a_spinner_that_does_not_yield(self):
        worker, spinner = neighbour_share([DENY_SCHED], want=SCHED_OTHER)
        print(f"not yielding: worker {worker:.3f}, spinner {spinner:.3f}")
        self.assertGreater(spinner, 0.3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
