"""boot.py's readings of qemu: its check that the memory map holds still
once the guest runs on more than one CPU, from qemu's own trace lines;
where a stalled guest's vCPUs were; how much of a run's time its guest
had, against its limit."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "guest"))
import boot  # noqa: E402


def console(text, arm=False):
    """The trace lines of TEXT written to the console's data register."""
    form = ("pl011_write addr 0x00000000 value 0x%08x" if arm
            else "serial_write write addr 0x00 val 0x%02x")
    return [form % ord(c) for c in text]


MAP = ["flatview_new 0x55cf3f244bb0 (root 0x55cf3f0b62e0)"]
# Other registers of the same devices, which carry no text.
NOISE = ["serial_write write addr 0x01 val 0x02",
         "pl011_write addr 0x00000038 value 0x00000000"]
SAID = boot.ONLINE + "\r\n"
# What Qmp sends around a vCPU's device_add.
STOP = ['handle_qmp_command mon 0x55d0 req: {"execute": "stop", "arguments": {}}']
CONT = ['handle_qmp_command mon 0x55d0 req: {"execute": "cont", "arguments": {}}']
OTHER = ['handle_qmp_command mon 0x55d0 req: {"execute": "query-hotpluggable-cpus", '
         '"arguments": {}}']


class Trace(unittest.TestCase):
    def changes(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".trace") as f:
            f.write("\n".join(lines) + "\n")
            f.flush()
            return boot.changed_while_smp(f.name)

    def test_cases(self):
        for name, lines, want in [
            ("map changed at boot only", MAP * 3 + console(SAID) + NOISE, 0),
            ("map changed after", MAP + console(SAID) + MAP * 2, 2),
            ("arm64's console", MAP + console(SAID, arm=True) + MAP, 1),
            ("a change while the line is written is before the CPUs start",
             console(SAID[:5]) + MAP + console(SAID[5:]) + MAP, 1),
            ("never said", MAP + console(boot.ONLINE[:-1]) + MAP, None),
            ("said by another register", MAP + NOISE, None),
            ("changed with every vCPU stopped", console(SAID) + STOP + OTHER +
             MAP * 3 + CONT, 0),
            ("changed after they run again", console(SAID) + STOP + MAP + CONT +
             MAP, 1),
            ("another command does not stop them", console(SAID) + OTHER + MAP, 1),
        ]:
            with self.subTest(name):
                self.assertEqual(self.changes(lines), want)


# qemu 7.2's "info registers -a", trimmed: x86 in long mode and in real
# mode, and arm64.
X86 = """CPU#0
RAX=0000000000000000 RBX=ffffffff82a0d940 RCX=0000000000000000 RDX=0000000000000001
RIP=ffffffff81d2a3ee RFL=00000246 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1
ES =0000 0000000000000000 00000000 00000000

CPU#1
EAX=00000000 EBX=00000000 ECX=00000000 EDX=00060fb1
EIP=0000fff0 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=0
"""
ARM64 = """CPU#0
 PC=ffff800008f1c4a8 X00=0000000000000000 X01=0000000000000000
X02=0000000000000000 X03=0000000000000000 X04=0000000000000000
PSTATE=600003c5 -ZC- EL1h    FPU disabled

CPU#1
 PC=ffff800008f1c4a8 X00=0000000000000001 X01=0000000000000000
"""


class Stall(unittest.TestCase):
    def test_where_each_vcpu_was(self):
        self.assertEqual(boot.where(X86), ["ffffffff81d2a3ee HLT=1",
                                           "0000fff0 HLT=0"])
        self.assertEqual(boot.where(ARM64), ["ffff800008f1c4a8"] * 2)
        self.assertEqual(boot.where(""), [])

    def test_guest_scripts_parse(self):
        for name in ("RUN", "WATCH"):
            with self.subTest(name):
                self.assertEqual(subprocess.run(
                    ["sh", "-n"], input=getattr(boot, name),
                    text=True).returncode, 0)



class Limit(unittest.TestCase):
    """A run's limit counts the seconds its guest had."""

    def spent(self, ticks):
        c = boot.Clock()
        c.pause(0.0)
        for now, got in ticks:
            if got is None:
                c.pause(now)
            else:
                c.tick(now, got)
        return round(c.spent, 3), round(c.waited, 3)

    def test_cases(self):
        cases = {
            # Quiet: every second counts, a halted guest's too.
            "quiet": ([(1, {"1": 0, "2": 0}), (2, {"1": 0, "2": 0}),
                       (3, {"1": 0, "2": 0})], (3, 0)),
            # Half of each second waited for a CPU: half counts.
            "shared": ([(1, {"1": 0}), (2, {"1": 0.5}), (3, {"1": 1.0})],
                       (2, 1)),
            # The vCPU that waited longest sets it; not their sum.
            "busiest": ([(1, {"1": 0, "2": 0}), (2, {"1": 0.25, "2": 0.5})],
                        (1.5, 0.5)),
            # A thread born between ticks: all its waiting is new.
            "born": ([(1, {"1": 0}), (2, {"1": 0, "9": 0.5})], (1.5, 0.5)),
            # Never more taken off than the second had.
            "capped": ([(1, {"1": 0}), (2, {"1": 3})], (1, 1)),
            # Between boots, all of it counts, and the next boot's threads
            # start afresh.
            "between boots": ([(1, {"1": 0}), (2, {"1": 0.5}), (5, None),
                               (6, {"1": 0.25})], (5.25, 0.75)),
        }
        for name, (ticks, want) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.spent(ticks), want)

    def test_reads_the_schedulers_waits(self):
        # Two busy processes on one CPU: each waits about half the time.
        spin = [sys.executable, "-c", "while True: pass"]
        cpu = str(min(os.sched_getaffinity(0)))
        procs = [subprocess.Popen(["taskset", "-c", cpu, *spin]) for _ in range(2)]
        try:
            time.sleep(1)
            before = boot.waits(procs[0].pid)
            time.sleep(2)
            after = boot.waits(procs[0].pid)
        finally:
            for p in procs:
                p.kill()
                p.wait()
        waited = max(after.values()) - max(before.values())
        self.assertGreater(waited, 0.5)
        self.assertLess(waited, 2.1)
        self.assertEqual(boot.waits(procs[0].pid), {})

if __name__ == "__main__":
    unittest.main()
