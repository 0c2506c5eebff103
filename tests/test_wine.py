"""idlespin.exe run under Wine and watched through the Windows API by winprobe.

usage: test_wine.py WINPROBE SPINNER [VARIANT...]
Uses its own WINEPREFIX (WINEPREFIX in the environment) and stops only that
prefix's wineserver.  Exits 77, skipped, where Wine cannot run here.
"""
import os
import subprocess
import sys
import unittest

ENV = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
WINE = os.environ.get("WINE", "wine")
SKIP = 77

NORMAL, IDLE, BELOW_NORMAL, HIGH = 0x20, 0x40, 0x4000, 0x80
CTRL_C_EXIT = 0xC000013A

# (arguments, priority class to start in or 0 for the default, exit code)
CASES = [
    ("none", 0, 42),
    ("many", BELOW_NORMAL, 7),
    ("quotes", IDLE, 0),
    ("long", HIGH, CTRL_C_EXIT),
]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def probe(exe, case, cls, code, seconds):
    out = subprocess.run([WINE, PROBE, windows_path(exe), case, str(cls),
                          str(code), str(seconds)], env=ENV,
                         capture_output=True, text=True,
                         timeout=120 + seconds).stdout
    seen = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition("=")
        seen.setdefault(key, []).append(value)
    return {k: v[0] if len(v) == 1 else v for k, v in seen.items()}


class Wine(unittest.TestCase):
    def check(self, seen, cls, code):
        self.assertNotIn("error", seen)
        self.assertEqual(seen["priority_before"], "0")
        self.assertEqual(seen["priority"], "-15")
        self.assertEqual(seen["threads"], "1")
        self.assertEqual(seen["thread_priority"], "-15")
        self.assertEqual(seen["running_after_hold"], "1")
        self.assertGreater(float(seen["cpu_share"]), 0.3)
        self.assertEqual(int(seen["class_before"], 16), cls or NORMAL)
        self.assertEqual(seen["class_after"], seen["class_before"])
        self.assertEqual(seen["affinity_after"], seen["affinity_before"])
        self.assertEqual(seen["boost_disabled_after"],
                         seen["boost_disabled_before"])
        self.assertEqual(seen["stdout_bytes"], "0")
        self.assertEqual(seen["stderr_bytes"], "0")
        self.assertEqual(seen["stdout_bytes_at_end"], "0")
        self.assertEqual(int(seen["exit_code"]), code)

    def test_spinner(self):
        for case, cls, code in CASES:
            with self.subTest(case, cls=hex(cls)):
                seen = probe(SPINNER, case, cls, code, 3)
                print(f"{case}: {seen}")
                self.check(seen, cls, code)

    def test_every_build_keeps_its_loop(self):
        for exe in VARIANTS:
            with self.subTest(os.path.basename(exe)):
                self.check(probe(exe, "none", 0, 1, 1), 0, 1)


def main():
    global PROBE, SPINNER, VARIANTS
    PROBE, SPINNER, *VARIANTS = sys.argv[1:]
    sys.argv[1:] = []
    version = subprocess.run([WINE, "--version"], env=ENV,
                             capture_output=True, text=True)
    if version.returncode != 0:
        print("skipped: Wine cannot run here: " + version.stderr.strip() +
              " (a kernel without 32-bit emulation cannot start Wine's "
              "32-bit loader)")
        return SKIP
    # A new prefix takes a while to set up; do it before anything is timed.
    subprocess.run([WINE, "wineboot", "-i"], env=ENV, capture_output=True,
                   timeout=600, check=True)
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        subprocess.run(["wineserver", "-k"], env=ENV)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
