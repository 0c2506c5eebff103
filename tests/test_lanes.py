"""The guests' lanes, shared by every suite on the same CPUs: never more
guests at once than lanes, whichever process holds them, a lane comes free
when its holder dies, however, and the late lane opens on its CPUs once
its file names them."""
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
with Lanes(n, {{0, 1}}).one(0) as where:
    t = time.monotonic()
    print("held", sorted(where) if where else "", flush=True)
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
        self.assertEqual(first.stdout.readline(), "held \n")
        second = self.hold(1, 0)
        time.sleep(1.5)
        self.assertIsNone(second.poll(), "took a lane that was held")
        first.kill()
        first.wait()
        self.assertEqual(second.wait(30), 0)

    def test_the_late_lane_opens_once_its_cpus_are_named(self):
        late = os.path.join(self.tmp.name, "late")
        self.env["IDLESPIN_LATE_LANE"] = late
        first = self.hold(1, 600)
        self.assertEqual(first.stdout.readline(), "held \n")
        second = self.hold(1, 0)
        time.sleep(1.5)
        self.assertIsNone(second.poll(), "took a lane before the late one opened")
        with open(late + ".new", "w") as f:
            f.write("2,3\n")
        os.rename(late + ".new", late)
        # Waited for first: a lane never taken fails here, not in a hang.
        self.assertEqual(second.wait(30), 0)
        self.assertEqual(second.stdout.readline(), "held [2, 3]\n")
        self.assertIsNone(first.poll(), "the late lane is one more, not a swap")


if __name__ == "__main__":
    unittest.main(verbosity=2)
