"""The native idlespin, run and watched from outside through /proc and strace.

usage: test_native.py [unittest arguments]
with IDLESPIN set to the binary and DENY_SCHED to the tests' deny_sched.
"""
import os
import select
import signal
import statistics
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
    """CPU time of the process's threads so far, from the scheduler."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def idle_seconds(cpus):
    """Idle time so far of the given CPUs together, from /proc/stat."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name[3:].isdigit() and int(name[3:]) in cpus:
                total += int(fields[3]) + int(fields[4])  # idle, iowait
    return total / TICK


def harvest(pid, seconds, cpu=cpu_seconds):
    """(CPU taken, CPU spare) over the next while, as shares of one CPU;
    cpu(pid) reads the time taken.

    Spare is what the CPUs the process may use had left beyond other work:
    its own time plus their idle time, at most one CPU.  The machine is
    shared, so only this says whether a spinner took what it could.
    """
    cpus = os.sched_getaffinity(pid)
    c0, i0, t0 = cpu(pid), idle_seconds(cpus), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    took = (cpu(pid) - c0) / wall
    return took, min(1, took + (idle_seconds(cpus) - i0) / wall)


def freest_cpu():
    """The CPU this test may use that has been idle longest just now."""
    cpus = sorted(os.sched_getaffinity(0))
    before = [idle_seconds({c}) for c in cpus]
    time.sleep(0.3)
    return max(cpus, key=lambda c: idle_seconds({c}) - before[cpus.index(c)])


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
    """idlespin started with the given command prefix, in a process group of
    its own within this session; it ends with the test, pass or fail."""

    def __init__(self, argv=(), prefix=(), want=SCHED_IDLE, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        popen.setdefault("preexec_fn", default_signals)
        self.proc = subprocess.Popen([*prefix, IDLESPIN, *argv],
                                     process_group=0, **popen)
        self.pid = self.proc.pid
        # Wait until idlespin, maybe a child of the prefix, has started up.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"idlespin ended at once: {self.stop()}")
            pid = find_idlespin(self.proc.pid)
            if pid and policy(pid) == want and cpu_seconds(pid) > 0:
                self.pid = pid
                return
            time.sleep(0.01)
        self.stop()
        raise AssertionError(f"idlespin never reached policy {want}")

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGKILL):
        """Send sig to idlespin, wait; (returncode, stdout, stderr).
        Whatever is left of its process group is killed too."""
        if getattr(self, "ended", None):
            return self.ended
        try:
            if self.proc.poll() is None:
                os.kill(self.pid, sig)
            out, err = self.proc.communicate(timeout=10)
        finally:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.ended = self.proc.returncode, out, err
        return self.ended

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Scheduling(unittest.TestCase):
    def test_idle_policy_and_nothing_else_changed(self):
        # Spinner itself fails unless idlespin reaches SCHED_IDLE.
        last = max(os.sched_getaffinity(0))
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
                    self.assertEqual(int(stat(s.pid)[19]), nice)
                    self.assertEqual(os.sched_getaffinity(s.pid),
                                     cpus or os.sched_getaffinity(0))
                    self.assertEqual(os.listdir(f"/proc/{s.pid}/task"),
                                     [str(s.pid)])

    def test_takes_what_its_cpu_has_spare(self):
        with Spinner(prefix=["taskset", "-c", str(freest_cpu())]) as s:
            took, spare = harvest(s.pid, 2)
        print(f"took {took:.3f} of a CPU that had {spare:.3f} spare")
        self.assertGreater(took, 0)
        self.assertGreater(took, 0.8 * spare)

    @unittest.skipUnless(DENY_SCHED, "needs deny_sched")
    def test_no_start_up_work_before_the_priority_change(self):
        # Killed at its first scheduling call: the CPU time it used until
        # then, against a whole run of /bin/true started the same way.
        def cpu_until_the_call(program):
            pid = os.posix_spawn(DENY_SCHED, [DENY_SCHED, "-k", program],
                                 os.environ)
            _, _, usage = os.wait4(pid, 0)
            return usage.ru_utime + usage.ru_stime
        spin = statistics.median(cpu_until_the_call(IDLESPIN) for _ in range(7))
        true = statistics.median(cpu_until_the_call("/bin/true") for _ in range(7))
        print(f"CPU time before the priority call {spin * 1e3:.2f} ms, "
              f"/bin/true's whole run {true * 1e3:.2f} ms")
        self.assertLess(spin, 4 * true)

    def test_memory_stays_put(self):
        keys = ["VmRSS", "VmSize", "VmData", "VmStk"]
        with Spinner() as s:
            samples = []
            for _ in range(11):
                samples.append((status(s.pid), stat(s.pid)))
                time.sleep(0.2)
        first, last = samples[0], samples[-1]
        for key in keys[1:]:
            self.assertEqual(first[0][key], last[0][key], key)
        # Reclaim or a late first touch may move a page or so; no trend.
        page = os.sysconf("SC_PAGE_SIZE") // 1024
        rss = [int(st["VmRSS"].split()[0]) for st, _ in samples]
        self.assertLessEqual(max(rss) - min(rss), 16 * page, rss)
        self.assertLessEqual(statistics.median(rss[-4:])
                             - statistics.median(rss[:4]), page, rss)
        # Hardly a page is touched for the first time while spinning.
        self.assertLessEqual(int(last[1][10]) - int(first[1][10]), 4,
                             "minor faults")
        self.assertEqual(first[1][12], last[1][12], "major faults")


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
            with Spinner(argv, env=env, cwd=cwd, **popen) as s:
                time.sleep(0.3)
                self.assertTrue(s.alive())
                code, out, err = s.stop()
            self.assertEqual(code, -signal.SIGKILL)
            self.assertEqual(os.listdir(cwd), [])
        return out, err

    def test_arguments_and_environment_are_ignored(self):
        for name, argv, env in ARGUMENT_CASES:
            with self.subTest(name):
                self.assertEqual(self.run_case(argv, env), (b"", b""))

    def test_nothing_written_to_a_terminal(self):
        # A terminal gets each line as it is written, not when a buffer
        # fills: output held back on a pipe shows here.
        master, slave = os.openpty()
        try:
            self.run_case(stdin=slave, stdout=slave, stderr=slave)
            os.close(slave)
            slave = None
            seen = b""
            while select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: no writer is left
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(seen, b"")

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
            with Spinner(prefix=["strace", "-f", "-qq", "-o", log]) as s:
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
        last = max(os.sched_getaffinity(0))

        def start():
            default_signals()
            os.nice(3)
            os.sched_setaffinity(0, {0, last})
        with tempfile.TemporaryDirectory() as cwd:
            with Spinner(prefix=[DENY_SCHED], want=SCHED_OTHER, cwd=cwd,
                         preexec_fn=start) as s:
                took, spare = harvest(s.pid, 1)
                self.assertTrue(s.alive())
                self.assertEqual(policy(s.pid), SCHED_OTHER)
                self.assertEqual(int(stat(s.pid)[19]), 3, "nice")
                self.assertEqual(os.sched_getaffinity(s.pid), {0, last})
                self.assertEqual(s.stop(), (-signal.SIGKILL, b"", b""))
            self.assertEqual(os.listdir(cwd), [])
        self.assertGreater(took, 0.8 * spare)


