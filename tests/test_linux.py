"""The Linux idlespin, run and watched from outside: natively, or another
machine's build under qemu-user.

qemu-user runs the program on the process's first thread and keeps threads
of its own beside it, so every check reads that thread (/proc/PID/task/PID,
which natively is the program's only one), and reads the program's system
calls from the emulator's log of them (qemu -strace) instead of strace,
which would show the emulator's.  What emulation cannot show, and so only
the native run checks (the x86-64 build proves it for the same source):

| group     | what                                    | why not under qemu-user                 |
|-----------|-----------------------------------------|-----------------------------------------|
| Footprint | memory, page faults; CPU time before    | they are the emulator's: its own memory |
|           | the priority call                       | and its start-up and translation        |
| Yielding  | the share of a CPU left to busy work    | the host ranks the emulator's thread,   |
|           |                                         | which the call moved: it proves qemu    |
| (thread count, in Scheduling)                       | the emulator has threads of its own     |

usage: test_linux.py [unittest arguments]
with IDLESPIN the program, DENY_SCHED the tests' deny_sched (this machine's
own, which refuses the priority change to whatever it runs), and EMULATOR
the qemu-user command line for another machine's program, empty for this
machine's. Exits 77, skipped, where others' work left the CPU too little
spare to judge whether it takes what is spare, all else having passed.
"""
import os
import re
import select
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import SCHED_IDLE, SCHED_OTHER, cpu_seconds, freest_cpu, harvest, stat

IDLESPIN = os.environ["IDLESPIN"]
DENY_SCHED = os.environ["DENY_SCHED"]
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
# A spinner takes nearly all its CPU had spare: the rest is ticks lost to
# the measurement and, under emulation, the emulator's own threads.
SPINS = 0.8
# Spare CPU-seconds below which what a spinner took says nothing.
SPARE_NEEDED = 0.2


def policy(pid):
    return int(stat(pid, thread=True)[41])


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f)


def parse_calls(path):
    """[(name, arguments, result)] in order, from strace's or qemu's log;
    a signal is ("---", text, None)."""
    calls = []
    if not os.path.exists(path):     # not yet opened
        return calls
    with open(path, errors="replace") as f:
        for line in f:
            line = re.sub(r"^\d+\s+", "", line.rstrip("\n"))
            if m := re.match(r"(\w+)\((.*)\)\s+= (.*)$", line):
                calls.append((m[1], m[2], m[3]))
            elif line.startswith("---"):
                calls.append(("---", line, None))
    return calls


def find_idlespin(pid):
    """pid, or the descendant of it, that runs idlespin; None while none does."""
    try:
        if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(IDLESPIN):
            return pid
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return None
    return next(filter(None, map(find_idlespin, children)), None)


class Native(harness.Started):
    """idlespin after a command prefix, waited for until it runs at policy
    want; with trace, under strace."""

    def __init__(self, argv=(), prefix=(), want=SCHED_IDLE, trace=False,
                 **popen):
        self.want = want
        self.awaited = f"idlespin at policy {want}"
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "calls")
        if trace:
            prefix = ["strace", "-f", "-qq", "-o", self.log, *prefix]
        super().__init__([*prefix, IDLESPIN, *argv], **popen)

    def ready(self):
        # idlespin may be a child of the prefix.
        pid = find_idlespin(self.proc.pid)
        if pid and policy(pid) == self.want and cpu_seconds(pid) > 0:
            self.pid = pid
            return True
        return False

    def calls(self):
        return self.logged if self.ended else parse_calls(self.log)

    def gone(self):
        self.logged = parse_calls(self.log)
        self.tmp.cleanup()


class Emulated(Native):
    """idlespin under the emulator, its calls logged; waited for until it
    has made its priority call.  deny_sched and taskset exec what they
    run: one process, one pid."""
    wait = 20
    awaited = "priority call"
    core_file = False  # qemu writes the program's core itself, into its cwd

    def __init__(self, argv=(), prefix=(), want=SCHED_IDLE, trace=False,
                 **popen):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "calls")
        harness.Started.__init__(
            self, [*prefix, *EMULATOR, "-strace", "-D", self.log, IDLESPIN,
                   *argv], **popen)

    def ready(self):
        return any(c[0] == "sched_setscheduler" for c in parse_calls(self.log))


