"""idlespin.exe run under Wine and watched through the Windows API by winprobe.

usage: test_wine.py WINPROBE SPINNER [VARIANT...]
From the environment: WINE, and WINEPREFIX and WINEPREFIX_TEMPLATE (see
wineprefix.py); it stops only its own prefix's wineserver.  An x86 build
runs under tests/i386-run, which skips it where nothing runs i386 code.
"""
import os
import select
import signal
import statistics
import subprocess
import sys
import time
import unittest

import wineprefix
from harness import cpu_seconds
from wineprefix import ENV, WINE, windows_path

NORMAL, IDLE, BELOW_NORMAL, HIGH = 0x20, 0x40, 0x4000, 0x80

# (arguments, priority class to start in or 0 for the default)
CASES = [
    ("none", 0),
    ("many", BELOW_NORMAL),
    ("quotes", IDLE),
    ("long", HIGH),
]


def probe(exe, case, cls, seconds):
    out = wineprefix.wine(PROBE, windows_path(exe), case, str(cls),
                          str(seconds), check=False, timeout=120 + seconds
                          ).stdout.decode(errors="replace")
    seen = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition("=")
        seen.setdefault(key, []).append(value)
    return {k: v[0] if len(v) == 1 else v for k, v in seen.items()}


class Wine(unittest.TestCase):
    def check(self, seen):
        self.assertNotIn("error", seen)
        self.assertEqual(seen["priority"], "-15")
        self.assertEqual(seen["threads"], "1")
        self.assertEqual(seen["thread_priority"], "-15")
        self.assertEqual(seen["running_after_hold"], "1")
        # It takes what the processors have spare: Wine leaves it at a
        # normal Linux priority, so other work on the machine shares it.
        share, spare = float(seen["cpu_share"]), float(seen["cpu_spare"])
        self.assertGreater(share, 0)
        self.assertGreater(share, 0.5 * min(1, spare))
        self.assertEqual(seen["class_after"], seen["class_before"])
        self.assertEqual(seen["affinity_after"], seen["affinity_before"])
        self.assertEqual(seen["boost_disabled_after"],
                         seen["boost_disabled_before"])
        self.assertEqual(seen["stdout_bytes"], "0")
        self.assertEqual(seen["stderr_bytes"], "0")

    def test_spinner(self):
        for case, cls in CASES:
            with self.subTest(case, cls=hex(cls)):
                seen = probe(SPINNER, case, cls, 3)
                print(f"{case}: {seen}")
                self.check(seen)

    def test_no_start_up_work_before_the_priority_change(self):
        # Its CPU time before the priority change, against a whole run of
        # a program that does nothing. Before: as last read while the old
        # priority still held, since by the time the change is seen a busy
        # machine may have let it spin a while. Wine reads another
        # process's times from /proc, user and system time each in clock
        # ticks of 10 ms, so medians, and within a tick of each: run
        # natively, both are mostly 0.
        runs = [probe(SPINNER, "none", 0, 0) for _ in range(5)]
        spin = statistics.median(float(r["cpu_ms_before_idle"]) for r in runs)
        bare = statistics.median(float(r["bare_cpu_ms"]) for r in runs)
        print(f"CPU time before the priority change {spin} ms, "
              f"a bare start-up {bare} ms")
        self.assertLessEqual(spin, 2 * bare + 2 * 1000 / os.sysconf("SC_CLK_TCK"))

    def test_nothing_written_to_a_terminal(self):
        # Wine gives a console program on a terminal a console of its own
        # there, which the C runtime does not buffer: output shows at once.
        master, slave = os.openpty()
        proc = subprocess.Popen([*WINE, windows_path(SPINNER)], env=ENV,
                                stdin=slave, stdout=slave, stderr=slave,
                                process_group=0)
        os.close(slave)
        seen = b""
        try:
            # Until it has spun a while, well past the priority call.
            deadline = time.monotonic() + 60
            while cpu_seconds(proc.pid) < 1 and time.monotonic() < deadline:
                self.assertIsNone(proc.poll(), "ended by itself")
                time.sleep(0.1)
            self.assertGreaterEqual(cpu_seconds(proc.pid), 1, "not spinning")
            while select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            os.close(master)
        self.assertEqual(seen, b"")

    def test_every_build_keeps_its_loop(self):
        for exe in VARIANTS:
            with self.subTest(os.path.basename(exe)):
                self.check(probe(exe, "none", 0, 1))


def main():
    global PROBE, SPINNER, VARIANTS
    PROBE, SPINNER, *VARIANTS = sys.argv[1:]
    sys.argv[1:] = []
    wineprefix.start()
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        wineprefix.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
