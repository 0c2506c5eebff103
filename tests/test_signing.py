"""The publisher's signatures, with a throwaway CA, code-signing certificate
and GnuPG key the test makes: a build given them signs what it ships
(build), each signature holds against its own CA or key and fails against
another or once the file is altered, a second build elsewhere, later,
gives the same signed bytes, and a time stamp added afterwards keeps the
signature over the same digest (check).  The signed MSI is run under Wine by
test_msi.py's own tests (wine).

usage: test_signing.py build|check authenticode|rpm DIR SOURCE [CMAKE-ARG...]
       test_signing.py wine TEST[,TEST...] CMAKE -D...=... -P msi.cmake
DIR/keys holds the keys, DIR/tree the signed build, DIR/packages what its
cpack made; the cmake arguments pick the compiler, as test_reproducible.py's.
wine runs the tests named of test_msi.py's Wine group, with its environment
(MSI and STAGE: the signed build's) and the command that makes the MSI.
"""
import contextlib
import email.utils
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from datetime import datetime, timezone

import pe

PASSPHRASE = "throwaway"
# The keys are made as of this date, before any release's: a signature
# may not be older than its key or certificate.
KEYS_MADE = "2020-01-01 00:00:00"


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, timeout=600, **kw)


def changelog_epoch(source):
    """The date of the newest entry of pkg/changelog, in seconds."""
    with open(os.path.join(source, "pkg", "changelog")) as f:
        signoff = next(l for l in f if l.startswith(" -- "))
    return int(email.utils.parsedate_to_datetime(
        signoff.split(">  ", 1)[1]).timestamp())


def make_ca(keys, name):
    """A CA of its own, named as every other: what counts is its key."""
    run("faketime", KEYS_MADE, "openssl", "req", "-x509", "-newkey", "rsa:2048",
        "-nodes", "-keyout", f"{keys}/{name}.key", "-out", f"{keys}/{name}.pem",
        "-days", "7300", "-subj", "/CN=Throwaway CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_authenticode_keys(keys):
    """ca.pem and other.pem, two CAs; sign.pem, a code-signing certificate
    from ca.pem, its key sign.key behind the passphrase in pass; tsa.pem and
    tsa.key, a time-stamping authority's, from ca.pem."""
    make_ca(keys, "ca")
    make_ca(keys, "other")
    with open(f"{keys}/pass", "w") as f:
        f.write(PASSPHRASE)
    with open(f"{keys}/ext", "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-passout", f"file:{keys}/pass",
        "-keyout", f"{keys}/sign.key", "-out", f"{keys}/sign.csr",
        "-subj", "/CN=Throwaway Publisher/O=Throwaway Publisher")
    run("faketime", KEYS_MADE, "openssl", "x509", "-req", "-in", f"{keys}/sign.csr",
        "-CA", f"{keys}/ca.pem", "-CAkey", f"{keys}/ca.key", "-set_serial", "1",
        "-days", "7300", "-extfile", f"{keys}/ext", "-out", f"{keys}/sign.pem")
    with open(f"{keys}/tsa-ext", "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes",
        "-keyout", f"{keys}/tsa.key", "-out", f"{keys}/tsa.csr", "-subj", "/CN=Throwaway TSA")
    run("faketime", KEYS_MADE, "openssl", "x509", "-req", "-in", f"{keys}/tsa.csr",
        "-CA", f"{keys}/ca.pem", "-CAkey", f"{keys}/ca.key", "-set_serial", "2",
        "-days", "7300", "-extfile", f"{keys}/tsa-ext", "-out", f"{keys}/tsa.pem")


@contextlib.contextmanager
def gnupg(keys):
    """The environment for GnuPG with keys/gnupg as its home, named through
    a short link: its agent's sockets go there, and a socket's path must be
    short.  The agent is stopped at the end."""
    home = os.path.join(keys, "gnupg")
    with tempfile.TemporaryDirectory() as short:
        link = os.path.join(short, "g")
        os.symlink(home, link)
        env = {**os.environ, "GNUPGHOME": link}
        try:
            yield env
        finally:
            if os.path.isdir(home):
                subprocess.run(["gpgconf", "--kill", "all"], env=env, timeout=60)


# Throwaway GnuPG keys, by name: (algorithm, expiry, more options for gpg).
# The publisher's, another, and each kind apt refuses.
GPG_KEYS = {
    "packager": ("rsa2048", "never", []),
    "other": ("rsa2048", "never", []),
    "dsa": ("dsa2048", "never", []),
    "rsa1024": ("rsa1024", "never", []),
    "sha1": ("rsa2048", "never", ["--cert-digest-algo", "SHA1"]),
    "expired": ("rsa2048", "2021-01-01", []),
}


def make_gpg_keys(keys, env, names=("packager", "other"), made=None):
    """Keys of GPG_KEYS (others as the packager's) in keys/gnupg, made as
    of KEYS_MADE or MADE[name], their public halves in NAME.asc."""
    os.mkdir(os.path.join(keys, "gnupg"), 0o700)
    for name in names:
        algo, expiry, more = GPG_KEYS.get(name, GPG_KEYS["packager"])
        run("gpg", "--batch", "--faked-system-time",
            (made or {}).get(name, "20200101T000000"), "--passphrase", "", *more,
            "--quick-gen-key", f"Throwaway {name} <{name}@example.invalid>", algo,
            "sign", expiry, env=env)
        with open(f"{keys}/{name}.asc", "wb") as f:
            f.write(run("gpg", "--armor", "--export", f"<{name}@example.invalid>",
                        env=env).stdout)


# How the build is given the keys: the publisher's lines.
def sign_args(kind, keys):
    if kind == "authenticode":
        return [f"-DIDLESPIN_SIGN_CERT={keys}/sign.pem",
                f"-DIDLESPIN_SIGN_KEY={keys}/sign.key",
                f"-DIDLESPIN_SIGN_OPTIONS=-readpass;{keys}/pass"]
    return ["-DIDLESPIN_GPG_KEY=packager@example.invalid"]


def build(kind, source, tree, out, cmake_args, env=None):
    """Configure, build and package source in tree, the .rpm alone for
    rpm; what cpack made, by name."""
    run("cmake", "-S", source, "-B", tree, "-DBUILD_TESTING=OFF", *cmake_args)
    run("cmake", "--build", tree)
    run("cpack", "-B", out, "--config", os.path.join(tree, "CPackConfig.cmake"),
        *(["-G", "RPM"] if kind == "rpm" else []), env=env)
    return packages(out)


def packages(folder):
    """What cpack made in folder, by name."""
    return {f: os.path.join(folder, f) for f in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, f))}