Spinner = Emulated if EMULATOR else Native


class TmpTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.cwd = tmp.name


class Scheduling(TmpTest):
    def test_idle_policy_and_nothing_else_changed(self):
        for nice, cpus in harness.START_CASES:
            with self.subTest(nice=nice, cpus=cpus):
                with Spinner(nice=nice, cpus=cpus) as s:
                    self.assertEqual(policy(s.pid), SCHED_IDLE)
                    self.assertEqual(int(stat(s.pid, thread=True)[19]), nice)
                    self.assertEqual(os.sched_getaffinity(s.pid),
                                     cpus or os.sched_getaffinity(0))
                    tasks = [int(t) for t in os.listdir(f"/proc/{s.pid}/task")]
                    if EMULATOR:    # the emulator's own, left as they were
                        for tid in set(tasks) - {s.pid}:
                            self.assertEqual(os.sched_getscheduler(tid),
                                             SCHED_OTHER, tid)
                    else:
                        self.assertEqual(tasks, [s.pid])

    def test_takes_what_its_cpu_has_spare(self):
        cpu = freest_cpu()
        took = spare = 0.0     # CPU-seconds, over windows of 2 s
        with Spinner(prefix=["taskset", "-c", str(cpu)]) as s:
            time.sleep(0.3)
            # Longer, up to three windows, while others' work leaves the CPU
            # too little room to judge; all windows count.
            for windows in range(1, 4):
                t, sp = harvest(s.pid, 2, thread=True)
                took, spare = took + 2 * t, spare + 2 * sp
                if spare >= SPARE_NEEDED:
                    break
            self.assertTrue(s.alive())
        print(f"took {took:.2f} CPU-seconds of CPU {cpu} in {2 * windows} s, "
              f"which had {spare:.2f} spare")
        if spare < SPARE_NEEDED:
            self.skipTest(f"others' work left CPU {cpu} only {spare:.2f} "
                          f"CPU-seconds spare in {2 * windows} s")
        self.assertGreater(took, SPINS * spare)


class Quiet(TmpTest):
    """Whatever it is given, it spins at idle, says nothing, makes nothing."""

    def run_case(self, argv=(), env=None, **popen):
        with Spinner(argv, env=env, cwd=self.cwd, **popen) as s:
            time.sleep(0.3)
            self.assertTrue(s.alive())
            self.assertEqual(policy(s.pid), SCHED_IDLE)
            _, out, err = s.stop()
        self.assertEqual(os.listdir(self.cwd), [])
        return out, err

    def test_arguments_and_environment_are_ignored(self):
        for name, argv, env in harness.ARGUMENT_CASES:
            with self.subTest(name):
                self.assertEqual(self.run_case(argv, env), (b"", b""))

    def test_standard_descriptors_are_not_used(self):
        with open("/dev/full", "wb") as full:
            cases = {
                "closed": dict(stdin=None, stdout=None, stderr=None,
                               close_std=True),
                "/dev/null": dict(stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL),
                "/dev/full": dict(stdout=full, stderr=full),
                "pipes": dict(stdin=subprocess.PIPE),
            }
            for name, popen in cases.items():
                with self.subTest(name):
                    out, err = self.run_case(**popen)
                    self.assertFalse(out)   # None where not a pipe
                    self.assertFalse(err)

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


