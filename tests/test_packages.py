"""The packages CPack makes hold the program, stripped, its manual, its
papers and its systemd units, the same bytes in each; the .deb passes
Debian's own checks and the static build's .rpm rpmlint's.

usage: test_packages.py BUILD-DIR BINARY STRIP static|dynamic
(the last: how the Linux program must be linked)
"""
import gzip
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile


LINUX_FILES = [
    "usr/bin/idlespin",
    "usr/lib/idlespin/follow-cpus",
    "usr/lib/idlespin/harvest",
    "usr/lib/systemd/system-generators/idlespin-generator",
    "usr/lib/systemd/system/idlespin-cpus.service",
    "usr/lib/systemd/system/idlespin-harvest.service",
    "usr/lib/systemd/system/idlespin-harvest.timer",
    "usr/lib/systemd/system/idlespin.slice",
    "usr/lib/systemd/system/idlespin.target",
    "usr/lib/systemd/system/idlespin@.service",
    "usr/lib/udev/rules.d/60-idlespin.rules",
    "usr/share/doc/idlespin/README.md",
    "usr/share/doc/idlespin/changelog.gz",
    "usr/share/doc/idlespin/copyright",
    "usr/share/doc/idlespin/examples/openrc/idlespin",
    "usr/share/man/man1/idlespin.1.gz",
]


# The system extension's release file, and systemd's names for the machines.
RELEASE = "usr/lib/extension-release.d/extension-release.idlespin"
SYSEXT_ARCH = {0x3E: "x86-64", 0xB7: "arm64", 0xF3: "riscv64"}


def sysext(deb, out, env=None):
    """The system extension sysext/build makes of the .deb, in out."""
    return subprocess.run([os.path.join(SOURCE, "sysext", "build"), out, deb],
                          check=True, capture_output=True, text=True,
                          env={**os.environ, **(env or {})}).stdout.strip()


# Debian's names for the machines of ELF headers.
DEBIAN_ARCH = {0x3E: "amd64", 0xB7: "arm64", 0xF3: "riscv64"}
RPM_ARCH = {0x3E: "x86_64", 0xB7: "aarch64", 0xF3: "riscv64"}


def glibc_versions(path):
    """The GLIBC_ versions the program needs, from its version references."""
    out = subprocess.run(["readelf", "-W", "-V", path], check=True,
                         capture_output=True, text=True).stdout
    refs = out[out.index("Version needs section"):]
    return set(re.findall(r"Name: GLIBC_([0-9.]+)\s", refs))


def same_bytes(path, data):
    with open(path, "rb") as f:
        return f.read() == data


