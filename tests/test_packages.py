"""The packages CPack makes hold the program, stripped, its manual, its
papers and its systemd units; the .deb passes Debian's own checks and the
static build's .rpm rpmlint's.

usage: test_packages.py BUILD-DIR BINARY STRIP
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
    "usr/lib/systemd/system-generators/idlespin-generator",
    "usr/lib/systemd/system/idlespin.slice",
    "usr/lib/systemd/system/idlespin.target",
    "usr/lib/systemd/system/idlespin@.service",
    "usr/share/doc/idlespin/README.md",
    "usr/share/doc/idlespin/changelog.gz",
    "usr/share/doc/idlespin/copyright",
    "usr/share/man/man1/idlespin.1.gz",
]


# Debian's names for the machines of ELF headers.
DEBIAN_ARCH = {0x3E: "amd64", 0xB7: "arm64", 0xF3: "riscv64"}
RPM_ARCH = {0x3E: "x86_64", 0xB7: "aarch64", 0xF3: "riscv64"}


def static(path):
    """Whether the program needs no shared library and no loader."""
    out = subprocess.run(["readelf", "-W", "-l", "-d", path], check=True,
                         capture_output=True, text=True).stdout
    return "INTERP" not in out and "(NEEDED)" not in out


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


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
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

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.windows = self.binary[:2] == b"MZ"
        self.static = not self.windows and static(BINARY)
        # Debian's checks take a static PIE for a library; the override
        # says why it is not.
        self.linux_files = sorted(LINUX_FILES + (
            ["usr/share/lintian/overrides/idlespin"] if self.static else []))

    def test_what_is_made(self):
        want = [".zip"] if self.windows else \
            [".deb", ".gz", ".rpm"] if self.static else [".deb", ".gz"]
        self.assertEqual(sorted(self.made), sorted(want))

    def test_deb_installs_the_usual_places(self):
        if self.windows:
            self.skipTest("Linux package")
        deb = self.made[".deb"]
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
            files = sorted(os.path.relpath(os.path.join(d, f), root)
                           for d, _, fs in os.walk(root) for f in fs)
            self.assertEqual(files, self.linux_files)
            program = os.path.join(root, "usr/bin/idlespin")
            self.assertTrue(same_bytes(program, self.stripped))
            self.assertEqual(os.stat(program).st_mode & 0o777, 0o755)
            with gzip.open(os.path.join(root, "usr/share/man/man1/idlespin.1.gz")) as f:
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

    def test_binaries_carry_no_symbols(self):
        # The stripped copy must still be the tested code, and smaller.
        self.assertLess(len(self.stripped), len(self.binary))
        if self.windows:
            # The COFF header's symbol count.
            at, = struct.unpack_from("<I", self.stripped, 0x3C)
            self.assertEqual(struct.unpack_from("<I", self.stripped, at + 16),
                             (0,))
            return
        with tempfile.NamedTemporaryFile() as f:
            f.write(self.stripped)
            f.flush()
            sections = subprocess.run(["readelf", "-S", "-W", f.name],
                                      check=True, capture_output=True,
                                      text=True).stdout
        for name in (".symtab", ".strtab", ".comment", ".debug_info"):
            self.assertNotIn(" " + name + " ", sections)

    def test_lintian_finds_nothing_wrong(self):
        if self.windows:
            self.skipTest("Linux package")
        run = subprocess.run(["lintian", "--info", "--fail-on",
                              "error,warning", self.made[".deb"]],
                             capture_output=True, text=True)
        print(run.stdout, end="")
        tags = [line for line in run.stdout.splitlines()
                if line[:2] in ("E:", "W:")]
        self.assertEqual((run.returncode, tags), (0, []))

    def test_tarball_holds_the_same(self):
        if self.windows:
            self.skipTest("Linux package")
        with tarfile.open(self.made[".gz"]) as tar:
            names = sorted(m.name.split("/", 1)[1] for m in tar if m.isfile())
            top = {m.name.split("/", 1)[0] for m in tar}
        self.assertEqual(len(top), 1)
        self.assertEqual(names, self.linux_files)

    def test_rpm_holds_the_same_and_needs_nothing(self):
        if not self.static:
            self.skipTest("the static build's package")
        rpm = self.made[".rpm"]

        def query(*what):
            return subprocess.run(["rpm", "-qp", *what, rpm], check=True,
                                  capture_output=True, text=True).stdout.split("\n")
        files = [f[1:] for f in query("-l") if f]
        self.assertEqual(sorted(f for f in files if not os.path.isdir("/" + f) or
                                f.startswith("usr/share/doc/idlespin")),
                         sorted(LINUX_FILES + ["usr/share/doc/idlespin"]))
        # A minimal RHEL 8 has a shell; anything more would keep it out.
        needs = {r.split()[0] for r in query("--requires") if r}
        self.assertEqual({r for r in needs if not r.startswith("rpmlib(")},
                         {"/bin/sh"})
        machine, = struct.unpack_from("<H", self.binary, 18)
        self.assertEqual(query("--qf", "%{ARCH}")[0], RPM_ARCH[machine])
        with tempfile.TemporaryDirectory() as root:
            cpio = subprocess.run(["rpm2cpio", rpm], check=True,
                                  capture_output=True).stdout
            subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=root,
                           check=True)
            self.assertTrue(same_bytes(os.path.join(root, "usr/bin/idlespin"),
                                       self.stripped))
        lint = subprocess.run(["rpmlint", "-r", RPMLINTRC, rpm],
                              capture_output=True, text=True)
        print(lint.stdout, end="")
        self.assertNotIn(": E: ", lint.stdout)
        self.assertEqual(lint.returncode, 0)

    def test_zip_holds_the_exe_and_its_papers(self):
        if not self.windows:
            self.skipTest("Windows package")
        with zipfile.ZipFile(self.made[".zip"]) as z:
            names = z.namelist()
            top = {n.split("/", 1)[0] for n in names}
            self.assertEqual(len(top), 1)
            files = sorted(n.split("/", 1)[1] for n in names
                           if not n.endswith("/"))
            self.assertEqual(files, ["LICENSE", "README.md", "idlespin-start.cmd",
                                     "idlespin.exe", "idlespin.xml"])
            exe = z.read(f"{top.pop()}/idlespin.exe")
        self.assertEqual(exe, self.stripped)


RPMLINTRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                         "pkg", "idlespin.rpmlintrc")

if __name__ == "__main__":
    BUILD, BINARY, STRIP = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