class Syscalls(TmpTest):
    def test_nothing_after_the_priority_call(self):
        with Spinner(trace=True) as s:
            time.sleep(1)
            s.stop(signal.SIGTERM)
        calls = s.calls()
        names = [c[0] for c in calls]
        self.assertEqual(names.count("sched_setscheduler"), 1, calls)
        at = names.index("sched_setscheduler")
        _, args, result = calls[at]
        # This thread, SCHED_IDLE (strace names it, qemu gives the number;
        # qemu prints registers after).
        self.assertEqual([a.strip() for a in args.split(",")[:2]][0], "0")
        self.assertIn(args.split(",")[1].strip(), ("SCHED_IDLE", str(SCHED_IDLE)))
        self.assertEqual(result, "0")
        # Then nothing but the end it was given.
        self.assertEqual([c[0] for c in calls[at + 1:]], ["---"], calls[at:])
        self.assertRegex(calls[at + 1][1], r"^--- SIGTERM \{si_signo=SIGTERM")
        # Before it, nothing that writes, makes something, starts a task
        # or changes more than its own priority.
        for name, args, _ in calls[:at]:
            self.assertNotIn(name, harness.FORBIDDEN_CALLS)
            if name.startswith("open"):
                self.assertNotIn("O_CREAT", args)


class Refused(TmpTest):
    def test_spins_on_at_its_old_policy_silently(self):
        last = max(os.sched_getaffinity(0))
        with Spinner(prefix=[DENY_SCHED], want=SCHED_OTHER, cwd=self.cwd,
                     nice=3, cpus={0, last}) as s:
            took, spare = harvest(s.pid, 1, thread=True)
            self.assertTrue(s.alive())
            self.assertEqual(policy(s.pid), SCHED_OTHER)
            self.assertEqual(int(stat(s.pid, thread=True)[19]), 3, "nice")
            self.assertEqual(os.sched_getaffinity(s.pid), {0, last})
            self.assertEqual(s.stop()[1:], (b"", b""))
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertGreater(took, SPINS * spare)
        if EMULATOR:    # the call was made and refused, and not made again
            setscheduler = [c for c in s.calls() if c[0] == "sched_setscheduler"]
            self.assertEqual(len(setscheduler), 1)
            self.assertRegex(setscheduler[0][2], r"^-1 errno=1\b")  # EPERM


class Signals(TmpTest):
    def test_ends_by_the_signal_it_is_sent(self):
        for sig in harness.ENDING_SIGNALS:
            with self.subTest(sig.name):
                with Spinner(cwd=self.cwd) as s:
                    time.sleep(0.1)
                    code, out, err = s.stop(sig)
                self.assertEqual(code, -sig)
                self.assertEqual(out, b"")
                # For a signal that dumps core, qemu (not the program) may
                # say so itself; nothing else may be said.
                err = re.sub(rb"^qemu: uncaught target signal \d+ \(\w+\)"
                             rb"( - core dumped)?\n$", b"", err)
                self.assertEqual(err, b"")
                # SIGQUIT's core dump, if any, goes where the system says.
                self.assertEqual([f for f in os.listdir(self.cwd)
                                  if not f.startswith("core")], [])


class Footprint(unittest.TestCase):
    def test_no_start_up_work_before_the_priority_change(self):
        # Killed at its first scheduling call: the CPU time it used until
        # then, against a whole run of /bin/true started the same way.
        def cpu_until_the_call(program):
            pid = os.posix_spawn(DENY_SCHED, [DENY_SCHED, "-k", program],
                                 os.environ)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                done, _, usage = os.wait4(pid, os.WNOHANG)
                if done:
                    return usage.ru_utime + usage.ru_stime
                time.sleep(0.01)
            os.kill(pid, signal.SIGKILL)
            os.wait4(pid, 0)
            self.fail(f"{program} made no priority call within 5 s")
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

    def test_measure_sees_a_spinner_that_does_not_yield(self):
        worker, spinner = neighbour_share([DENY_SCHED], want=SCHED_OTHER)
        print(f"not yielding: worker {worker:.3f}, spinner {spinner:.3f}")
        self.assertGreater(spinner, 0.3 * (worker + spinner))


if __name__ == "__main__":
    # Exit 77, skipped, where a check could not be judged, all else having
    # passed.
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
