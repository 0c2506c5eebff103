"""What the tests of a running idlespin share: reading a process through
/proc, measuring the CPU it takes and leaves, starting it in a process
group of its own, and the cases it is started with.
"""
import os
import resource
import signal
import subprocess
import time

SCHED_OTHER, SCHED_IDLE = 0, 5
TICK = os.sysconf("SC_CLK_TCK")


def stat(pid, thread=False):
    """Fields of /proc/PID/stat, or of its first thread's, numbered as in
    proc(5) (field 1 is the pid)."""
    path = f"/proc/{pid}/task/{pid}/stat" if thread else f"/proc/{pid}/stat"
    with open(path) as f:
        text = f.read()
    return [None, pid, None] + text[text.rindex(")") + 2:].split()


def cpu_seconds(pid, thread=False):
    """CPU time so far of the process's threads, or of its first thread
    alone, from the scheduler."""
    tasks = [pid] if thread else os.listdir(f"/proc/{pid}/task")
    total = 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that has just ended
            if thread:
                raise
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


def harvest(pid, seconds, thread=False):
    """(CPU taken, CPU spare) over the next while, as shares of one CPU;
    with thread, the time taken is the first thread's alone.

    Spare is what the CPUs the process may use had left beyond other work:
    its own time plus their idle time, at most one CPU.  The machine is
    shared, so only this says whether a spinner took what it could.
    """
    cpus = os.sched_getaffinity(pid)
    c0, i0 = cpu_seconds(pid, thread), idle_seconds(cpus)
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    took = (cpu_seconds(pid, thread) - c0) / wall
    return took, min(1, took + (idle_seconds(cpus) - i0) / wall)


def freest_cpu():
    """The CPU this test may use that has been idle longest just now."""
    cpus = sorted(os.sched_getaffinity(0))
    before = [idle_seconds({c}) for c in cpus]
    time.sleep(0.3)
    return max(cpus, key=lambda c: idle_seconds({c}) - before[cpus.index(c)])


def default_signals():
    # As from a terminal: a test runner's background job may ignore SIGINT.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def set_up_child(nice, cpus, close_std, core_file):
    default_signals()
    if not core_file:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if nice:
        os.nice(nice)
    if cpus:
        os.sched_setaffinity(0, cpus)
    if close_std:
        for fd in (0, 1, 2):
            os.close(fd)


class Started:
    """A command in a process group of its own within this session, started
    with the given niceness and CPUs and waited for until ready() says so;
    it ends with the test, pass or fail.  A subclass says what ready means
    (awaited names it), how long that and the end may take, and whether the
    process may write a core file."""
    wait = 10
    awaited = "start"
    core_file = True

    def __init__(self, argv, nice=0, cpus=None, close_std=False, **popen):
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        popen.setdefault("preexec_fn", lambda: set_up_child(
            nice, cpus, close_std, self.core_file))
        self.ended = None
        self.proc = subprocess.Popen(argv, process_group=0, **popen)
        self.pid = self.proc.pid
        try:
            deadline = time.monotonic() + self.wait
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    raise AssertionError(f"ended at once: {self.stop()}")
                if self.ready():
                    return
                time.sleep(0.01)
            raise AssertionError(f"no {self.awaited} within {self.wait} s")
        except BaseException:
            self.stop()
            raise

    def ready(self):
        return True

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGKILL):
        """Send sig to self.pid, wait; (returncode, stdout, stderr).
        Whatever is left of its process group is killed too."""
        if self.ended:
            return self.ended
        try:
            if self.proc.poll() is None:
                os.kill(self.pid, sig)
            out, err = self.proc.communicate(timeout=self.wait)
        finally:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.gone()
        self.ended = self.proc.returncode, out, err
        return self.ended

    def gone(self):
        """What a subclass keeps or tidies once the process has ended."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


_last = max(os.sched_getaffinity(0))
# (nice it starts with, CPUs it may run on)
START_CASES = [(0, None), (5, {_last}), (19, {0, _last})]

# The ways it may be ended from outside that a program could catch or
# ignore; SIGKILL it cannot, and every test ends it so.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                  signal.SIGQUIT)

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


# Calls that would write, make something, start another task or change more
# than its own priority.
FORBIDDEN_CALLS = ("write", "clone", "clone3", "fork", "vfork", "mkdir",
                   "mkdirat", "creat", "socket", "sched_setaffinity",
                   "setpriority")
