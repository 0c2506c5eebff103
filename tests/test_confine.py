"""tests/confine, which every test that starts spinners, a wineserver or
qemu runs under: nothing it started outlives it, however it ends.

usage: test_confine.py CONFINE
"""
import os
import signal
import subprocess
import sys
import time
import unittest
import uuid

# A command that leaves a daemon behind, as Wine leaves its wineserver and
# a launcher its spinners: detached twice, in a session of its own, deaf
# to the signals that end a terminal's jobs.  It says when the daemon runs,
# then waits: for ever, or for a line on its input and then exits (so that
# the test sees both before it goes).
FIXTURE = r"""
import os, signal, sys, time
token, then = sys.argv[1:3]
r, w = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        os.write(w, b"up")
        while True:
            time.sleep(1)
    os._exit(0)
os.read(r, 2)
print("daemon up", flush=True)
if then == "exit":
    sys.stdin.readline()
    sys.exit(0)
while True:
    time.sleep(1)
"""


def left(token):
    """Host pids of processes whose command line holds token."""
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/cmdline", "rb") as f:
                    if token.encode() in f.read():
                        found.append(int(d))
            except OSError:
                pass
    return found


class Confine(unittest.TestCase):
    def start(self, then):
        token = uuid.uuid4().hex
        p = subprocess.Popen([CONFINE, sys.executable, "-c", FIXTURE, token, then],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.stdin.close)
        self.addCleanup(p.stdout.close)
        self.assertEqual(p.stdout.readline(), "daemon up\n")
        # The fixture, and its daemon, seen from here.
        self.assertGreaterEqual(len(left(token)), 2)
        return p, token

    def assertNothingLeft(self, token):
        deadline = time.monotonic() + 10
        while left(token) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(left(token), [])

    def test_command_ends_by_itself(self):
        p, token = self.start("exit")
        p.stdin.write("\n")
        p.stdin.flush()
        self.assertEqual(p.wait(10), 0)
        self.assertNothingLeft(token)

    def test_signals(self):
        # SIGKILL as CTest's timeout sends it; the rest as a terminal or a
        # supervisor would.
        for sig in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p, token = self.start("wait")
                p.send_signal(sig)
                self.assertEqual(p.wait(10), -sig)
                self.assertNothingLeft(token)

    def test_exit_status_is_the_commands(self):
        for argv, code in ((["sh", "-c", "exit 3"], 3),
                           (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
                           (["/nonexistent/program"], 127)):
            with self.subTest(argv=argv):
                r = subprocess.run([CONFINE, *argv], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, code, r.stderr)

    def test_pids_and_proc_are_its_own(self):
        # Wine's server reads /proc by the pids its clients give it.
        r = subprocess.run([CONFINE, "sh", "-c", "echo $$; exec readlink /proc/self"],
                           capture_output=True, text=True, timeout=30)
        pid, proc_self = r.stdout.split()
        self.assertEqual(pid, proc_self)
        self.assertEqual(pid, "2")


if __name__ == "__main__":
    CONFINE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
