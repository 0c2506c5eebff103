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
import resource
import shlex
import signal
import subprocess
import tempfile
import time
import unittest

from test_native import (ARGUMENT_CASES, default_signals, freest_cpu,
                         harvest)

IDLESPIN = os.environ["IDLESPIN"]
EMULATOR = shlex.split(os.environ["EMULATOR"])
DENY_SCHED = os.environ.get("DENY_SCHED")
SCHED_OTHER, SCHED_IDLE = 0, 5
EPERM = 1


def thread_stat(pid):
    """Fields of the program's thread's stat, numbered as in proc(5)."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        text = f.read()
    return [None, pid, None] + text[text.rindex(")") + 2:].split()


def thread_cpu(pid):
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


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


def no_core_file():
    # qemu writes the program's core file itself, into the working directory.
    default_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Emulated:
    """idlespin under the emulator, its calls logged; started and waited
    for until it has made its priority call."""

    def __init__(self, argv=(), prefix=(), **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        popen.setdefault("preexec_fn", no_core_file)
        self.tmp = tempfile.TemporaryDirectory()
        self.log = log = os.path.join(self.tmp.name, "calls")
        self.proc = subprocess.Popen(
            [*prefix, *EMULATOR, "-strace", "-D", log, IDLESPIN, *argv],
            process_group=0, **popen)
        # deny_sched execs the emulator: one process, one pid.
        self.pid = self.proc.pid
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError(f"ended at once: {self.stop()}")
                if any(c[0] == "sched_setscheduler"
                       for c in guest_calls(log)):
                    return
                time.sleep(0.02)
            raise AssertionError("no priority call within 20 s")
        except BaseException:
            self.stop()
            raise

    def calls(self):
        if getattr(self, "ended", None):
            return self.logged
        return guest_calls(self.log)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGKILL):
        """Send sig, wait; (returncode, stdout, stderr)."""
        if getattr(self, "ended", None):
            return self.ended
        try:
            if self.proc.poll() is None:
                os.kill(self.pid, sig)
            out, err = self.proc.communicate(timeout=20)
        finally:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.logged = guest_calls(self.log)
            self.tmp.cleanup()
        self.ended = self.proc.returncode, out, err
        return self.ended

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TmpTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.cwd = tmp.name


class Scheduling(TmpTest):
    def test_idle_policy_on_its_own_thread_nothing_else_changed(self):
        last = max(os.sched_getaffinity(0))
        cases = [  # (nice it starts with, CPUs it may run on)
            (0, None),
            (5, {last}),
            (19, {0, last}),
        ]
        for nice, cpus in cases:
            with self.subTest(nice=nice, cpus=cpus):
                def start():
                    no_core_file()
                    os.nice(nice)
                    if cpus:
                        os.sched_setaffinity(0, cpus)
                with Emulated(preexec_fn=start) as s:
                    fields = thread_stat(s.pid)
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
            took, spare = harvest(s.pid, 2, cpu=thread_cpu)
            self.assertTrue(s.alive())
        print(f"program thread took {took:.3f} of CPU {cpu}, "
              f"which had {spare:.3f} spare")
        self.assertGreater(spare, 0.1, "the machine left this CPU no room")
        self.assertGreater(took, 0.8 * spare)


def closed_descriptors():
    no_core_file()
    for fd in (0, 1, 2):
        os.close(fd)


class Quiet(TmpTest):
    """Whatever it is given, it spins at idle, says nothing, makes nothing."""

    def run_case(self, argv=(), env=None, **popen):
        with Emulated(argv, env=env, cwd=self.cwd, **popen) as s:
            time.sleep(0.3)
            self.assertTrue(s.alive())
            self.assertEqual(int(thread_stat(s.pid)[41]), SCHED_IDLE)
            code, out, err = s.stop()
        self.assertEqual(code, -signal.SIGKILL)
        self.assertEqual(os.listdir(self.cwd), [])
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
                "/dev/full": dict(stdout=full, stderr=full),
                "pipes": dict(stdin=subprocess.PIPE),
            }
            for name, popen in cases.items():
                with self.subTest(name):
                    out, err = self.run_case(**popen)
                    self.assertFalse(out)
                    self.assertFalse(err)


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
        self.assertEqual(names.count("sched_setscheduler"), 1)
        for forbidden in ("write", "clone", "clone3", "fork", "vfork",
                          "mkdir", "mkdirat", "socket", "sched_setaffinity",
                          "setpriority"):
            self.assertNotIn(forbidden, names)
        for name, args, _ in calls:
            if name.startswith("open"):
                self.assertNotIn("O_CREAT", args)


@unittest.skipUnless(DENY_SCHED, "needs deny_sched")
class Refused(TmpTest):
    def test_spins_on_at_its_old_policy_silently(self):
        s = Emulated(prefix=[DENY_SCHED], cwd=self.cwd)
        with s:
            took, spare = harvest(s.pid, 1, cpu=thread_cpu)
            self.assertTrue(s.alive())
            self.assertEqual(int(thread_stat(s.pid)[41]), SCHED_OTHER)
            setscheduler = [c for c in s.calls()
                            if c[0] == "sched_setscheduler"]
            self.assertEqual(s.stop(), (-signal.SIGKILL, b"", b""))
        self.assertEqual(len(setscheduler), 1)
        self.assertRegex(setscheduler[0][2], rf"^-1 errno={EPERM}\b")
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertGreater(took, 0.3 * spare)


class Signals(TmpTest):
    def test_ends_by_the_signal_it_is_sent(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                    signal.SIGQUIT, signal.SIGKILL):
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
