"""The Windows packaging: the boot task as shipped, the MSI's bytes, and the
launcher and the MSI run under Wine.

usage: test_msi.py Task|Reproducible|Wine CMAKE -D...=... -P msi.cmake
with the command line that made the MSI, to make it again.  From the
environment: MSI, STAGE (the files as the MSI has them), WINPROBE, WINE and
WINEPREFIX (this script's own).  Wine exits 77, skipped, where Wine cannot
run here.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import wineprefix
from wineprefix import ENV, SKIP, WINE

MSI = os.environ.get("MSI", "")
STAGE = os.environ.get("STAGE", "")

NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
X86 = os.path.exists(os.path.join(STAGE, "idlespin-wow64.xml"))
FILES = sorted(["LICENSE", "README.md", "idlespin-start.cmd", "idlespin.exe",
                "idlespin.xml"] + (["idlespin-wow64.xml"] if X86 else []))
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def rebuild(out, **changes):
    """MSI made again into out, with -D changes to the script's inputs."""
    defs = {"OUT": out, "STAGE": out + ".stage", **changes}
    args = [a for a in MAKE
            if not any(a.startswith(f"-D{k}=") for k in defs)]
    args[1:1] = [f"-D{k}={v}" for k, v in defs.items()]
    subprocess.run(args, check=True, capture_output=True)
    return out


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", msi, "Property"],
                           capture_output=True, text=True, check=True).stdout
    return dict(l.split("\t", 1) for l in table.splitlines()
                if "\t" in l)[name]


def package_code(msi):
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True,
                          text=True, check=True).stdout
    return re.search(r"Revision number \(UUID\): (\S+)", info).group(1)


class Task(unittest.TestCase):
    """The task as installed: Wine keeps neither its trigger nor its action,
    so reading it is the proof of what Windows will be told."""

    def read(self, name):
        with open(os.path.join(STAGE, name), "rb") as f:
            raw = f.read()
        # UTF-16 with its byte order mark, as Task Scheduler writes tasks.
        self.assertEqual(raw[:2], b"\xff\xfe", name)
        text = raw[2:].decode("utf-16-le")
        self.assertTrue(text.startswith(
            '<?xml version="1.0" encoding="UTF-16"?>'), text[:60])
        return ET.fromstring(raw)

    def test_settings(self):
        for name in ["idlespin.xml"] + (["idlespin-wow64.xml"] if X86 else []):
            with self.subTest(name):
                task = self.read(name)
                self.assertEqual(task.get("version"), "1.2")
                get = lambda path: task.findtext(path, namespaces=NS)
                triggers = task.find("t:Triggers", NS)
                self.assertEqual([t.tag.split("}")[1] for t in triggers],
                                 ["BootTrigger"])
                self.assertNotEqual(get("t:Triggers/t:BootTrigger/t:Enabled"),
                                    "false")
                self.assertIsNone(task.find("t:Triggers/t:BootTrigger/t:Delay", NS))
                principals = task.findall("t:Principals/t:Principal", NS)
                self.assertEqual(len(principals), 1)
                self.assertEqual(principals[0].findtext("t:UserId", namespaces=NS),
                                 "S-1-5-18")
                for setting, value in [
                        ("Hidden", "true"),
                        ("Enabled", "true"),
                        ("ExecutionTimeLimit", "PT0S"),
                        ("DisallowStartIfOnBatteries", "false"),
                        ("StopIfGoingOnBatteries", "false"),
                        ("RunOnlyIfIdle", "false"),
                        ("IdleSettings/t:StopOnIdleEnd", "false"),
                        ("MultipleInstancesPolicy", "Parallel"),
                        ("RunOnlyIfNetworkAvailable", "false"),
                        # Both 9 and 10 are the idle class; 10 the lowest.
                        ("Priority", "10")]:
                    self.assertEqual(get(f"t:Settings/t:{setting}"), value, setting)
                actions = task.find("t:Actions", NS)
                self.assertEqual(actions.get("Context"), principals[0].get("id"))
                self.assertEqual([a.tag.split("}")[1] for a in actions], ["Exec"])
                folder = "%ProgramFiles(x86)%" if "wow64" in name else "%ProgramFiles%"
                self.assertEqual(get("t:Actions/t:Exec/t:Command"),
                                 f'"{folder}\\idlespin\\idlespin-start.cmd"')

    def test_launcher(self):
        # Its one command: detached (/b), in the idle class (/low), once per
        # logical processor, the program beside it; nothing echoed.
        with open(os.path.join(STAGE, "idlespin-start.cmd"), "rb") as f:
            lines = f.read().decode("ascii").split("\r\n")
        self.assertEqual(lines[-1], "")
        code = [l for l in lines[:-1] if not l.startswith("rem ")]
        self.assertEqual(code, [
            "@echo off",
            'for /l %%i in (1,1,%NUMBER_OF_PROCESSORS%) do '
            'start "" /b /low "%~dp0idlespin.exe"'])


