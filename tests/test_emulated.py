"""A cross-built idlespin, run under qemu-user and watched from outside.

qemu-user runs the program on the process's first thread and keeps threads
of its own beside it, so every check here reads that one thread
(/proc/PID/task/PID), and the program's system calls are read from the
emulator's own log of them (qemu -strace), not from strace, which would
show the emulator's calls.

Not checked here, since under emulation they would not mean the same: the
share of a CPU it leaves a busy process (the host scheduler ranks the
emulator's thread, which the program's priority call moved, so it would
prove qemu rather than the program), and memory and page faults (the
emulator's).  The native build's tests prove those.

usage: test_emulated.py [unittest arguments]
with IDLESPIN the cross-built program, EMULATOR the qemu-user command line
that runs it, and DENY_SCHED a deny_sched built for this machine, which
refuses the priority change to the emulator and so to the program.
"""
import os
import re
import shlex
import signal
import tempfile
import time
import unittest

import harness
from harness import SCHED_IDLE, SCHED_OTHER, freest_cpu, harvest, stat

IDLESPIN = os.environ["IDLESPIN"]
EMULATOR = shlex.split(os.environ["EMULATOR"])
DENY_SCHED = os.environ.get("DENY_SCHED")
EPERM = 1


def emulator_threads(pid):
    return [int(t) for t in os.listdir(f"/proc/{pid}/task") if int(t) != pid]


def guest_calls(log):
    """The program's system calls as the emulator logged them, in order:
    [(name, arguments, result)]; a signal is ("---", text, None)."""
    calls = []
    if not os.path.exists(log):     # not yet opened by the emulator
        return calls
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"\d+ (\w+)\((.*)\) = (.*)$", line)
            if m:
                calls.append((m[1], m[2], m[3]))
            elif line.startswith("---"):
                calls.append(("---", line.strip(), None))
    return calls


class Emulated(harness.Started):
    """idlespin under the emulator, its calls logged; waited for until it
    has made its priority call."""
    wait = 20
    awaited = "priority call"
    core_file = False  # qemu writes the program's core itself, into its cwd

    def __init__(self, argv=(), prefix=(), **popen):
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "calls")
        # deny_sched execs the emulator: one process, one pid.
        super().__init__([*prefix, *EMULATOR, "-strace", "-D", self.log,
                          IDLESPIN, *argv], **popen)

    def ready(self):
        return any(c[0] == "sched_setscheduler" for c in guest_calls(self.log))

    def calls(self):
        if self.ended:
            return self.logged
        return guest_calls(self.log)

    def gone(self):
        self.logged = guest_calls(self.log)
        self.tmp.cleanup()


class TmpTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.cwd = tmp.name


class Scheduling(TmpTest):
    def test_idle_policy_on_its_own_thread_nothing_else_changed(self):
        for nice, cpus in harness.START_CASES:
            with self.subTest(nice=nice, cpus=cpus):
                with Emulated(nice=nice, cpus=cpus) as s:
                    fields = stat(s.pid, thread=True)
                    self.assertEqual(int(fields[41]), SCHED_IDLE)
                    self.assertEqual(int(fields[19]), nice)
                    self.assertEqual(os.sched_getaffinity(s.pid),
                                     cpus or os.sched_getaffinity(0))
                    # The emulator's own threads are left as they were.
                    for tid in emulator_threads(s.pid):
                        self.assertEqual(os.sched_getscheduler(tid),
                                         SCHED_OTHER, tid)

    def test_takes_what_its_cpu_has_spare(self):
        cpu = freest_cpu()
        with Emulated(prefix=["taskset", "-c", str(cpu)]) as s:
            time.sleep(0.3)
            took, spare = harvest(s.pid, 2, thread=True)
            self.assertTrue(s.alive())
        print(f"program thread took {took:.3f} of CPU {cpu}, "
              f"which had {spare:.3f} spare")
        self.assertGreater(spare, 0.1, "the machine left this CPU no room")
        self.assertGreater(took, 0.8 * spare)


class Quiet(harness.QuietChecks, TmpTest):
    def run_case(self, argv=(), env=None, **popen):
        with Emulated(argv, env=env, cwd=self.cwd, **popen) as s:
            time.sleep(0.3)
            self.assertTrue(s.alive())
            self.assertEqual(int(stat(s.pid, thread=True)[41]), SCHED_IDLE)
            code, out, err = s.stop()
        self.assertEqual(code, -signal.SIGKILL)
        self.assertEqual(os.listdir(self.cwd), [])
        return out, err


class GuestSyscalls(TmpTest):
    """The program's own system calls, as the emulator saw them."""

    def test_nothing_after_the_priority_call(self):
        with Emulated() as s:
            time.sleep(1)
            s.stop(signal.SIGTERM)
        calls = s.calls()
        names = [c[0] for c in calls]
        at = names.index("sched_setscheduler")
        name, args, result = calls[at]
        # Pid 0, SCHED_IDLE; the rest of the line is registers qemu prints.
        self.assertEqual(args.split(",")[:2], ["0", str(SCHED_IDLE)])
        self.assertEqual(result, "0")
        self.assertEqual(len(calls), at + 2, calls[at:at + 6])
        self.assertRegex(calls[at + 1][1], r"^--- SIGTERM \{si_signo=SIGTERM")
        harness.check_calls(self, [(name, args) for name, args, _ in calls])


@unittest.skipUnless(DENY_SCHED, "needs deny_sched")
class Refused(TmpTest):
    def test_spins_on_at_its_old_policy_silently(self):
        s = Emulated(prefix=[DENY_SCHED], cwd=self.cwd)
        with s:
            took, spare = harvest(s.pid, 1, thread=True)
            self.assertTrue(s.alive())
            self.assertEqual(int(stat(s.pid, thread=True)[41]), SCHED_OTHER)
            setscheduler = [c for c in s.calls()
                            if c[0] == "sched_setscheduler"]
            self.assertEqual(s.stop(), (-signal.SIGKILL, b"", b""))
        self.assertEqual(len(setscheduler), 1)
        self.assertRegex(setscheduler[0][2], rf"^-1 errno={EPERM}\b")
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertGreater(took, 0.3 * spare)


class Signals(TmpTest):
    def test_ends_by_the_signal_it_is_sent(self):
        for sig in harness.ENDING_SIGNALS:
            with self.subTest(sig.name):
                with Emulated(cwd=self.cwd) as s:
                    time.sleep(0.1)
                    code, out, err = s.stop(sig)
                self.assertEqual(code, -sig)
                self.assertEqual(out, b"")
                # For a signal that dumps core, qemu-aarch64 (not the
                # program) may say so itself; nothing else may be said.
                if sig == signal.SIGQUIT:
                    err = re.sub(rb"^qemu: uncaught target signal 3 \(Quit\)"
                                 rb" - core dumped\n$", b"", err)
                self.assertEqual(err, b"")
                self.assertEqual(os.listdir(self.cwd), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
