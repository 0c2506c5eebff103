"""The Windows packaging: the boot task as shipped, the MSI's bytes, and the
launcher and the MSI run under Wine.

usage: test_msi.py Task|Reproducible|Wine CMAKE -D...=... -P msi.cmake
with the command line that made the MSI, to make it again.  From the
environment: MSI and STAGE (the files as the MSI has them); for Wine also
WINPROBE, WINE, WINEPREFIX and WINEPREFIX_TEMPLATE (see wineprefix.py).
An x86 build's Wine group runs under tests/i386-run, which skips it where
nothing runs i386 code.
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
from wineprefix import CPUS, wine, windows_path

MSI = os.environ["MSI"]
STAGE = os.environ["STAGE"]

NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
X86 = os.path.exists(os.path.join(STAGE, "idlespin-wow64.xml"))
TASKS = ["idlespin.xml"] + (["idlespin-wow64.xml"] if X86 else [])
FILES = sorted(["LICENSE", "README.md", "idlespin-start.cmd", "idlespin.exe"] + TASKS)
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
LOCAL_SERVICE = "S-1-5-19"
# What taking the package off runs: the task goes, then every spinner.
REMOVED = [("schtasks", "/delete /tn idlespin /f"), ("taskkill", "/im idlespin.exe /f")]


def rebuild(out, **changes):
    """MSI made again into out, with -D changes to the script's inputs."""
    defs = {"OUT": out, "STAGE": out + ".stage", **changes}
    args = [a for a in MAKE
            if not any(a.startswith(f"-D{k}=") for k in defs)]
    args[1:1] = [f"-D{k}={v}" for k, v in defs.items()]
    subprocess.run(args, check=True, capture_output=True, timeout=300)
    return out


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", msi, "Property"], timeout=60,
                           capture_output=True, text=True, check=True).stdout
    return dict(l.split("\t", 1) for l in table.splitlines()
                if "\t" in l)[name]


def package_code(msi):
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True,
                          text=True, check=True, timeout=60).stdout
    return re.search(r"Revision number \(UUID\): (\S+)", info).group(1)


def read_task(test, path):
    """The task file at path, as Task Scheduler will read it."""
    with open(path, "rb") as f:
        raw = f.read()
    # UTF-16 with its byte order mark, as Task Scheduler writes tasks.
    test.assertEqual(raw[:2], b"\xff\xfe", path)
    text = raw[2:].decode("utf-16-le")
    test.assertTrue(text.startswith(
        '<?xml version="1.0" encoding="UTF-16"?>'), text[:60])
    return ET.fromstring(raw)


def principal(test, task):
    """The task's one principal, checked: LOCAL SERVICE, least privilege,
    and the one the actions run as.  Its id."""
    principals = task.findall("t:Principals/t:Principal", NS)
    test.assertEqual(len(principals), 1)
    get = lambda name: principals[0].findtext(f"t:{name}", namespaces=NS)
    test.assertEqual(get("UserId"), LOCAL_SERVICE)
    test.assertEqual(get("LogonType"), "ServiceAccount")
    test.assertEqual(get("RunLevel"), "LeastPrivilege")
    test.assertIsNone(principals[0].find("t:GroupId", NS))
    test.assertEqual(task.find("t:Actions", NS).get("Context"),
                     principals[0].get("id"))
    return principals[0].get("id")


class Task(unittest.TestCase):
    """The task as installed: Wine keeps neither its principal, nor its
    trigger, nor its action, so reading it is the proof of what Windows
    will be told."""

    def test_settings(self):
        for name in TASKS:
            with self.subTest(name):
                task = read_task(self, os.path.join(STAGE, name))
                self.assertEqual(task.get("version"), "1.2")
                get = lambda path: task.findtext(path, namespaces=NS)
                triggers = task.find("t:Triggers", NS)
                self.assertEqual([t.tag.split("}")[1] for t in triggers],
                                 ["BootTrigger"])
                self.assertNotEqual(get("t:Triggers/t:BootTrigger/t:Enabled"),
                                    "false")
                self.assertIsNone(task.find("t:Triggers/t:BootTrigger/t:Delay", NS))
                principal(self, task)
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
                self.assertEqual([a.tag.split("}")[1] for a in actions], ["Exec"])
                folder = "%ProgramFiles(x86)%" if "wow64" in name else "%ProgramFiles%"
                self.assertEqual(get("t:Actions/t:Exec/t:Command"),
                                 f'"{folder}\\idlespin\\idlespin-start.cmd"')

    def test_launcher_asks_for_the_idle_class(self):
        # Wine's start ignores /low (and /b); the rest of the launcher is
        # proven by running it (Wine.test_launcher).
        with open(os.path.join(STAGE, "idlespin-start.cmd"), "rb") as f:
            text = f.read().decode("ascii")
        self.assertRegex(text, r'(?m)^for .* do start "" /b /low "%~dp0idlespin.exe"\r$')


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