class Reproducible(unittest.TestCase):
    def test_same_bytes_again_elsewhere(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(MSI)) as d:
            again = rebuild(os.path.join(d, "again", "idlespin.msi"))
            with open(MSI, "rb") as a, open(again, "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_codes_follow_the_inputs(self):
        # Another version: another ProductCode and PackageCode; the same
        # UpgradeCode, so that it replaces this one.
        with tempfile.TemporaryDirectory(dir=os.path.dirname(MSI)) as d:
            old = rebuild(os.path.join(d, "old.msi"), VERSION="1.0.0")
            for name in ["ProductCode", "ProductVersion"]:
                self.assertNotEqual(msi_property(old, name), msi_property(MSI, name))
            self.assertEqual(msi_property(old, "UpgradeCode"),
                             msi_property(MSI, "UpgradeCode"))
            self.assertNotEqual(package_code(old), package_code(MSI))
        self.assertRegex(package_code(MSI), r"^\{[0-9A-F-]{14}5[0-9A-F-]{21}\}$")


def wine(*args, check=True, timeout=300):
    # Output to files, not pipes: the spinners a command starts inherit
    # them and would hold a pipe open for ever.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run([WINE, *args], env=ENV, stdout=out, stderr=err,
                           timeout=timeout, check=check)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
    return r


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def processors():
    out = wine("cmd", "/c", "echo %NUMBER_OF_PROCESSORS%").stdout
    return int(out.strip())


def spinners():
    """The running idlespin.exe, seen through the Windows API: path, class
    and the priorities of its threads, by process id."""
    out = wine(os.environ["WINPROBE"], "list", "idlespin.exe").stdout.decode()
    seen = {}
    for line in out.splitlines():
        if line.startswith("process="):
            fields = dict(f.split("=", 1) for f in line.split(" ", 2))
            pid = fields["process"]
            seen[pid] = {"path": fields["path"], "class": fields["class"],
                         "threads": []}
        elif line.startswith("thread_priority="):
            seen[pid]["threads"].append(int(line.split("=")[1]))
    return seen


def stop_all():
    wine("taskkill", "/im", "idlespin.exe", "/f", check=False)
    for _ in range(100):
        if not spinners():
            return
        time.sleep(0.1)