class Signals(unittest.TestCase):
    def test_ends_by_the_signal_it_is_sent(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                    signal.SIGQUIT, signal.SIGKILL):
            with self.subTest(sig.name), \
                    tempfile.TemporaryDirectory() as cwd:
                with Spinner(cwd=cwd) as s:
                    time.sleep(0.1)
                    code, out, err = s.stop(sig)
                self.assertEqual(code, -sig)
                self.assertEqual((out, err), (b"", b""))
                # SIGQUIT's core dump, if any, goes where the system says.
                self.assertEqual([f for f in os.listdir(cwd)
                                  if not f.startswith("core")], [])


def neighbour_share(prefix=(), want=SCHED_IDLE, seconds=3):
    """CPU time of a busy normal process and of the spinner beside it.

    Both are pinned to one CPU, in this test's own session (a spinner in a
    session of its own would get half of it from autogroup scheduling).
    Other work on the machine may take some of that CPU from both.
    """
    pin = ["taskset", "-c", str(freest_cpu())]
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
        self.assertGreater(worker, 0)
        self.assertLess(spinner, 0.05 * (worker + spinner))

    @unittest.skipUnless(DENY_SCHED, "needs deny_sched")
    def test_measure_sees_a_spinner_that_does_not_yield(self):
        worker, spinner = neighbour_share([DENY_SCHED], want=SCHED_OTHER)
        print(f"not yielding: worker {worker:.3f}, spinner {spinner:.3f}")
        self.assertGreater(spinner, 0.3 * (worker + spinner))


if __name__ == "__main__":
    unittest.main(verbosity=2)