# A program the installer started, as Wine traces it.
CREATED = re.compile(r'CreateProcessInternalW app L"((?:[^"\\]|\\.)*)" '
                     r'cmdline L"((?:[^"\\]|\\.)*)"')
# The system tools it runs, each by the full path of the system folder.
TOOL = re.compile(r'^C:\\windows\\(?:system32|syswow64)\\(schtasks|taskkill)\.exe (.*)$',
                  re.IGNORECASE)


def started(trace):
    """The command lines of the programs a traced Wine command started."""
    unescape = lambda s: re.sub(r"\\(.)", r"\1", s)
    return [unescape(m.group(2)) for m in CREATED.finditer(trace.decode(errors="replace"))]


def tools(calls):
    """Of calls, the system tools: (name, arguments); one run from outside
    the system folder fails the test that asks."""
    found = []
    for cmdline in calls:
        if re.search(r"(schtasks|taskkill)(\.exe)?\b", cmdline, re.IGNORECASE):
            m = TOOL.match(cmdline)
            if not m:
                raise AssertionError(f"not by the system folder's path: {cmdline}")
            found.append((m.group(1).lower(), m.group(2)))
    return found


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


# How long a step may take before it is called failed: loose, for a machine
# that the spinners themselves keep busy, under emulation too.
PATIENCE = 300
STILL = 30