def build_signed(kind, where, source, cmake_args):
    """The keys in where/keys, the signed build in where/tree, its packages
    in where/packages."""
    keys = os.path.join(where, "keys")
    os.makedirs(keys)
    with gnupg(keys) as env:
        if kind == "authenticode":
            make_authenticode_keys(keys)
        else:
            make_gpg_keys(keys, env)
        build(kind, source, os.path.join(where, "tree"), os.path.join(where, "packages"),
              cmake_args + sign_args(kind, keys), env=env)


def signed_files(tree, packages, into):
    """What ships signed from a Windows build, by name: the loose program,
    the ZIP's and the MSI's, and the MSI."""
    msi, = [os.path.join(tree, f) for f in os.listdir(tree) if f.endswith(".msi")]
    zip_, = [p for f, p in packages.items() if f.endswith(".zip")]
    with zipfile.ZipFile(zip_) as z:
        name, = [n for n in z.namelist() if n.endswith("/idlespin.exe")]
        with open(os.path.join(into, "zip.exe"), "wb") as f:
            f.write(z.read(name))
    # Where it goes in: the folder's name as msiextract knows it.
    out = os.path.join(into, "msi")
    run("msiextract", "-C", out, msi)
    in_msi, = [os.path.join(d, "idlespin.exe") for d, _, fs in os.walk(out)
               if "idlespin.exe" in fs]
    return {"loose .exe": os.path.join(tree, "msi", "idlespin.exe"),
            "ZIP's .exe": os.path.join(into, "zip.exe"),
            "MSI's .exe": in_msi, "MSI": msi}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def altered(path, out, offset):
    """A copy of path at out, with one byte changed at offset."""
    data = bytearray(read(path))
    data[offset] ^= 0xFF
    with open(out, "wb") as f:
        f.write(data)
    return out