class Wine(unittest.TestCase):
    prefix = os.environ.get("WINEPREFIX", "")
    task = os.path.join(prefix, "drive_c", "windows", "system32", "tasks", "idlespin")

    @classmethod
    def setUpClass(cls):
        # An x86 package on 64-bit Windows goes to "Program Files (x86)".
        name = "Program Files"
        if X86 and os.path.isdir(os.path.join(cls.prefix, "drive_c", name + " (x86)")):
            name += " (x86)"
        cls.folder = os.path.join(cls.prefix, "drive_c", name, "idlespin")
        cls.win_folder = "C:\\" + name + "\\idlespin"

    def setUp(self):
        self.addCleanup(stop_all)

    def assertSpinning(self, folder_path):
        n = processors()
        deadline = time.monotonic() + 30
        while len(seen := spinners()) < n and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(seen), n, seen)
        for pid, p in seen.items():
            self.assertEqual(p["path"].lower(), folder_path.lower() + "\\idlespin.exe")
            self.assertEqual(p["threads"], [-15], pid)
        return seen

    def registered(self, msi):
        code = msi_property(msi, "ProductCode")
        return wine("reg", "query", f"{UNINSTALL}\\{code}", check=False).returncode == 0

    def remembered(self):
        out = wine("reg", "query", r"HKLM\Software\idlespin", check=False)
        return out.returncode == 0

    def msiexec(self, *args):
        started = time.monotonic()
        r = wine("msiexec", *args, "/qn")
        print(f"msiexec {' '.join(args[:1])} {' '.join(args[2:])}: "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
        return r

    def assertInstalled(self, msi):
        self.assertEqual(sorted(os.listdir(self.folder)), FILES)
        for name in FILES:
            with open(os.path.join(self.folder, name), "rb") as a, \
                 open(os.path.join(STAGE, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        self.assertTrue(self.registered(msi))

    def assertGone(self, *msis):
        self.assertEqual(spinners(), {})
        self.assertFalse(os.path.exists(self.folder))
        self.assertFalse(os.path.exists(self.task))
        self.assertFalse(self.remembered())
        for msi in msis:
            self.assertFalse(self.registered(msi), msi)

    def test_launcher(self):
        # From a folder with a space in its name, as Program Files has.
        with tempfile.TemporaryDirectory(dir=self.prefix) as d:
            here = os.path.join(d, "a folder")
            os.mkdir(here)
            for name in ["idlespin.exe", "idlespin-start.cmd"]:
                shutil.copy(os.path.join(STAGE, name), here)
            r = wine("cmd", "/c", windows_path(os.path.join(here, "idlespin-start.cmd")))
            # It has returned, and left them running.
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
            seen = self.assertSpinning(windows_path(here))
            print(f"launcher: {len(seen)} spinners, class as Wine reports it "
                  f"{sorted({p['class'] for p in seen.values()})} (Wine "
                  "ignores start /low)", file=sys.stderr)
            stop_all()

    def test_install_without_the_property_starts_nothing(self):
        self.msiexec("/i", windows_path(MSI))
        try:
            self.assertInstalled(MSI)
            time.sleep(1)
            self.assertEqual(spinners(), {})
            self.assertFalse(os.path.exists(self.task))
        finally:
            self.msiexec("/x", windows_path(MSI))
        self.assertGone(MSI)

    def test_boot_start_upgrades_and_uninstall(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(MSI)) as d:
            old = rebuild(os.path.join(d, "idlespin-old.msi"), VERSION="1.0.0")
            new = rebuild(os.path.join(d, "idlespin-new.msi"), VERSION="1.2.0")
            # The previous version, asked to start at boot: task, spinners.
            self.msiexec("/i", windows_path(old), "BOOTSTART=1")
            self.assertTrue(self.registered(old))
            self.assertTrue(os.path.isfile(self.task))
            before = self.assertSpinning(self.win_folder)
            try:
                # This version over it: the old one is gone, its spinners
                # with it, and the choice is kept without being asked again.
                self.msiexec("/i", windows_path(MSI))
                self.assertFalse(self.registered(old))
                self.assertInstalled(MSI)
                self.assertTrue(os.path.isfile(self.task))
                after = self.assertSpinning(self.win_folder)
                self.assertFalse(set(before) & set(after))
                # A next version told otherwise: no task, nothing running.
                self.msiexec("/i", windows_path(new), "BOOTSTART=0")
                self.assertFalse(self.registered(MSI))
                self.assertTrue(self.registered(new))
                self.assertFalse(os.path.exists(self.task))
                time.sleep(1)
                self.assertEqual(spinners(), {})
            finally:
                for msi in [new, MSI, old]:
                    if self.registered(msi):
                        self.msiexec("/x", windows_path(msi))
            self.assertGone(old, MSI, new)


def main():
    global MAKE
    group, *MAKE = sys.argv[1:]
    sys.argv[1:] = []
    if group == "Wine":
        why = wineprefix.why_not()
        if why:
            print("skipped: " + why)
            return SKIP
        # A prefix of its own, new each time: what an install leaves
        # behind must be this run's.
        wineprefix.boot(fresh=True)
    try:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if group == "Wine":
            wineprefix.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
