"""idlespin.exe read as a file: a console program for Windows on x86
(PE32, Windows 4.0 on) or x64 (PE32+) that needs only the system's own DLLs
and imports nothing that creates or changes the process or the system.

usage: test_pe.py EXE
"""
import re
import sys
import unittest

import pe

# Kernel and C runtime calls through which a program would make a thread,
# window, file, console, registry key or named object, or change the
# priority, affinity or boosting of the process or the system's timer rate.
CREATORS = re.compile(
    r"^(Create(Thread|RemoteThread|Process|File|Window|Mutex|Event|Semaphore"
    r"|FileMapping|NamedPipe|Directory|Pipe|Timer|WaitableTimer|Job|Fiber)"
    r"|_?beginthread|Alloc(Console)|Reg(Create|Set|Open)|WriteFile|"
    r"WriteConsole|_?open$|_?w?fopen|_?creat$|_?mkdir|SetPriorityClass|"
    r"SetThreadAffinityMask|SetProcessAffinityMask|SetThreadPriorityBoost|"
    r"SetProcessPriorityBoost|SetConsoleCtrlHandler|timeBeginPeriod|"
    r"NtSetTimerResolution)")


# machine -> (optional header, characteristics required, OS version,
# subsystem version): Windows 4.0 on x86; x64 Windows began at 5.2.
MACHINES = {
    0x14C: (0x10B, 0x0100, (4, 0), (4, 0)),   # i386, 32-bit machine
    0x8664: (0x20B, 0x0020, (4, 0), (5, 2)),  # x64, large addresses
}


class Headers(unittest.TestCase):
    def test_console_program_for_its_windows(self):
        exe = pe.PE(EXE)
        self.assertIn(exe.machine, MACHINES, "machine")
        magic, flags, os_version, subsystem_version = MACHINES[exe.machine]
        self.assertEqual(exe.magic, magic, "optional header")
        self.assertTrue(exe.characteristics & 0x0002, "not executable")
        self.assertEqual(exe.characteristics & flags, flags, "characteristics")
        self.assertFalse(exe.characteristics & 0x2000, "a DLL")
        self.assertEqual(exe.subsystem, 3,
                         f"subsystem {exe.subsystem}, not the console (3)")
        self.assertEqual(exe.os_version, os_version, "OS version")
        self.assertEqual(exe.subsystem_version, subsystem_version,
                         "subsystem version")


class Imports(unittest.TestCase):
    def setUp(self):
        self.imports = {dll.lower(): funcs
                        for dll, funcs in pe.PE(EXE).imports().items()}

    def test_only_system_dlls(self):
        self.assertEqual(sorted(self.imports), ["kernel32.dll", "msvcrt.dll"],
                         "imports from DLLs other than the system's own")

    def test_the_two_thread_calls(self):
        kernel = self.imports["kernel32.dll"]
        self.assertIn("GetCurrentThread", kernel)
        self.assertIn("SetThreadPriority", kernel)

    def test_nothing_that_creates_or_changes_the_process(self):
        found = [f"{dll}!{f}" for dll, funcs in self.imports.items()
                 for f in funcs if CREATORS.match(f)]
        self.assertEqual(found, [], "imports calls that create or change")


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