class Signed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = os.path.join(DIR, "keys")
        cls.tree = os.path.join(DIR, "tree")
        cls.packages = packages(os.path.join(DIR, "packages"))
        cls.tmp = tempfile.TemporaryDirectory()
        cls.epoch = changelog_epoch(SOURCE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_same_bytes_built_again(self):
        """Another build of a copy of the source, elsewhere and later, with
        the same keys: every package the same, signatures and all."""
        time.sleep(2)  # a time in seconds would now differ
        elsewhere = os.path.join(self.tmp.name, "some", "other", "place")
        shutil.copytree(SOURCE, os.path.join(elsewhere, "src"),
                        ignore=shutil.ignore_patterns("build", ".git"))
        with gnupg(self.keys) as env:
            again = build(KIND, os.path.join(elsewhere, "src"), os.path.join(elsewhere, "tree"),
                          os.path.join(elsewhere, "packages"),
                          CMAKE_ARGS + sign_args(KIND, self.keys), env=env)
        self.assertEqual(list(again), list(self.packages))
        first = dict(self.packages)
        if KIND == "authenticode":
            # The MSI and the loose program, beside the ZIP.
            made = [f for f in os.listdir(self.tree) if f.endswith(".msi")]
            made.append(os.path.join("msi", "idlespin.exe"))
            first.update({f: os.path.join(self.tree, f) for f in made})
            again.update({f: os.path.join(elsewhere, "tree", f) for f in made})
        for name in first:
            with self.subTest(name):
                self.assertTrue(read(first[name]) == read(again[name]),
                                f"{name}: other bytes")
        print(f"the same bytes again: {', '.join(first)}", file=sys.stderr)


class Authenticode(Signed):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = signed_files(cls.tree, cls.packages, cls.tmp.name)

    def verify(self, path, ca="ca", *more):
        """osslsigncode verify against a CA: (exit code, its report)."""
        r = subprocess.run(["osslsigncode", "verify", "-CAfile",
                            os.path.join(self.keys, ca + ".pem"), *more, "-in", path],
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_each_file_holds_against_its_ca_only(self):
        """Every file that ships signed: accepted against the CA that issued
        the certificate, signed by it at the changelog's date; refused
        against another CA of the same name."""
        for what, path in self.files.items():
            with self.subTest(what):
                code, report = self.verify(path)
                self.assertEqual(code, 0, report)
                self.assertIn("Signature verification: ok", report)
                self.assertIn("Subject: /CN=Throwaway Publisher/O=Throwaway Publisher",
                              report)
                when = re.search(r"Signing time: (.*)", report).group(1)
                when = datetime.strptime(" ".join(when.split()), "%b %d %H:%M:%S %Y GMT")
                self.assertEqual(when.replace(tzinfo=timezone.utc).timestamp(),
                                 self.epoch)
                code, report = self.verify(path, ca="other")
                self.assertNotEqual(code, 0, report)
                self.assertIn("Signature verification: failed", report)
                print(f"{what}: accepted against its CA, refused against another",
                      file=sys.stderr)

    def test_programs_are_the_unsigned_one_signed(self):
        """The three programs are one file; its signature taken off, it is
        the unsigned build's program as shipped, byte for byte."""
        exes = [p for what, p in self.files.items() if what.endswith(".exe")]
        self.assertEqual(len({read(p) for p in exes}), 1)
        self.assertNotEqual(pe.PE(exes[0]).dirs[4], (0, 0), "no certificate table")
        unsigned = os.path.join(self.tmp.name, "unsigned.exe")
        run("osslsigncode", "remove-signature", "-in", exes[0], "-out", unsigned)
        stripped = os.path.join(self.tmp.name, "stripped.exe")
        run(STRIP, "-o", stripped, os.path.join(self.tree, "idlespin.exe"),
            env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
        self.assertTrue(read(unsigned) == read(stripped), "more changed than the signature")

    def test_altered_after_signing_fails(self):
        exe = self.files["loose .exe"]
        text = next(s for s in pe.PE(exe).sections if s[0] == ".text")
        code_byte = altered(exe, os.path.join(self.tmp.name, "altered.exe"),
                            text[3] + text[4] // 2)
        # A tampered MSI: boot start turned on for every install.
        msi = os.path.join(self.tmp.name, "altered.msi")
        shutil.copy(self.files["MSI"], msi)
        run("msibuild", msi, "-q", "INSERT INTO `Property` (`Property`, `Value`) "
            "VALUES ('BOOTSTART', '1')")
        for what, path in [("a byte of the program's code", code_byte),
                           ("a property added to the MSI", msi)]:
            with self.subTest(what):
                code, report = self.verify(path)
                self.assertNotEqual(code, 0, report)
                self.assertIn("MISMATCH", report)
                print(f"{what}: refused", file=sys.stderr)

    def test_time_stamp_added_last(self):
        """What an RFC 3161 time stamp would change, with osslsigncode's
        own authority standing in for a real one: added to the reproducible
        file, it covers the same digest and keeps the signature valid after
        the certificate has expired; two of them, even for the same time,
        are other bytes."""
        exe = self.files["loose .exe"]
        stamped = []
        for i in range(2):
            out = os.path.join(self.tmp.name, f"stamped{i}.exe")
            run("osslsigncode", "add", "-TSA-certs", f"{self.keys}/tsa.pem",
                "-TSA-key", f"{self.keys}/tsa.key", "-TSA-time", str(self.epoch + 3600),
                "-in", exe, "-out", out)
            stamped.append(out)
            time.sleep(1)
        digest = lambda report: re.findall(r"\tMessage digest: (\w+)", report)[0]
        expired = ["-time", str(int(datetime(2041, 1, 1, tzinfo=timezone.utc).timestamp()))]
        code, plain = self.verify(exe, "ca", *expired)
        self.assertNotEqual(code, 0, plain)
        self.assertIn("certificate has expired", plain)
        code, report = self.verify(stamped[0], "ca", "-TSA-CAfile",
                                   f"{self.keys}/ca.pem", *expired)
        self.assertEqual(code, 0, report)
        self.assertIn("Timestamp Server Signature verification: ok", report)
        self.assertEqual(digest(report), digest(plain))
        self.assertNotEqual(read(stamped[0]), read(stamped[1]))
        print("time stamp: after the certificate expired (2041), refused without, "
              "accepted with; two time stamps, other bytes", file=sys.stderr)


class Rpm(Signed):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rpm, = [p for f, p in cls.packages.items() if f.endswith(".rpm")]

    def check(self, rpm, *imported):
        """rpm -K in a database of its own holding only the keys imported:
        (exit code, its report)."""
        with tempfile.TemporaryDirectory() as db:
            run("rpm", "--dbpath", db, "--initdb")
            for key in imported:
                run("rpm", "--dbpath", db, "--import", os.path.join(self.keys, key + ".asc"))
            r = subprocess.run(["rpm", "--dbpath", db, "-Kv", rpm],
                               capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr

    def test_signed_at_the_changelogs_date(self):
        info = run("rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}", self.rpm).stdout.decode()
        when = datetime.fromtimestamp(self.epoch, timezone.utc)
        self.assertIn(when.strftime("%a %b %d %H:%M:%S %Y"), info)

    def test_checked_against_the_keys_imported(self):
        # The lead, the signature's header padded to 8 bytes, then the
        # package's header: each its magic, count of entries, size of data.
        data = read(self.rpm)
        at = 96
        for _ in range(2):
            entries, size = struct.unpack_from(">II", data, at + 8)
            start, at = at + 16 + 16 * entries, at + 16 + 16 * entries + size
            at = (at + 7) // 8 * 8
        # Its summary, in the package's header.
        header = altered(self.rpm, os.path.join(self.tmp.name, "header.rpm"),
                         data.index(b"Keep one processor busy", start, at))
        payload = altered(self.rpm, os.path.join(self.tmp.name, "payload.rpm"),
                          len(data) - 100)
        for what, rpm, keys, ok, expect in [
                ("the packager's key imported", self.rpm, ["packager"], True,
                 r"Signature, key ID \w+: OK"),
                ("no key imported", self.rpm, [], False, r"Signature, key ID \w+: NOKEY"),
                ("another key imported", self.rpm, ["other"], False,
                 r"Signature, key ID \w+: NOKEY"),
                ("its header altered", header, ["packager"], False,
                 r"Signature, key ID \w+: BAD"),
                ("its payload altered", payload, ["packager"], False,
                 r"Payload SHA256 digest: BAD")]:
            with self.subTest(what):
                code, report = self.check(rpm, *keys)
                self.assertEqual(code == 0, ok, report)
                self.assertRegex(report, expect)
                print(f"{what}: {'accepted' if ok else 'refused'}", file=sys.stderr)


def wine(names, make):
    """test_msi.py's Wine tests of those names."""
    import test_msi
    import wineprefix
    test_msi.MAKE = make
    wineprefix.start()
    try:
        suite = unittest.TestSuite(test_msi.Wine(name) for name in names.split(","))
        return unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        wineprefix.stop()


def main():
    global KIND, DIR, SOURCE, CMAKE_ARGS, STRIP
    if sys.argv[1] == "wine":
        return 0 if wine(sys.argv[2], sys.argv[3:]) else 1
    step, KIND, DIR, SOURCE, *CMAKE_ARGS = sys.argv[1:]
    DIR, SOURCE = os.path.abspath(DIR), os.path.abspath(SOURCE)
    if step == "build":
        shutil.rmtree(DIR, ignore_errors=True)
        build_signed(KIND, DIR, SOURCE, CMAKE_ARGS)
        print(f"signed build in {DIR}")
        return 0
    STRIP = re.search(r"^CMAKE_STRIP:FILEPATH=(.*)$",
                      read(os.path.join(DIR, "tree", "CMakeCache.txt")).decode(),
                      re.M).group(1)
    sys.argv[1:] = []
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        Authenticode if KIND == "authenticode" else Rpm)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
