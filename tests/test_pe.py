"""idlespin.exe read as a file: a PE32 console program for Windows 4.0 on
x86 that needs only the system's own DLLs and imports nothing that creates.

usage: test_pe.py EXE
"""
import re
import sys
import unittest

import pe

# Kernel and C runtime calls through which a program would make a thread,
# window, file, console, registry key or named object.
CREATORS = re.compile(
    r"^(Create(Thread|RemoteThread|Process|File|Window|Mutex|Event|Semaphore"
    r"|FileMapping|NamedPipe|Directory|Pipe|Timer|WaitableTimer|Job|Fiber)"
    r"|_?beginthread|Alloc(Console)|Reg(Create|Set|Open)|WriteFile|"
    r"WriteConsole|_?open$|_?w?fopen|_?creat$|_?mkdir|SetPriorityClass|"
    r"SetThreadAffinityMask|SetProcessAffinityMask|SetThreadPriorityBoost|"
    r"SetProcessPriorityBoost|SetConsoleCtrlHandler)")


class Headers(unittest.TestCase):
    def test_pe32_console_program_for_windows_4(self):
        exe = pe.PE(EXE)
        self.assertEqual(exe.machine, 0x14C)            # i386
        self.assertEqual(exe.magic, 0x10B)              # PE32
        self.assertTrue(exe.characteristics & 0x0002)   # executable
        self.assertTrue(exe.characteristics & 0x0100)   # 32-bit machine
        self.assertFalse(exe.characteristics & 0x2000)  # not a DLL
        self.assertEqual(exe.subsystem, 3)              # Windows CUI
        self.assertEqual(exe.os_version, (4, 0))
        self.assertEqual(exe.subsystem_version, (4, 0))


class Imports(unittest.TestCase):
    def setUp(self):
        self.imports = {dll.lower(): funcs
                        for dll, funcs in pe.PE(EXE).imports().items()}

    def test_only_system_dlls(self):
        self.assertEqual(sorted(self.imports), ["kernel32.dll", "msvcrt.dll"])

    def test_the_two_thread_calls(self):
        kernel = self.imports["kernel32.dll"]
        self.assertIn("GetCurrentThread", kernel)
        self.assertIn("SetThreadPriority", kernel)

    def test_nothing_that_creates_or_changes_the_process(self):
        found = [f"{dll}!{f}" for dll, funcs in self.imports.items()
                 for f in funcs if CREATORS.match(f)]
        self.assertEqual(found, [])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
