"""The built program carries the usual exploit mitigations.

usage: test_hardening.py BINARY
"""
import re
import subprocess
import sys
import unittest

import pe


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, BINARY], check=True,
                          capture_output=True, text=True).stdout


class Elf(unittest.TestCase):
    def test_position_independent(self):
        self.assertIn("DYN (Position-Independent Executable file)",
                      readelf("-h"))

    def test_full_relro(self):
        self.assertRegex(readelf("-l"), r"\bGNU_RELRO\b")
        self.assertRegex(readelf("-d"), r"\(FLAGS\)\s+.*\bBIND_NOW\b")

    def test_stack_not_executable(self):
        stack = re.search(r"GNU_STACK.* ([RWE ]{3}) 0x", readelf("-l"))
        self.assertIsNotNone(stack)
        self.assertNotIn("E", stack[1])

    def test_no_segment_writable_and_executable(self):
        for flags in re.findall(r"^\s*LOAD\s.* ([RWE ]{3}) 0x", readelf("-l"),
                                re.M):
            self.assertFalse("W" in flags and "E" in flags, flags)


class Pe(unittest.TestCase):
    DYNAMIC_BASE, NX_COMPAT = 0x40, 0x100
    WRITE, EXECUTE = 0x80000000, 0x20000000

    def test_dynamic_base_and_nx(self):
        flags = pe.PE(BINARY).dll_characteristics
        self.assertTrue(flags & self.DYNAMIC_BASE)
        self.assertTrue(flags & self.NX_COMPAT)

    def test_relocatable(self):
        # DYNAMIC_BASE means nothing if the loader cannot relocate it.
        self.assertIn(".reloc", [s[0] for s in pe.PE(BINARY).sections])

    def test_no_section_writable_and_executable(self):
        for name, *_, flags in pe.PE(BINARY).sections:
            both = flags & self.WRITE and flags & self.EXECUTE
            self.assertFalse(both, name)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    with open(BINARY, "rb") as f:
        kind = "Pe" if f.read(2) == b"MZ" else "Elf"
    unittest.main(defaultTest=kind, verbosity=2)