def stop_all():
    wine("taskkill", "/im", "idlespin.exe", "/f", check=False)
    deadline = time.monotonic() + PATIENCE
    while spinners() and time.monotonic() < deadline:
        time.sleep(0.2)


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

    def linux_path(self, path):
        self.assertRegex(path, r"^[Cc]:\\")
        return os.path.join(self.prefix, "drive_c", *path[3:].split("\\"))

    def assertSpinning(self, folder_path):
        """One spinner for each CPU this test may use, each from the
        folder given, its one thread at the idle priority.  Called once the
        launcher has returned: Wine's CreateProcess returns once the new
        process has started, so a count that has held still for STILL
        seconds is the launcher's last word."""
        deadline = time.monotonic() + PATIENCE
        count, since = None, time.monotonic()
        while len(seen := spinners()) < CPUS and time.monotonic() < deadline:
            if len(seen) != count:
                count, since = len(seen), time.monotonic()
            elif time.monotonic() - since > STILL:
                break
            time.sleep(0.2)
        self.assertEqual(len(seen), CPUS, seen)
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
        """msiexec, quiet; the system tools it ran, (name, arguments).
        Wine finds a program named without a path on the search path, so
        the log's properties show which path the installer gave."""
        started_at = time.monotonic()
        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            r = wine("msiexec", *args, "/qn", "/l*v", windows_path(log.name),
                     debug="-all,trace+process", check=False)
            with open(log.name, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
        if r.returncode:
            raise AssertionError(
                f"msiexec {' '.join(args)}: exit {r.returncode}; the end of its "
                f"log:\n{text[-3000:]}\nWine's trace:\n"
                f"{r.stderr.decode(errors='replace')[-2000:]}")
        print(f"msiexec {' '.join(args[:1])} {' '.join(args[2:])}: "
              f"{time.monotonic() - started_at:.1f} s", file=sys.stderr)
        ran = tools(started(r.stderr))
        given = dict(re.findall(r"(?m)^Property\(S\): (SCHTASKS|TASKKILL) = (.*?)\r?$", text))
        for tool in {name for name, _ in ran}:
            self.assertRegex(given.get(tool.upper(), ""),
                             r"(?i)^C:\\windows\\(system32|syswow64)\\" + tool + r"\.exe$")
        return ran

    def remove(self, *msis):
        """Take off whichever of these is installed, after a failed check too."""
        for msi in msis:
            if self.registered(msi):
                self.msiexec("/x", windows_path(msi))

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

    def assertStartedAtBoot(self, ran):
        """The installer registered the task from the file it installed,
        then ran it; that file asks for LOCAL SERVICE at least privilege.
        Its action, run as the scheduler runs it (Wine's never runs a
        task), starts the spinners.  Their process ids."""
        schtasks = [args for tool, args in ran if tool == "schtasks"]
        self.assertEqual(len(schtasks), 2, ran)
        m = re.fullmatch(r'/create /xml "([^"]+)" /tn idlespin /f', schtasks[0])
        self.assertTrue(m, schtasks[0])
        self.assertEqual(schtasks[1], "/run /tn idlespin")
        xml = self.linux_path(m.group(1))
        self.assertEqual(os.path.dirname(xml), self.folder)
        task = read_task(self, xml)
        principal(self, task)
        self.assertTrue(os.path.isfile(self.task))
        self.assertIsNone(task.find("t:Actions/t:Exec/t:Arguments", NS))
        self.run_action(task.findtext("t:Actions/t:Exec/t:Command", namespaces=NS))
        return set(self.assertSpinning(self.win_folder))

    def run_action(self, command):
        """command started as Task Scheduler starts a task's action."""
        r = wine(os.environ["WINPROBE"], "run", command)
        self.assertEqual(r.stdout.strip(), b"exit_code=0", r)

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

    def test_too_few_spinners_fail_once_the_count_holds(self):
        # A launcher told of one CPU fewer: the check must fail on the
        # count, soon after it has held still, not at its deadline.
        if CPUS < 2:
            self.skipTest("one CPU: no fewer to ask for")
        launcher = windows_path(os.path.join(STAGE, "idlespin-start.cmd"))
        wine("cmd", "/c", f"set NUMBER_OF_PROCESSORS={CPUS - 1}&& {launcher}")
        started_at = time.monotonic()
        with self.assertRaisesRegex(AssertionError, f"^{CPUS - 1} != {CPUS} "):
            self.assertSpinning(windows_path(STAGE))
        self.assertLess(time.monotonic() - started_at, PATIENCE / 2)

    def test_install_without_the_property_starts_nothing(self):
        try:
            ran = self.msiexec("/i", windows_path(MSI))
            self.assertEqual(ran, [])
            self.assertInstalled(MSI)
            time.sleep(1)
            self.assertEqual(spinners(), {})
            self.assertFalse(os.path.exists(self.task))
            # Started by hand from where it is installed: uninstall ends
            # them, and removes everything.
            self.run_action(f'"{self.win_folder}\\idlespin-start.cmd"')
            self.assertSpinning(self.win_folder)
            ran = self.msiexec("/x", windows_path(MSI))
            self.assertEqual(ran, REMOVED)
        finally:
            self.remove(MSI)
        self.assertGone(MSI)

    def test_boot_start_from_the_registry(self):
        # Where no command line can be passed (Group Policy's software
        # installation): the value set beforehand, as a policy's registry
        # item sets it, in the registry view the package reads.
        key, view = r"HKLM\Software\idlespin", "/reg:32" if X86 else "/reg:64"
        try:
            wine("reg", "add", key, "/v", "BootStart", "/d", "1", "/f", view)
            self.assertStartedAtBoot(self.msiexec("/i", windows_path(MSI)))
            ran = self.msiexec("/x", windows_path(MSI))
            self.assertEqual(ran, REMOVED)
        finally:
            self.remove(MSI)
            wine("reg", "delete", key, "/f", view, check=False)
        self.assertGone(MSI)

    def test_boot_start_upgrades_and_uninstall(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(MSI)) as d:
            old = rebuild(os.path.join(d, "idlespin-old.msi"), VERSION="1.0.0")
            new = rebuild(os.path.join(d, "idlespin-new.msi"), VERSION="1.2.0")
            try:
                # The previous version, asked to start at boot.
                ran = self.msiexec("/i", windows_path(old), "BOOTSTART=1")
                self.assertTrue(self.registered(old))
                before = self.assertStartedAtBoot(ran)
                # This version over it: the old one goes first, its task
                # and spinners with it; the choice is kept without being
                # asked again.
                ran = self.msiexec("/i", windows_path(MSI))
                self.assertFalse(self.registered(old))
                self.assertInstalled(MSI)
                self.assertEqual(ran[:2], REMOVED)
                self.assertFalse(set(spinners()) & before)
                self.assertStartedAtBoot(ran[2:])
                # A next version told otherwise: no task, nothing running.
                ran = self.msiexec("/i", windows_path(new), "BOOTSTART=0")
                self.assertFalse(self.registered(MSI))
                self.assertTrue(self.registered(new))
                self.assertEqual(ran, REMOVED)
                self.assertFalse(os.path.exists(self.task))
                time.sleep(1)
                self.assertEqual(spinners(), {})
            finally:
                self.remove(new, MSI, old)
            self.assertGone(old, MSI, new)


def main():
    global MAKE
    group, *MAKE = sys.argv[1:]
    sys.argv[1:] = []
    if group == "Wine":
        # A prefix of its own, new each time: what an install leaves
        # behind must be this run's.
        wineprefix.start()
    try:
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if group == "Wine":
            wineprefix.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
