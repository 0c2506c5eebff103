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

import harness
from harness import SCHED_IDLE, SCHED_OTHER, cpu_seconds, freest_cpu, harvest, stat

IDLESPIN = os.environ["IDLESPIN"]
DENY_SCHED = os.environ.get("DENY_SCHED")


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f)


def policy(pid):
    return int(stat(pid)[41])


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


class Spinner(harness.Started):
    """idlespin started with the given command prefix, in a process group of
    its own within this session, waited for until it runs at policy want."""

    def __init__(self, argv=(), prefix=(), want=SCHED_IDLE, **popen):
        self.want = want
        self.awaited = f"idlespin at policy {want}"
        super().__init__([*prefix, IDLESPIN, *argv], **popen)

    def ready(self):
        # idlespin may be a child of the prefix.
        pid = find_idlespin(self.proc.pid)
        if pid and policy(pid) == self.want and cpu_seconds(pid) > 0:
            self.pid = pid
            return True
        return False


class Scheduling(unittest.TestCase):
    def test_idle_policy_and_nothing_else_changed(self):
        # Spinner itself fails unless idlespin reaches SCHED_IDLE.
        for nice, cpus in harness.START_CASES:
            with self.subTest(nice=nice, cpus=cpus):
                with Spinner(nice=nice, cpus=cpus) as s:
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


class Quiet(harness.QuietChecks, unittest.TestCase):
    def run_case(self, argv=(), env=None, **popen):
        with tempfile.TemporaryDirectory() as cwd:
            with Spinner(argv, env=env, cwd=cwd, **popen) as s:
                time.sleep(0.3)
                self.assertTrue(s.alive())
                code, out, err = s.stop()
            self.assertEqual(code, -signal.SIGKILL)
            self.assertEqual(os.listdir(cwd), [])
        return out, err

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
        harness.check_calls(self, list(zip(names, calls)))


@unittest.skipUnless(DENY_SCHED, "needs deny_sched")
class Refused(unittest.TestCase):
    def test_spins_on_at_its_old_policy_silently(self):
        last = max(os.sched_getaffinity(0))
        with tempfile.TemporaryDirectory() as cwd:
            with Spinner(prefix=[DENY_SCHED], want=SCHED_OTHER, cwd=cwd,
                         nice=3, cpus={0, last}) as s:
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
        for sig in harness.ENDING_SIGNALS:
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
