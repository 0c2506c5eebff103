"""The release command and its signed apt and dnf repositories, on this host
with the real tools, throwaway GnuPG keys and temporary folders.

An older release's repositories (1.0.0, from this build's cpack) are made
first; tools/release then makes the whole release once on top of them.
Its folder: every artefact, SHA256SUMS signed. Its repositories: made
again from its packages, the same bytes; apt in a root of its own takes
them with the publisher's key and sees both versions, and refuses another
key's and a tampered Packages; dnf with --installroot imports the key,
installs, upgrades and erases, and refuses tampered metadata (without
going on) and an unsigned package. repo/README.md's lines, as the guests
take them, run under umask 077 in roots of their own: they check the
key's fingerprint, the one tools/release prints, before writing anything.
Keys that apt would refuse, and a previous release that does not check
out, are refused before anything is written.

usage: test_repo.py BUILD-DIR SOURCE-DIR
BUILD-DIR is the musl preset's tree.
"""
import contextlib
import difflib
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_signing import GPG_KEYS, changelog_epoch, gnupg, make_gpg_keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest"))
import forms  # noqa: E402  the README's lines, as the guests take them
from proc import readme_lines  # noqa: E402

DAY = 86400
OLD = "1.0.0"
# dnf's empty root needs a /bin/sh, which the package's scripts ask for:
# this machine's dash and the libraries it loads.
SHELL_PACKAGE = """Name: test-shell
Version: 1
Release: 1
Summary: /bin/sh for an empty root
License: none
BuildArch: x86_64
AutoReqProv: no
Provides: /bin/sh
%description
dash as /bin/sh.
%install
INSTALL
%files
FILES
"""


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, timeout=600, **kw)


def uid(name):
    return f"<{name}@example.invalid>"


def tree(folder):
    """{path: bytes} of every file under folder."""
    got = {}
    for d, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                got[os.path.relpath(path, folder)] = f.read()
    return got


