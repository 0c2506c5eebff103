"""boot.py's check that qemu's memory map holds still once the guest runs
on more than one CPU, read from qemu's own trace lines."""
import os
import sys
import tempfile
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


if __name__ == "__main__":
    unittest.main()