def stripped(binary):
    """The build's binary as a package must ship it: no symbols, no
    compiler banner, the code itself untouched."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "stripped")
        extra = [] if binary[:2] == b"MZ" else ["--remove-section=.comment"]
        subprocess.run([STRIP, *extra, "-o", out, BINARY], check=True,
                       env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
        with open(out, "rb") as f:
            return f.read()


def make_packages(cls):
    cls.tmp = tempfile.TemporaryDirectory()
    subprocess.run(["cpack", "-B", cls.tmp.name, "--config",
                    os.path.join(BUILD, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    cls.made = {os.path.splitext(f)[1]: os.path.join(cls.tmp.name, f)
                for f in os.listdir(cls.tmp.name)
                if os.path.isfile(os.path.join(cls.tmp.name, f))}
    with open(BINARY, "rb") as f:
        cls.binary = f.read()
    cls.stripped = stripped(cls.binary)


def unpack(package, root):
    """Unpack a .deb, .rpm, .tar.gz or system extension into root, as its
    tool would."""
    os.makedirs(root)
    if package.endswith(".raw"):
        subprocess.run(["fsck.erofs", f"--extract={root}", package], check=True,
                       stdout=subprocess.DEVNULL)
    elif package.endswith(".deb"):
        subprocess.run(["dpkg-deb", "-x", package, root], check=True)
    elif package.endswith(".rpm"):
        cpio = subprocess.run(["rpm2cpio", package], check=True,
                              capture_output=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=root,
                       check=True)
    else:
        with tarfile.open(package) as tar:
            top, = {m.name.split("/", 1)[0] for m in tar}
            tar.extractall(root)
        return os.path.join(root, top)
    return root


def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, fs in os.walk(root) for f in fs)


class Linux(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_packages(cls)
        cls.static = LINKING == "static"
        # Debian's checks take a static PIE for a library; the override
        # says why it is not.
        cls.linux_files = sorted(LINUX_FILES + (
            ["usr/share/lintian/overrides/idlespin"] if cls.static else []))
        if cls.static:
            # The system extension, made from the .deb as it ships.
            cls.made[".raw"] = sysext(cls.made[".deb"], cls.tmp.name)
        cls.roots = {}
        for kind in [".deb", ".gz"] + ([".rpm", ".raw"] if cls.static else []):
            cls.roots[kind] = unpack(cls.made[kind], os.path.join(cls.tmp.name,
                                                                  "x" + kind))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_what_is_made(self):
        want = [".deb", ".gz", ".rpm", ".raw"] if self.static else [".deb", ".gz"]
        self.assertEqual(sorted(self.made), sorted(want))

    def test_system_extension(self):
        """The .deb's files and a release file that any distribution of
        this machine takes; the same bytes made elsewhere, with
        SOURCE_DATE_EPOCH set to the .deb's date."""
        if not self.static:
            self.skipTest("ships only from the static builds")
        root = self.roots[".raw"]
        with open(os.path.join(root, RELEASE)) as f:
            release = dict(line.split("=", 1) for line in f.read().splitlines())
        machine, = struct.unpack_from("<H", self.binary, 18)
        self.assertEqual(release, {"ID": "_any",
                                   "ARCHITECTURE": SYSEXT_ARCH[machine],
                                   "EXTENSION_RELOAD_MANAGER": "1"})
        for d, dirs, fs in os.walk(root):
            for n in dirs + fs:
                st = os.lstat(os.path.join(d, n))
                self.assertEqual((st.st_uid, st.st_gid), (0, 0), n)
        when = os.stat(os.path.join(self.roots[".deb"], "usr/bin/idlespin")).st_mtime
        with tempfile.TemporaryDirectory() as elsewhere:
            again = sysext(self.made[".deb"], elsewhere,
                           {"SOURCE_DATE_EPOCH": str(int(when))})
            with open(again, "rb") as f:
                self.assertTrue(same_bytes(self.made[".raw"], f.read()))

    def test_every_package_holds_the_same_bytes(self):
        """Each file that two packages share has the same bytes and mode in
        both, the program among them: the build's, stripped by the build's
        strip, with no symbols left."""
        held = {k: files(root) for k, root in self.roots.items()}
        self.assertEqual(held[".deb"], self.linux_files)
        self.assertEqual(held[".gz"], self.linux_files)
        if ".rpm" in held:
            # The lintian override is the .deb's business.
            self.assertEqual(held[".rpm"], sorted(LINUX_FILES))
        if ".raw" in held:
            self.assertEqual(held[".raw"], sorted(self.linux_files + [RELEASE]))
        for name in self.linux_files:
            with self.subTest(name):
                seen = {}
                for kind, root in self.roots.items():
                    path = os.path.join(root, name)
                    if os.path.exists(path):
                        with open(path, "rb") as f:
                            seen[kind] = (f.read(), os.stat(path).st_mode & 0o7777)
                first = seen[".deb"]
                for kind, got in seen.items():
                    self.assertEqual(got[1], first[1], kind)
                    self.assertTrue(got[0] == first[0],
                                    f"{name}: {kind} differs from the .deb's")
        program = os.path.join(self.roots[".deb"], "usr/bin/idlespin")
        self.assertEqual(os.stat(program).st_mode & 0o777, 0o755)
        self.assertTrue(same_bytes(program, self.stripped),
                        "not the build's program stripped")
        sections = subprocess.run(["readelf", "-S", "-W", program], check=True,
                                  capture_output=True, text=True).stdout
        for name in (".symtab", ".strtab", ".comment", ".debug_"):
            self.assertNotIn(" " + name, sections)

    def test_no_trace_of_the_build(self):
        """Nothing names where it was built: the units and generator name
        /usr/bin/idlespin, whatever the package."""
        trees = {os.path.realpath(BUILD), os.path.realpath(SOURCE), "_CPack_Packages"}
        for kind, root in self.roots.items():
            for name in files(root):
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                for tree in trees:
                    with self.subTest(kind=kind, file=name, tree=tree):
                        self.assertNotIn(tree.encode(), data)
            unit = os.path.join(root, "usr/lib/systemd/system/idlespin@.service")
            with open(unit) as f:
                self.assertIn("\nExecStart=/usr/bin/idlespin\n", f.read(), kind)
            follow = os.path.join(root, "usr/lib/systemd/system/idlespin-cpus.service")
            with open(follow) as f:
                self.assertIn("\nExecStart=/usr/lib/idlespin/follow-cpus\n",
                              f.read(), kind)
            generator = os.path.join(
                root, "usr/lib/systemd/system-generators/idlespin-generator")
            with open(generator) as f:
                self.assertIn(" /usr/lib/systemd/system/idlespin@.service ",
                              f.read(), kind)
            script = os.path.join(
                root, "usr/share/doc/idlespin/examples/openrc/idlespin")
            with open(script) as f:
                self.assertIn("\ncommand=/usr/bin/idlespin\n", f.read(), kind)

    def test_static_program_needs_nothing(self):
        """The program that ships for amd64 and arm64 has no program
        interpreter and needs no library: it runs whatever the libc."""
        program = os.path.join(self.roots[".deb"], "usr/bin/idlespin")
        out = subprocess.run(["readelf", "-W", "-l", "-d", program], check=True,
                             capture_output=True, text=True).stdout
        found = ("INTERP" in out, "(NEEDED)" in out)
        self.assertEqual(found, (False, False) if self.static else (True, True),
                         out)

    def test_deb_manual_and_fields(self):
        deb = self.made[".deb"]
        with gzip.open(os.path.join(self.roots[".deb"],
                                    "usr/share/man/man1/idlespin.1.gz")) as f:
            manual = f.read()
        lint = subprocess.run(["groff", "-mandoc", "-ww", "-z"], input=manual,
                              capture_output=True)
        self.assertEqual((lint.returncode, lint.stderr), (0, b""))
        for section in (b"NAME", b"SYNOPSIS", b"DESCRIPTION", b"EXIT STATUS",
                        b"PLATFORM NOTES"):
            self.assertIn(b".Sh " + section, manual)

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], check=True,
                                  capture_output=True, text=True).stdout.strip()
        machine, = struct.unpack_from("<H", self.binary, 18)
        self.assertEqual(field("Package"), "idlespin")
        self.assertEqual(field("Architecture"), DEBIAN_ARCH[machine])
        if self.static:
            # Nothing to depend on: it installs on every release.
            self.assertEqual(field("Depends"), "")
            return
        # glibc's symbols file gives each symbol the release that brought
        # it, so what dpkg-shlibdeps makes of it is libc6 at the newest
        # GLIBC_ version the program needs.  This machine's own packages
        # take Depends from dpkg-shlibdeps, other machines' from
        # cmake/libc-depends.cmake; both must come to that, and to the same.
        newest = max(glibc_versions(BINARY),
                     key=lambda v: tuple(map(int, v.split("."))))
        self.assertEqual(field("Depends"), f"libc6 (>= {newest})")
        rule = subprocess.run(
            ["cmake", f"-DPROGRAM={BINARY}", "-DREADELF=readelf", "-P",
             os.path.join(os.path.dirname(__file__), "..", "cmake",
                          "libc-depends.cmake")],
            check=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(rule, field("Depends"))

    def test_lintian_finds_nothing_wrong(self):
        run = subprocess.run(["lintian", "--info", "--fail-on",
                              "error,warning", self.made[".deb"]],
                             capture_output=True, text=True)
        print(run.stdout, end="")
        tags = [line for line in run.stdout.splitlines()
                if line[:2] in ("E:", "W:")]
        self.assertEqual((run.returncode, tags), (0, []))

    def test_rpm_needs_nothing(self):
        if not self.static:
            self.assertNotIn(".rpm", self.made)
            return
        rpm = self.made[".rpm"]

        def query(*what):
            return subprocess.run(["rpm", "-qp", *what, rpm], check=True,
                                  capture_output=True, text=True).stdout.split("\n")
        files = [f[1:] for f in query("-l") if f]
        self.assertEqual(sorted(f for f in files if not os.path.isdir("/" + f) or
                                f.startswith("usr/share/doc/idlespin")),
                         sorted(LINUX_FILES + ["usr/lib/idlespin",
                                               "usr/share/doc/idlespin",
                                               "usr/share/doc/idlespin/examples",
                                               "usr/share/doc/idlespin/examples/openrc"]))
        # A minimal RHEL 8 has a shell; anything more would keep it out.
        needs = {r.split()[0] for r in query("--requires") if r}
        self.assertEqual({r for r in needs if not r.startswith("rpmlib(")},
                         {"/bin/sh"})
        machine, = struct.unpack_from("<H", self.binary, 18)
        self.assertEqual(query("--qf", "%{ARCH}")[0], RPM_ARCH[machine])
        lint = subprocess.run(["rpmlint", "-r", RPMLINTRC, rpm],
                              capture_output=True, text=True)
        print(lint.stdout, end="")
        self.assertNotIn(": E: ", lint.stdout)
        self.assertEqual(lint.returncode, 0)


class Windows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_packages(cls)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_what_is_made(self):
        self.assertEqual(sorted(self.made), [".zip"])

    def test_zip_holds_the_exe_and_its_papers(self):
        with zipfile.ZipFile(self.made[".zip"]) as z:
            names = z.namelist()
            top = {n.split("/", 1)[0] for n in names}
            self.assertEqual(len(top), 1)
            files = sorted(n.split("/", 1)[1] for n in names
                           if not n.endswith("/"))
            self.assertEqual(files, ["LICENSE", "README.md", "idlespin-start.cmd",
                                     "idlespin.exe", "idlespin.xml"])
            exe = z.read(f"{top.pop()}/idlespin.exe")
        self.assertTrue(exe == self.stripped, "not the build's .exe stripped")
        # No symbols left: the COFF header's symbol count.
        at, = struct.unpack_from("<I", exe, 0x3C)
        self.assertEqual(struct.unpack_from("<I", exe, at + 16), (0,))




RPMLINTRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                         "pkg", "rpm", "idlespin.rpmlintrc")

if __name__ == "__main__":
    BUILD, BINARY, STRIP, LINKING = sys.argv[1:5]
    if LINKING not in ("static", "dynamic"):
        sys.exit(f"how the program must be linked: static or dynamic, not {LINKING}")
    SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(BINARY, "rb") as f:
        windows = f.read(2) == b"MZ"
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        Windows if windows else Linux)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