def copy(folder, to):
    """A copy with new files: no extended attributes, where librepo keeps
    the checksums it has seen."""
    shutil.copytree(folder, to, copy_function=shutil.copyfile)
    return to


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.make()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def make(cls):
        """Keys, the older release's repositories, the release, a shell."""
        cls.tmp = tmp = cls.stack.enter_context(tempfile.TemporaryDirectory())
        keys = os.path.join(tmp, "keys")
        os.makedirs(keys)
        cls.gpg_env = cls.stack.enter_context(gnupg(keys))
        cls.when = changelog_epoch(SOURCE)
        # And one made the day after the release's date.
        make_gpg_keys(keys, cls.gpg_env, [*GPG_KEYS, "newer"],
                      {"newer": str(cls.when + DAY)})
        cls.keyids = {n: re.search(r"^pub:[^:]*:[^:]*:[^:]*:(\w+):", run(
            "gpg", "--batch", "--with-colons", "--list-keys", uid(n),
            env=cls.gpg_env).stdout.decode(), re.M)[1] for n in ("packager", "other")}
        # The older release, as its publisher made it a day before.
        old = os.path.join(tmp, "old-packages")
        run("cpack", "-G", "DEB;RPM", "-R", OLD, "-B", old,
            "--config", os.path.join(BUILD, "CPackConfig.cmake"))
        cls.old = sorted(os.path.join(old, f) for f in os.listdir(old)
                         if f.endswith((".deb", ".rpm")))
        cls.previous = os.path.join(tmp, "previous")
        cls.url = "file://" + os.path.join(tmp, "release")
        r = cls.repo_build("--url", cls.url, cls.previous, *cls.old, when=cls.when - DAY)
        if r.returncode:
            raise RuntimeError(r.stderr)
        cls.release = os.path.join(tmp, "release")
        env = {k: v for k, v in cls.gpg_env.items()
               if k != "SOURCE_DATE_EPOCH" and not k.startswith("IDLESPIN_")}
        r = subprocess.run([os.path.join(SOURCE, "tools", "release"), "--previous",
                            cls.previous, cls.release], capture_output=True, text=True,
                           timeout=1200, env={**env, "IDLESPIN_GPG_KEY": uid("packager"),
                                              "IDLESPIN_REPO_URL": cls.url})
        if r.returncode:
            raise RuntimeError(r.stdout + r.stderr)
        cls.release_said = r.stdout
        with open(os.path.join(BUILD, "CPackConfig.cmake")) as f:
            cls.version = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"', f.read())[1]
        cls.shell = cls.shell_rpm()

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @classmethod
    def repo_build(cls, *args, key="packager", when=None, cwd=None):
        env = {**cls.gpg_env, "SOURCE_DATE_EPOCH": str(when or cls.when)}
        env.pop("IDLESPIN_GPG_KEY", None)
        if key:
            env["IDLESPIN_GPG_KEY"] = key if "<" in key else uid(key)
        return subprocess.run([os.path.join(SOURCE, "repo", "build"), *args], env=env,
                              cwd=cwd, capture_output=True, text=True, timeout=300)

    @classmethod
    def shell_rpm(cls):
        top = os.path.join(cls.tmp, "shell")
        os.makedirs(top)
        files = {"/bin/sh": "/bin/dash"}
        for lib in re.findall(r"(/\S+) \(0x", run("ldd", "/bin/dash").stdout.decode()):
            files[lib] = lib
        with open(os.path.join(top, "shell.rpmbuild"), "w") as f:
            f.write(SHELL_PACKAGE.replace("INSTALL", "\n".join(
                f"install -D -m 755 {src} %{{buildroot}}{dest}" for dest, src in files.items()
            )).replace("FILES", "\n".join(files)))
        run("rpmbuild", "--quiet", "-bb", "--define", f"_topdir {top}",
            "--define", "__os_install_post %{nil}", "--define", "_build_id_links none",
            os.path.join(top, "shell.rpmbuild"))
        return os.path.join(top, "RPMS", "x86_64", "test-shell-1-1.x86_64.rpm")

    def key(self, name):
        """What a user reads of throwaway key NAME (forms.key_names)."""
        path = os.path.join(self.tmp, name + ".gpg")
        with open(path, "wb") as f:
            f.write(run("gpg", "--export", uid(name), env=self.gpg_env).stdout)
        return forms.key_names(path)

    def packages(self):
        """The release's packages that the repositories take."""
        return sorted(os.path.join(self.release, f) for f in os.listdir(self.release)
                      if re.search(r"_(amd64|arm64)\.deb$|\.(x86_64|aarch64)\.rpm$", f))

    # --- The release folder.

    def test_release_holds_every_artefact_summed_and_signed(self):
        v = self.version
        linux = [f"idlespin_{v}_{a}.deb" for a in ("amd64", "arm64", "riscv64")] + \
            [f"idlespin-{v}-1.{a}.rpm" for a in ("x86_64", "aarch64")] + \
            [f"idlespin-{v}-Linux-{a}.tar.gz" for a in ("amd64", "arm64", "riscv64")] + \
            [f"idlespin-{v}-{a}.raw" for a in ("x86-64", "arm64")] + \
            [f"idlespin-{v}-oci.tar", f"idlespin-{v}-docker-amd64.tar",
             f"idlespin-{v}-docker-arm64.tar", f"idlespin-idlespin-{v}.tar.gz"]
        windows = [f"idlespin-{v}-{w}.{e}" for w in ("win32", "win64") for e in ("zip", "msi")]
        self.assertEqual(sorted(os.listdir(self.release)),
                         sorted(linux + windows + ["SHA256SUMS", "SHA256SUMS.asc", "apt", "rpm"]))
        with open(os.path.join(self.release, "SHA256SUMS")) as f:
            sums = dict(reversed(l.split("  ", 1)) for l in f.read().splitlines())
        self.assertEqual(sorted(sums), sorted(linux + windows))
        for name, digest in sums.items():
            with open(os.path.join(self.release, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)
        for key, ok in [("packager", True), ("other", False)]:
            with self.subTest(key=key):
                keyring = os.path.join(self.tmp, key + ".gpg")
                with open(keyring, "wb") as f:
                    f.write(run("gpg", "--export", uid(key), env=self.gpg_env).stdout)
                r = subprocess.run(["gpgv", "--keyring", keyring,
                                    os.path.join(self.release, "SHA256SUMS.asc"),
                                    os.path.join(self.release, "SHA256SUMS")],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode == 0, ok, r.stderr)
        # The .rpms signed with the publisher's key.
        with tempfile.TemporaryDirectory() as db:
            run("rpm", "--dbpath", db, "--initdb")
            run("rpm", "--dbpath", db, "--import",
                os.path.join(self.release, "rpm", "idlespin.asc"))
            for rpm in [p for p in self.packages() if p.endswith(".rpm")]:
                said = run("rpm", "--dbpath", db, "--checksig", rpm, text=True).stdout
                self.assertIn("digests signatures OK", said)
        print(f"release: {len(linux + windows)} artefacts, SHA256SUMS checked and "
              "signed by the publisher's key, .rpms signed", file=sys.stderr)

    def test_release_prints_the_keys_fingerprint(self):
        """As gpg shows it, for users to compare: the key that signed, the
        one each repository gives."""
        said = self.release_said.splitlines()
        at = [i for i, l in enumerate(said) if "the key's fingerprint" in l]
        self.assertEqual(len(at), 1, self.release_said)
        printed = said[at[0] + 1]
        shown = run("gpg", "--batch", "--fingerprint", uid("packager"), env=self.gpg_env,
                    text=True).stdout.splitlines()[1].strip()
        for what, got in [("gpg --fingerprint", shown)] + [
                (f, forms.key_names(os.path.join(self.release, f))["fingerprint"])
                for f in ("apt/idlespin.gpg", "rpm/idlespin.asc")]:
            with self.subTest(what):
                self.assertEqual(printed, got)
        print(f"tools/release printed the key's fingerprint: {printed}", file=sys.stderr)

    def test_repositories_same_bytes_made_again(self):
        """From the release's packages, given in another order, elsewhere."""
        again = os.path.join(self.tmp, "again")
        r = self.repo_build("--previous", self.previous, "--url", self.url, again,
                            *reversed(self.packages()), cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)
        for d in ("apt", "rpm"):
            first, second = tree(os.path.join(self.release, d)), tree(os.path.join(again, d))
            self.assertEqual(sorted(first), sorted(second))
            for name in first:
                self.assertTrue(first[name] == second[name], f"{d}/{name}: other bytes")
        pool = sorted(f for f in first if f.endswith(".rpm"))
        self.assertEqual(pool, [f"aarch64/idlespin-{self.version}-1.aarch64.rpm",
                                f"x86_64/idlespin-{OLD}-1.x86_64.rpm",
                                f"x86_64/idlespin-{self.version}-1.x86_64.rpm"])
        print(f"apt/ and rpm/ made again: the same bytes ({len(first)} files in rpm/)",
              file=sys.stderr)

    # --- apt, in a root of its own.

    def apt(self, repo, keyring=None):
        """apt-get and apt-cache, in a new root with the repository's own
        .sources file, pointed at repo, and its key (or another) where
        Signed-By names it."""
        apt = self.apt_root(tempfile.mkdtemp(dir=self.tmp, prefix="apt-"))
        root = apt.root
        os.makedirs(os.path.join(root, "etc/apt/keyrings"))
        shutil.copyfile(keyring or os.path.join(repo, "apt", "idlespin.gpg"),
                        os.path.join(root, "etc/apt/keyrings/idlespin.gpg"))
        with open(os.path.join(self.release, "apt", "idlespin.sources")) as f:
            sources = f.read()
        sources = sources.replace(self.url, "file://" + repo).replace(
            "/etc/apt/keyrings", os.path.join(root, "etc/apt/keyrings"))
        with open(os.path.join(root, "etc/apt/sources.list.d/idlespin.sources"), "w") as f:
            f.write(sources)
        return apt

    def apt_root(self, root, host=False):
        """apt-get and apt-cache in ROOT, a new root. With HOST, as on this
        machine: the packages it has installed, its own architecture, apt's
        user _apt fetching (ROOT must be where _apt can read it), and
        installs only simulated."""
        for d in ("etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                  "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                  "var/lib/dpkg"):
            os.makedirs(os.path.join(root, d))
        status = os.path.join(root, "var/lib/dpkg/status")
        if host:
            shutil.copyfile("/var/lib/dpkg/status", status)
        else:
            open(status, "w").close()
        conf = os.path.join(root, "apt.conf")
        with open(conf, "w") as f:
            f.write(f'Dir "{root}/";\nDir::State "{root}/var/lib/apt";\n'
                    f'Dir::State::status "{root}/var/lib/dpkg/status";\n'
                    f'Dir::Cache "{root}/var/cache/apt";\nDir::Etc "{root}/etc/apt";\n' +
                    ('APT::Get::Simulate "true";\n' if host else
                     # The files are root's own, in a folder _apt cannot read.
                     'APT::Sandbox::User "root";\n'
                     'APT::Architecture "amd64";\nAPT::Architectures { "amd64"; "arm64"; };\n'))
        env = {**os.environ, "APT_CONFIG": conf, "LC_ALL": "C"}

        def apt(*argv):
            r = subprocess.run(argv, capture_output=True, text=True, cwd=root, timeout=120,
                               env=env)
            return r.returncode, r.stdout + r.stderr
        apt.lists = lambda: [f for f in os.listdir(os.path.join(root, "var/lib/apt/lists"))
                             if "Packages" in f]
        apt.root, apt.env = root, env
        return apt

    def test_apt_takes_the_repository_with_its_key(self):
        apt = self.apt(self.release)
        code, said = apt("apt-get", "update")
        self.assertEqual(code, 0, said)
        self.assertNotRegex(said, r"^(W|E):", said)
        code, said = apt("apt-cache", "policy", "idlespin", "idlespin:arm64")
        self.assertEqual(re.findall(r"^ +(?:\*\*\* )?(\S+) 500$", said, re.M),
                         [self.version, OLD, self.version], said)
        code, said = apt("apt-get", "install", "--simulate", "idlespin")
        self.assertRegex(said, rf"Inst idlespin \({re.escape(self.version)} .*\[amd64\]\)")
        code, said = apt("apt-get", "download", f"idlespin={OLD}")
        self.assertEqual(code, 0, said)
        with open(os.path.join(apt.root, f"idlespin_{OLD}_amd64.deb"), "rb") as f:
            got = f.read()
        with open([p for p in self.old if p.endswith(".deb")][0], "rb") as f:
            self.assertTrue(got == f.read(), "not the older release's .deb")
        print(f"apt: updated, {OLD} and {self.version} for amd64 and {self.version} for "
              f"arm64, {OLD}'s .deb downloaded as published", file=sys.stderr)

    def test_apt_refuses(self):
        other = os.path.join(self.tmp, "other-repo")
        r = self.repo_build("--url", self.url, other, *self.packages(), key="other")
        self.assertEqual(r.returncode, 0, r.stderr)
        tampered = copy(self.release, os.path.join(self.tmp, "apt-tampered"))
        index = os.path.join(tampered, "apt/dists/stable/main/binary-amd64/Packages")
        with open(index) as f:
            text = f.read().replace(f"Version: {OLD}", "Version: 9.9.9")
        for path, data in [(index, text.encode()), (index + ".gz", gzip.compress(text.encode()))]:
            with open(path, "wb") as f:
                f.write(data)
        for what, repo, error in [
                ("signed by another key", other,
                 rf"NO_PUBKEY {self.keyids['other']}[\s\S]*E: The repository .* is not signed"),
                ("a tampered Packages", tampered, r"Hash Sum mismatch")]:
            with self.subTest(what):
                apt = self.apt(repo, keyring=os.path.join(self.release, "apt", "idlespin.gpg"))
                code, said = apt("apt-get", "update")
                self.assertEqual(code, 100, said)
                self.assertRegex(said, error)
                self.assertEqual(apt.lists(), [])
                code, policy = apt("apt-cache", "policy", "idlespin")
                self.assertNotIn("Candidate", policy)
                print(f"apt: {what}: refused ({re.search(error, said)[0].splitlines()[0]})",
                      file=sys.stderr)

    def test_release_names_its_origin_for_unattended_upgrades(self):
        """The Release file's Origin and Label, as apt reads them, and the
        README's Origins-Pattern line matching them once apt has it."""
        signed = run("gpgv", "--keyring", os.path.join(self.release, "apt", "idlespin.gpg"),
                     "--output", "-", os.path.join(self.release, "apt/dists/stable/InRelease"),
                     text=True).stdout
        apt = self.apt(self.release)
        code, said = apt("apt-get", "update")
        self.assertEqual(code, 0, said)
        code, policy = apt("apt-cache", "policy")
        # The repository's amd64 index, and what apt read of its Release.
        release = dict(f.split("=", 1) for f in re.search(
            r"stable/main amd64 Packages\n +release (\S+)\n", policy)[1].split(","))
        for field, short, value in [("Origin", "o", "idlespin"), ("Label", "l", "idlespin")]:
            with self.subTest(field):
                self.assertRegex(signed, rf"(?m)^{field}: {value}$")
                self.assertEqual(release.get(short), value, policy)
        line = forms.unattended_line().replace("/etc/", apt.root + "/etc/")
        self.assertEqual(readme_lines(line, env=apt.env)["rc"], 0)
        code, dump = apt("apt-config", "dump")
        patterns = re.findall(r'^Unattended-Upgrade::Origins-Pattern:: "(.*)";$', dump, re.M)
        self.assertEqual(len(patterns), 1, dump)
        long = {"origin": "o", "label": "l"}
        for term in patterns[0].split(","):
            key, value = term.split("=", 1)
            with self.subTest(pattern=term):
                self.assertEqual(release.get(long[key]), value, policy)
        print(f"apt: the release is {','.join(f'{k}={v}' for k, v in release.items())}; "
              f"unattended-upgrades' pattern {patterns[0]}", file=sys.stderr)

    def test_readme_lines_check_the_key_under_any_umask(self):
        """repo/README.md's lines, as the guests run them, under umask 077 in
        a root of their own that _apt can read, this machine's packages in
        it: with the publisher's fingerprint, the key is 0644 and apt takes
        the repository; with another's, they fail before writing anything.
        The key put in place 0600 shows that apt's user must read it."""
        # In /tmp, whatever TMPDIR says: _apt must reach it.
        where = tempfile.mkdtemp(prefix="idlespin-readme-", dir="/tmp")
        self.addCleanup(shutil.rmtree, where)
        served = os.path.join(where, "served")
        shutil.copytree(os.path.join(self.release, "apt"), os.path.join(served, "apt"),
                        copy_function=shutil.copyfile)
        shutil.copytree(os.path.join(self.release, "rpm"), os.path.join(served, "rpm"),
                        copy_function=shutil.copyfile)
        for d, dirs, files in os.walk(where):
            os.chmod(d, 0o755)
            for name in files:
                os.chmod(os.path.join(d, name), 0o644)
        mine, other = self.key("packager"), self.key("other")
        keyring = "etc/apt/keyrings/idlespin.gpg"
        for what, kind, key, fault, error in [
                ("apt, the publisher's key", "apt", mine, None, None),
                ("apt, the key put in place 0600", "apt", mine,
                 ("install -m 644", "install -m 600"), r"NO_PUBKEY|not readable|not signed"),
                ("apt, another key's fingerprint", "apt", other, None,
                 r"not the publisher's key"),
                ("dnf, the publisher's key", "dnf", mine, None, None),
                ("dnf, another key's fingerprint", "dnf", other, None,
                 r"not the publisher's key")]:
            with self.subTest(what):
                root = tempfile.mkdtemp(dir=where, prefix="root-")
                os.chmod(root, 0o755)
                apt = self.apt_root(root, host=True)
                for d in ("etc/pki/rpm-gpg", "etc/yum.repos.d", "bin"):
                    os.makedirs(os.path.join(root, d))
                # rpm and dnf as the lines call them, in the root.
                dnf = self.dnf_root(root, os.path.join(root, "etc/yum.repos.d"))
                for name, argv in [("dnf", dnf.argv), ("rpm", ["rpm", "--root", root])]:
                    with open(os.path.join(root, "bin", name), "w") as f:
                        f.write(f"#!/bin/sh\nexec /usr/bin/{' '.join(argv)} \"$@\"\n")
                    os.chmod(os.path.join(root, "bin", name), 0o755)
                before = tree(os.path.join(root, "etc"))
                lines = forms.repo_lines(["apt", "dnf"].index(kind), "file://" + served, key)
                text = lines["install"]
                if fault:
                    self.assertIn(fault[0], text)
                    text = text.replace(*fault)

                def readme(text):
                    return readme_lines(
                        "umask 077\n" + text.replace("/etc/", root + "/etc/"),
                        env={**apt.env, "GNUPGHOME": tempfile.mkdtemp(dir=where),
                             "PATH": os.path.join(root, "bin") + ":" + os.environ["PATH"]})
                got = readme(text)
                if error:
                    self.assertNotEqual(got["rc"], 0, got["output"])
                    self.assertRegex(got["output"], error)
                    if not fault:
                        self.assertEqual(tree(os.path.join(root, "etc")), before,
                                         "something was written")
                    print(f"README lines, {what}: refused "
                          f"({re.search(error, got['output'])[0]})", file=sys.stderr)
                    continue
                self.assertEqual(got["rc"], 0, got["output"])
                if kind == "dnf":
                    self.assertEqual(self.as_published(
                        root, served, "etc/yum.repos.d/idlespin.repo", "rpm/idlespin.repo"), "")
                    self.dnf_lines_took_the_repository(dnf, key, lines["remove"], readme)
                    continue
                self.assertRegex(got["output"], rf"Inst idlespin \({re.escape(self.version)} ")
                self.assertNotRegex(got["output"], r"(?m)^(W|E):")
                for path, mode in [(keyring, 0o644), (os.path.dirname(keyring), 0o755)]:
                    self.assertEqual(os.stat(os.path.join(root, path)).st_mode & 0o777, mode,
                                     path)
                with open(os.path.join(root, keyring), "rb") as f, \
                        open(os.path.join(served, "apt/idlespin.gpg"), "rb") as g:
                    self.assertTrue(f.read() == g.read(), "not the served key")
                arch = run("dpkg", "--print-architecture", text=True).stdout.strip()
                self.assertEqual(self.as_published(
                    root, served, "etc/apt/sources.list.d/idlespin.sources",
                    "apt/idlespin.sources"), f"+Architectures: {arch}\n")
                print(f"README lines, {what}: under umask 077 the key 0644, apt took the "
                      f"repository (simulated install of {self.version})", file=sys.stderr)

    def as_published(self, root, served, written, published):
        """What the README's lines wrote in ROOT that the file the release
        made does not say (as a diff), the paths and address made theirs."""
        with open(os.path.join(root, written)) as f:
            mine = f.read().replace(root, "").replace("file://" + served, self.url)
        with open(os.path.join(served, published)) as f:
            theirs = f.read()
        return "".join(l for l in difflib.unified_diff(
            theirs.splitlines(True), mine.splitlines(True), n=0) if l[0] in "+-"
            and not l.startswith(("+++", "---")))

    def dnf_lines_took_the_repository(self, dnf, key, remove, readme):
        """After the README's dnf lines: the key checked, 0644, in rpm's
        keyring, the package installed unattended; then the removal lines
        take all of it back, the key too, by the name given for it."""
        pinned = os.path.join(dnf.root, "etc/pki/rpm-gpg/RPM-GPG-KEY-idlespin")
        self.assertEqual(os.stat(pinned).st_mode & 0o777, 0o644)
        self.assertEqual(dnf.installed("idlespin"), [f"idlespin-{self.version}-1.x86_64"])
        self.assertEqual(dnf.installed("gpg-pubkey"), [key["rpm"]])
        got = readme(remove)
        self.assertEqual(got["rc"], 0, got["output"])
        for name in ("idlespin", "gpg-pubkey"):
            self.assertEqual(dnf.installed(name), ["package", name, "is", "not", "installed"])
        self.assertEqual(os.listdir(os.path.dirname(pinned)), [])
        self.assertEqual(os.listdir(os.path.join(dnf.root, "etc/yum.repos.d")), [])
        print(f"README lines, dnf: under umask 077 the key 0644 and imported, "
              f"{self.version} installed unattended; removed with its key", file=sys.stderr)

    # --- dnf, with an install root of its own.

    def dnf(self, repo):
        """dnf in a new root holding a shell alone, with the release's .repo
        file pointed at repo."""
        root = tempfile.mkdtemp(dir=self.tmp, prefix="dnf-")
        repos = os.path.join(self.tmp, os.path.basename(root) + ".conf.d")
        os.makedirs(repos)
        with open(os.path.join(self.release, "rpm", "idlespin.repo")) as f:
            text = f.read().replace(self.url, "file://" + repo)
        self.assertIn("gpgcheck=1\nrepo_gpgcheck=1\nskip_if_unavailable=False\n", text)
        # The key where the README's lines put it, here the repository's.
        pinned = "file:///etc/pki/rpm-gpg/RPM-GPG-KEY-idlespin"
        self.assertIn(f"\ngpgkey={pinned}\n", text)
        text = text.replace(pinned, "file://" + os.path.join(repo, "rpm", "idlespin.asc"))
        with open(os.path.join(repos, "idlespin.repo"), "w") as f:
            f.write(text)
        return self.dnf_root(root, repos)

    def dnf_root(self, root, repos):
        """dnf with ROOT as its install root, a shell alone in it, and the
        repositories in REPOS."""
        conf = os.path.join(self.tmp, os.path.basename(root) + ".conf")
        # As Debian's dnf.conf, which has dnf go on without a repository
        # that fails, unless the repository says otherwise.
        with open(conf, "w") as f:
            f.write(f"[main]\nreposdir={repos}\ninstall_weak_deps=0\n"
                    "skip_if_unavailable=True\n")
        run("rpm", "--root", root, "--install", "--nodeps", self.shell)
        argv = ["dnf", "--config", conf, "--installroot", root, "--releasever", "1",
                f"--setopt=reposdir={repos}"]

        def dnf(*args):
            r = subprocess.run([*argv, "--assumeyes", *args],
                               capture_output=True, text=True, timeout=300,
                               env={**os.environ, "LC_ALL": "C"})
            # The package's scripts run in the root, under its shell.
            self.assertNotIn("scriptlet failed", r.stdout + r.stderr)
            return r.returncode, r.stdout + r.stderr

        def installed(*names):
            return subprocess.run(["rpm", "--root", root, "--query", *names],
                                  capture_output=True, text=True).stdout.split()
        dnf.installed = installed
        dnf.root, dnf.argv = root, argv
        return dnf

    def test_dnf_installs_upgrades_and_erases(self):
        dnf = self.dnf(self.release)
        program = os.path.join(dnf.root, "usr/bin/idlespin")
        code, said = dnf("install", f"idlespin-{OLD}")
        self.assertEqual(code, 0, said)
        self.assertIn("Key imported successfully", said)
        self.assertRegex(said, rf"Running scriptlet: idlespin-{OLD}")
        self.assertEqual(dnf.installed("idlespin"), [f"idlespin-{OLD}-1.x86_64"])
        keys = dnf.installed("gpg-pubkey")
        self.assertEqual(keys, [f"gpg-pubkey-{self.keyids['packager'][-8:].lower()}-"
                                f"{keys[0].rsplit('-', 1)[1]}"])
        # The name the README's removal lines are given for it.
        self.assertEqual(keys, [self.key("packager")["rpm"]])
        self.assertTrue(os.path.isfile(program))
        code, said = dnf("upgrade", "idlespin")
        self.assertEqual(code, 0, said)
        self.assertEqual(dnf.installed("idlespin"), [f"idlespin-{self.version}-1.x86_64"])
        code, said = dnf("remove", "idlespin")
        self.assertEqual(code, 0, said)
        self.assertEqual(dnf.installed("idlespin"), ["package", "idlespin", "is", "not",
                                                     "installed"])
        self.assertFalse(os.path.exists(program))
        print(f"dnf: the key imported, {OLD} installed, upgraded to {self.version}, erased",
              file=sys.stderr)

    def test_dnf_refuses(self):
        tampered = copy(self.release, os.path.join(self.tmp, "dnf-tampered"))
        repomd = os.path.join(tampered, "rpm/x86_64/repodata/repomd.xml")
        with open(repomd) as f:
            text = f.read()
        with open(repomd, "w") as f:
            f.write(text.replace("<revision>", "<revision>1"))
        # Metadata signed as it should be, over a package that is not.
        unsigned = copy(self.release, os.path.join(self.tmp, "dnf-unsigned"))
        x86 = os.path.join(unsigned, "rpm/x86_64")
        rpm = os.path.join(x86, f"idlespin-{self.version}-1.x86_64.rpm")
        run("rpmsign", "--delsign", rpm)
        shutil.rmtree(os.path.join(x86, "repodata"))
        run("createrepo_c", "--quiet", "--no-database", x86)
        run("gpg", "--batch", "--local-user", uid("packager"), "--armor", "--detach-sign",
            os.path.join(x86, "repodata/repomd.xml"), env=self.gpg_env)
        # With what else must fail, not go on without the repository: an
        # unattended upgrade would pass, and a query find nothing.
        for what, repo, error, also in [
                ("tampered metadata", tampered, r"repomd.xml GPG signature verification "
                 r"error: Bad GPG signature", [("upgrade",), ("repoquery", "idlespin")]),
                ("an unsigned package", unsigned, rf"Package idlespin-{self.version}-1."
                 r"x86_64.rpm is not signed\n[\s\S]*GPG check FAILED", [])]:
            with self.subTest(what):
                dnf = self.dnf(repo)
                code, said = dnf("install", "idlespin")
                self.assertNotEqual(code, 0, said)
                self.assertRegex(said, error)
                self.assertEqual(dnf.installed("idlespin")[0], "package")
                self.assertFalse(os.path.exists(os.path.join(dnf.root, "usr/bin/idlespin")))
                for argv in also:
                    code, said = dnf(*argv)
                    self.assertNotEqual(code, 0, f"dnf {' '.join(argv)} went on: {said}")
                    self.assertRegex(said, error)
                print(f"dnf: {what}: refused ({re.search(error, said)[0].splitlines()[0]})",
                      file=sys.stderr)

    # --- Refused before anything is written.

    def test_refused_keys_and_previous_releases(self):
        altered = copy(self.previous, os.path.join(self.tmp, "previous-altered"))
        deb = os.path.join(altered, f"apt/pool/main/i/idlespin/idlespin_{OLD}_amd64.deb")
        with open(deb, "ab") as f:
            f.write(b"\0")
        before = tree(self.previous)
        for what, key, previous, packages, error in [
                ("no key given", None, self.previous, None, r"IDLESPIN_GPG_KEY is not set"),
                ("a key not in the keyring", uid("nobody"), self.previous, None,
                 r'no secret key "<nobody@example.invalid>" in the keyring of GNUPGHOME'),
                ("a DSA key", "dsa", self.previous, None,
                 r"key \w+ is DSA: Debian 13's apt \(sqv\) refuses DSA keys"),
                ("RSA of 1024 bits", "rsa1024", self.previous, None,
                 r"key \w+ is RSA of 1024 bits: Debian 13's apt \(sqv\) refuses RSA keys "
                 r"under 2048 bits"),
                ("bound by SHA-1", "sha1", self.previous, None,
                 r'user ID "Throwaway sha1 <sha1@example.invalid>" of key \w+ is bound by a '
                 r"SHA-1 self-signature: Debian 13's apt \(sqv\) refuses SHA-1 bindings"),
                ("an expired key", "expired", self.previous, None,
                 r"key \w+ expired on 2021-01-01: apt refuses what an expired key signed"),
                ("a key made after the release's date", "newer", self.previous, None,
                 r"key \w+ was made on \S+, after the release's date"),
                ("a previous release altered", "packager", altered, None,
                 rf"idlespin_{OLD}_amd64.deb: not as the previous repository's signed "
                 r"index lists it"),
                ("a published version made again", "packager", self.previous, self.old,
                 rf"idlespin-{OLD}-1.x86_64.rpm: the previous release has other bytes under "
                 rf"idlespin-{OLD}-1.x86_64.rpm: a published version never changes")]:
            with self.subTest(what):
                where = tempfile.mkdtemp(dir=self.tmp, prefix="refused-")
                r = self.repo_build("--previous", previous, "--url", self.url,
                                    os.path.join(where, "out"), *(packages or self.packages()),
                                    key=key)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertRegex(r.stderr, "^repo/build: ")
                self.assertRegex(r.stderr, error)
                self.assertEqual(os.listdir(where), [], "something was written")
                print(f"refused, {what}: {r.stderr.strip()}", file=sys.stderr)
        self.assertTrue(tree(self.previous) == before, "the previous release changed")

    def test_release_refuses_before_building(self):
        busy = tempfile.mkdtemp(dir=self.tmp, prefix="busy-")
        open(os.path.join(busy, "left-over"), "w").close()
        for what, out, env, error in [
                ("a DSA key", "new", {"IDLESPIN_GPG_KEY": uid("dsa"),
                                      "IDLESPIN_REPO_URL": self.url}, r"repo/build: .* is DSA"),
                ("a key but no URL", "new", {"IDLESPIN_GPG_KEY": uid("packager")},
                 r"tools/release: IDLESPIN_REPO_URL is not set"),
                ("a folder not empty", busy, {}, r"tools/release: .* is not empty")]:
            with self.subTest(what):
                where = tempfile.mkdtemp(dir=self.tmp, prefix="release-")
                r = subprocess.run([os.path.join(SOURCE, "tools", "release"),
                                    os.path.join(where, out)], capture_output=True, text=True,
                                   timeout=60, env={**self.gpg_env, **env})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertRegex(r.stderr, error)
                self.assertEqual(r.stdout, "", "it began to build")
                self.assertEqual(os.listdir(where), [], "something was written")
                self.assertEqual(os.listdir(busy), ["left-over"])
                print(f"tools/release refused, {what}: {r.stderr.strip()}", file=sys.stderr)


if __name__ == "__main__":
    BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
