"""The guests' lanes, shared by every suite on the same CPUs: never more
guests at once than lanes, whichever process holds them, and a lane comes
free when its holder dies, however."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# A suite in a process of its own: holds a lane of N for SECONDS, and
# writes when it had it.
HOLD = """
import sys, time
sys.path.insert(0, {here!r})
from test_service import Lanes
n, seconds, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
with Lanes(n, {{0, 1}}).one(0):
    t = time.monotonic()
    print("held", flush=True)
    time.sleep(seconds)
    with open(out, "a") as f:
        f.write(f"{{t}} {{time.monotonic()}}\\n")
"""


class Lanes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.tmp.name, "held")
        # Lanes of their own, not those of a suite running here.
        self.env = {**os.environ, "TMPDIR": self.tmp.name}

    def tearDown(self):
        self.tmp.cleanup()

    def hold(self, n, seconds):
        p = subprocess.Popen(
            [sys.executable, "-B", "-c", HOLD.format(here=HERE), str(n),
             str(seconds), self.out], env=self.env, stdout=subprocess.PIPE,
            text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def test_never_more_at_once_than_lanes(self):
        for n in (1, 2):
            with self.subTest(lanes=n):
                open(self.out, "w").close()
                procs = [self.hold(n, 0.4) for _ in range(5)]
                for p in procs:
                    self.assertEqual(p.wait(60), 0)
                spans = [tuple(map(float, line.split()))
                         for line in open(self.out)]
                self.assertEqual(len(spans), 5)
                most = max(sum(a <= t < b for a, b in spans)
                           for t, _ in spans)
                self.assertEqual(most, n)

    def test_a_lane_comes_free_when_its_holder_is_killed(self):
        first = self.hold(1, 600)
        self.assertEqual(first.stdout.readline(), "held\n")
        second = self.hold(1, 0)
        time.sleep(1.5)
        self.assertIsNone(second.poll(), "took a lane that was held")
        first.kill()
        first.wait()
        self.assertEqual(second.wait(30), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
