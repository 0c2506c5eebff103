"""The Ansible role on this host, with throwaway keys and temporary folders:
ansible-lint finds nothing at its strictest profile; the shipped playbook
takes its variables from the inventory and refuses bad ones, and the
role refuses a host it cannot take, each with its message, before any
task that could change something has run; the key is put in place only
if its fingerprint is the one given, and once in place a run, or one in
check mode, changes nothing; a run starts the target that an
administrator stopped only if idlespin_started says so; the collection
that ansible/build makes installs with ansible-galaxy and runs by the
role's full name.

The role runs here against this host over the local connection, always in
check mode except for the key's own tasks, which write to a temporary
folder only. This host is a container (Ansible sees its service manager
as something other than systemd), so another host is shown by replacing
the facts the role reads, once gathered, with set_fact's cacheable facts;
what a run did is read from the tasks it reports, which must be the
checks alone. The key is served from a folder by file://, and over https
by a server of the test's own on the loopback. The guests run the role
for real (tests/guest/ansible.py).

usage: test_ansible.py SOURCE-DIR
"""
import contextlib
import functools
import glob
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from test_signing import gnupg, make_gpg_keys

ROOT = "."
# Any fetch that a broken check let through stays on the loopback.
URL = "https://127.0.0.1:9/idlespin"
FPR = "0123456789ABCDEF0123456789ABCDEF01234567"
GOOD = {"idlespin_url": URL, "idlespin_key_fingerprint": FPR}
# Ansible's own check of meta/argument_specs.yml, by the start of its name.
VALIDATION = "Validating arguments against"
# The role's tasks that only check, by name; every other task may change
# something.
CHECKS = {VALIDATION, "Check the variables that Ansible's own check cannot",
          "Check that this role knows the machine", "Check the package manager",
          "Check the service manager"}

# Variables the role must refuse: the inventory's group_vars, as YAML, and
# what it must say.
BAD = {
    "no address": ("idlespin_url: ''", 'idlespin_url must be .* \\(got ""\\)'),
    "http": ("idlespin_url: http://example.org/idlespin",
             'https:// or file:// address \\(got "http://example.org/idlespin"\\)'),
    "ftp": ("idlespin_url: ftp://example.org/idlespin", "https:// or file:// address"),
    "no fingerprint": ("idlespin_key_fingerprint: ''",
                       "idlespin_key_fingerprint must be the publisher's key's fingerprint"),
    "a fingerprint one digit short": (f"idlespin_key_fingerprint: '{FPR[1:]}'",
                                      "40 hex digits"),
    "a fingerprint not hex": (f"idlespin_key_fingerprint: '{FPR[1:]}G'", "40 hex digits"),
    "a version as a number": ("idlespin_version: 1.10",
                              'must be a string: quote it, as in idlespin_version: "1.10" '
                              "\\(YAML reads 1.10 unquoted as the number 1.1\\)"),
    "a version with shell in it": ("idlespin_version: 1.0.0 && rm -rf /",
                                   'idlespin_version must be "" or a version'),
    "a version with another package": ("idlespin_version: 1.0.0 other",
                                       'idlespin_version must be "" or a version'),
    "unknown state": ("idlespin_state: latest",
                      "value of idlespin_state must be one of: present, absent, got: latest"),
    "enabled neither true nor false": ("idlespin_enabled: sometimes",
                                       "argument 'idlespin_enabled' is of type .* unable to "
                                       "convert to bool"),
    "started neither true nor false": ("idlespin_started: later",
                                       "argument 'idlespin_started' is of type .* unable to "
                                       "convert to bool"),
    "harvest neither true nor false": ("idlespin_harvest: daily",
                                       "argument 'idlespin_harvest' is of type .* unable to "
                                       "convert to bool"),
    "a cap in words": ("idlespin_cpu_quota: fifty", "idlespin_cpu_quota must be"),
    "a cap without its %": ("idlespin_cpu_quota: '50'", "idlespin_cpu_quota must be"),
    "a cap as a number": ("idlespin_cpu_quota: 50", "idlespin_cpu_quota must be"),
    "a cap of nothing": ("idlespin_cpu_quota: 0%", "idlespin_cpu_quota must be"),
    "a harvest folder not absolute": ("idlespin_harvest_dir: node-exporter",
                                      "idlespin_harvest_dir must be an absolute path"),
    "a harvest folder with a space": ("idlespin_harvest_dir: /var/lib/a b",
                                      "idlespin_harvest_dir must be an absolute path"),
}

# Hosts the role must refuse: facts that replace this host's, and what it
# must say. None: this host as it is.
HOSTS = {
    "another distribution": ({"os_family": "Gentoo", "distribution": "Gentoo"},
                             "idlespin: no repository for Gentoo"),
    "another machine": ({"architecture": "armv7l"}, "idlespin: no repository for .* on armv7l"),
    "RHEL's kind with yum only": ({"os_family": "RedHat", "distribution": "CentOS",
                                   "pkg_mgr": "yum"},
                                  "idlespin: this role installs with apt .*; CentOS here has yum"),
    "Debian's kind without apt": ({"pkg_mgr": "unknown"}, "here has unknown"),
    "without systemd": ({"service_mgr": "sysvinit"},
                        "its units run under systemd; this host's service manager is sysvinit"),
    "this container, as it is": (None, "its units run under systemd; this host's "
                                       "service manager is (?!systemd)"),
}
# The facts of a host the role takes, as they are replaced above.
DEBIAN = {"os_family": "Debian", "distribution": "Debian", "architecture": "x86_64",
          "pkg_mgr": "apt", "service_mgr": "systemd"}


def recap(out, host="localhost"):
    """ok, changed, unreachable, failed of HOST."""
    m = re.search(rf"^{host}\s*: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)",
                  out, re.M)
    return tuple(map(int, m.groups())) if m else None


def tasks(out, host, status=r"\w+"):
    """The tasks that ran on HOST (skipped or not; or those of STATUS), by
    name, and what the run said of it, quotes unescaped."""
    ran, said = [], []
    for section in re.split(r"^(?=TASK \[)", out, flags=re.M):
        name = re.match(r"TASK \[(?:[\w.]+ : )?(.*?)\] \**$", section, re.M)
        if not name:
            continue
        mine = re.findall(rf"^{status}: \[{host}\].*$", section, re.M)
        if mine:
            ran.append(re.sub(r" - .*", "", name[1]))
            said += mine
    return ran, "\n".join(said).replace('\\"', '"')


class Ansible:
    """ansible-playbook runs in a temporary home, with hosts of the
    inventory's group idlespin that are this host, each over the local
    connection with variables of its own."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.env = {**os.environ, "ANSIBLE_HOME": os.path.join(tmp, "home"),
                    "ANSIBLE_LOCAL_TEMP": os.path.join(tmp, "local"),
                    "ANSIBLE_NOCOLOR": "1", "ANSIBLE_FORCE_COLOR": "0",
                    "ANSIBLE_FORKS": "4",
                    "ANSIBLE_ROLES_PATH": os.path.join(ROOT, "ansible", "roles"),
                    "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
                    "TMPDIR": os.path.join(tmp, "remote")}
        for d in ("home", "local", "remote"):
            os.makedirs(os.path.join(tmp, d), exist_ok=True)
        self.n = 0

    def inventory(self, group_vars, hosts):
        """GROUP_VARS for the group; HOSTS: {name: its host_vars}, as YAML."""
        self.n += 1
        inv = os.path.join(self.tmp, f"inventory{self.n}")
        os.makedirs(os.path.join(inv, "group_vars"))
        os.makedirs(os.path.join(inv, "host_vars"))
        with open(os.path.join(inv, "hosts"), "w") as f:
            f.write("[idlespin]\n" + "".join(f"{h} ansible_connection=local\n"
                                             for h in hosts))
        with open(os.path.join(inv, "group_vars", "idlespin.yml"), "w") as f:
            f.write(group_vars + "\n")
        for h, text in hosts.items():
            with open(os.path.join(inv, "host_vars", h + ".yml"), "w") as f:
                f.write(text + "\n")
        return os.path.join(inv, "hosts")

    def play(self, playbook, group_vars, *flags, hosts=None):
        """Its exit status and output."""
        run = subprocess.run(["ansible-playbook", "-i",
                              self.inventory(group_vars, hosts or {"localhost": ""}),
                              *flags, playbook],
                             env=self.env, capture_output=True, text=True, timeout=600)
        return run.returncode, run.stdout + run.stderr

    def playbook(self, text):
        self.n += 1
        path = os.path.join(self.tmp, f"play{self.n}.yml")
        with open(path, "w") as f:
            f.write(text)
        return path


def facts_play(ansible, role):
    """A play that runs ROLE on the group, each host's facts, once
    gathered, replaced by those in its variable test_facts."""
    facts = "\n".join(f"        {k}: \"{{{{ test_facts.{k} | default(ansible_facts.{k}) }}}}\""
                      for k in DEBIAN)
    return ansible.playbook(f"""
- name: The role, on hosts seen as others
  hosts: idlespin
  gather_subset: [min]
  pre_tasks:
    - name: Replace facts
      ansible.builtin.set_fact:
        cacheable: true
{facts}
      when: test_facts is defined
  roles:
    - role: {role}
""")


def yaml(variables):
    return "\n".join(f"{k}: {json.dumps(v)}" for k, v in variables.items())


def hosts(table):
    """A host for each case: {case: host name}."""
    return {case: f"case{i}" for i, case in enumerate(table)}


class Role(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ansible = Ansible(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def assert_refused_before_any_change(self, out, host, said):
        ran, what = tasks(out, host)
        self.assertRegex(what, said)
        self.assertEqual(recap(out, host)[1:], (0, 0, 1), what)
        # Ansible's own check, or the role's first ones, and nothing else.
        ran = [VALIDATION if r.startswith(VALIDATION) else r for r in ran]
        self.assertTrue(ran and set(ran) - {"Gathering Facts", "Replace facts"} <= CHECKS,
                        ran)

    def test_lint_clean(self):
        run = subprocess.run(["ansible-lint", "--profile", "production",
                              "--offline", "--nocolor"],
                             cwd=os.path.join(ROOT, "ansible"),
                             capture_output=True, text=True, timeout=300,
                             env=self.ansible.env)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_bad_variables_refused_before_any_change(self):
        """site.yml as it is, its variables from the inventory: the group's
        good ones, each case's bad one as its host's (the values in the
        messages show that these are the ones used)."""
        site = os.path.join(ROOT, "ansible", "site.yml")
        names = hosts(BAD)
        rc, out = self.ansible.play(site, yaml(GOOD), "--check", hosts={
            names[case]: bad for case, (bad, said) in BAD.items()})
        self.assertNotEqual(rc, 0)
        for case, (bad, said) in BAD.items():
            with self.subTest(case=case):
                self.assert_refused_before_any_change(out, names[case], said)

    def test_hosts_it_cannot_take_refused_before_any_change(self):
        names = hosts(HOSTS)
        rc, out = self.ansible.play(
            facts_play(self.ansible, "idlespin"), yaml(GOOD), "--check", hosts={
                names[case]: "" if facts is None else
                "test_facts: " + json.dumps({**DEBIAN, **facts})
                for case, (facts, said) in HOSTS.items()})
        self.assertNotEqual(rc, 0)
        for case, (facts, said) in HOSTS.items():
            with self.subTest(case=case):
                self.assert_refused_before_any_change(out, names[case], said)

    def test_a_host_it_takes_passes_every_check(self):
        """The control: with a Debian host's facts, it goes on past the
        checks, to the key, which it cannot fetch here."""
        variables = {**GOOD, "idlespin_url": "file:///nonexistent/idlespin",
                     "idlespin_apt_keyrings": os.path.join(self.tmp.name, "keyrings"),
                     "test_facts": DEBIAN}
        rc, out = self.ansible.play(facts_play(self.ansible, "idlespin"), yaml(variables),
                                    "--check")
        self.assertNotEqual(rc, 0)
        ran, what = tasks(out, "localhost")
        self.assertEqual(ran[-3:], ["Make a folder for the fetched key",
                                    "Fetch the publisher's key",
                                    "Remove the fetched key"], out)
        self.assertEqual(recap(out)[1:], (0, 0, 1), out)
        self.assertFalse(os.listdir(self.ansible.env["TMPDIR"]))


@contextlib.contextmanager
def https(folder, tmp):
    """FOLDER served over https on the loopback, with a throwaway
    certificate: its address, and the certificate to trust."""
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "cert.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=folder))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"https://127.0.0.1:{server.server_address[1]}", cert
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class Key(unittest.TestCase):
    """The apt key's tasks, from a file:// address in a temporary folder, put
    into a temporary keyring folder."""

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.tmp = tmp = cls.tmpdir.name
        keys = os.path.join(tmp, "keys")
        os.makedirs(keys)
        cls.keys = keys
        with gnupg(keys) as env:
            make_gpg_keys(keys, env, ["packager", "other"])
            cls.key, cls.fpr = {}, {}
            for name in ("packager", "other"):
                cls.key[name] = subprocess.run(
                    ["gpg", "--batch", "--export", f"<{name}@example.invalid>"], env=env,
                    check=True, capture_output=True).stdout
                listing = subprocess.run(
                    ["gpg", "--batch", "--with-colons", "--list-keys",
                     f"<{name}@example.invalid>"], env=env, check=True,
                    capture_output=True, text=True).stdout
                cls.fpr[name] = re.search(r"^fpr:+(\w+):", listing, re.M)[1]

    @classmethod
    def tearDownClass(cls):
        cls.tmpdir.cleanup()

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        self.ansible = Ansible(self.work)
        self.play_file = self.ansible.playbook("""
- name: The role's apt key
  hosts: idlespin
  gather_facts: false
  tasks:
    - name: The key's tasks
      ansible.builtin.include_role:
        name: idlespin
        tasks_from: apt_key.yml
""")

    def host(self, name):
        """NAME's folders: where its key is served, its keyrings."""
        return os.path.join(self.work, name, "served"), os.path.join(self.work, name, "keyrings")

    def serve(self, host, *keys):
        served, _ = self.host(host)
        os.makedirs(os.path.join(served, "apt"), exist_ok=True)
        with open(os.path.join(served, "apt", "idlespin.gpg"), "wb") as f:
            f.write(b"".join(self.key[k] for k in keys))

    def run_key(self, given, *flags, urls=None):
        """The key's tasks on the hosts of GIVEN: {host: the fingerprint
        given}, each from its folder by file:// or at its address in URLS;
        the exit status and output."""
        hosts = {}
        for h, fingerprint in given.items():
            served, keyrings = self.host(h)
            hosts[h] = yaml({"idlespin_url": (urls or {}).get(h, "file://" + served),
                             "idlespin_key_fingerprint": fingerprint,
                             "idlespin_apt_keyrings": keyrings})
        rc, out = self.ansible.play(self.play_file, "", *flags, hosts=hosts)
        # The fetched key is never left behind.
        self.assertFalse(os.listdir(self.ansible.env["TMPDIR"]), out)
        return rc, out

    def placed(self, host):
        path = os.path.join(self.host(host)[1], "idlespin.gpg")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read(), oct(os.stat(path).st_mode & 0o777)

    def test_the_publishers_key_placed_then_left_alone(self):
        """From a file:// address, and over https from a server on the
        loopback with a throwaway certificate."""
        for h in ("file", "https"):
            self.serve(h, "packager")
        with https(self.host("https")[0], self.work) as (url, ca):
            self.ansible.env["SSL_CERT_FILE"] = ca
            self.placed_then_left_alone({"https": url})

    def placed_then_left_alone(self, urls):
        fpr = self.fpr["packager"]
        # As a publisher prints it: in groups, with spaces; and in lower case.
        spaced = " ".join(fpr[i:i + 4] for i in range(0, 40, 4)).lower()
        for case, given, flags, changed in [
                ("first, in check mode", fpr, ["--check"], 1),
                ("first", fpr, [], 2),
                ("again", fpr, [], 0),
                ("again, in check mode", fpr, ["--check"], 0),
                ("again, spaced and in lower case", spaced, [], 0)]:
            rc, out = self.run_key({"file": given, "https": given}, *flags, urls=urls)
            self.assertEqual(rc, 0, out)
            for h in ("file", "https"):
                with self.subTest(case=case, scheme=h):
                    self.assertEqual(recap(out, h)[1], changed, out)
                    self.assertEqual(self.placed(h),
                                     None if case == "first, in check mode" else
                                     (self.key["packager"], "0o644"))

    def test_another_key_fails_and_changes_nothing(self):
        """Each case on a host of its own, in a run and in check mode."""
        cases = {f"case{i}{'c' if check else ''}": (case, before, served, given, check)
                 for i, (case, before, served, given) in enumerate([
                     ("another key served, none in place", None, ["other"], "packager"),
                     ("another key served, the publisher's in place", "packager",
                      ["other"], "packager"),
                     ("the publisher's beside another", None, ["packager", "other"],
                      "packager"),
                     ("another fingerprint given", None, ["packager"], "other")])
                 for check in (False, True)}
        placed = {h: c[1] for h, c in cases.items() if c[1]}
        for h, before in placed.items():
            self.serve(h, before)
        if placed:
            rc, out = self.run_key({h: self.fpr[k] for h, k in placed.items()})
            self.assertEqual(rc, 0, out)
        was = {h: self.placed(h) for h in cases}
        for h, (case, before, served, given, check) in cases.items():
            self.serve(h, *served)
        out = ""
        for check in (False, True):
            rc, said = self.run_key({h: self.fpr[c[3]] for h, c in cases.items()
                                     if c[4] == check}, *(["--check"] if check else []))
            self.assertNotEqual(rc, 0, said)
            out += said
        for h, (case, before, served, given, check) in cases.items():
            with self.subTest(case=case, check=check):
                ran, what = tasks(out, h)
                got = ", ".join(self.fpr[n] for n in served)
                self.assertIn(
                    f"idlespin: the key at file://{self.host(h)[0]}/apt/idlespin.gpg is not "
                    f"the publisher's: its fingerprint is {got}, not "
                    f"idlespin_key_fingerprint {self.fpr[given]}; nothing was changed", what)
                self.assertEqual(recap(out, h)[1:], (0, 0, 1), what)
                self.assertEqual(self.placed(h), was[h])
                if not before:
                    self.assertFalse(os.path.exists(self.host(h)[1]))

    def test_dnf_checks_the_key_before_importing_it(self):
        """dnf's key task in check mode (rpm_key reads rpm's database, and
        imports nothing in check mode): another key fails it with rpm_key's
        message; the publisher's would be imported. (This host has no
        /etc/yum.repos.d, so the next task fails on both.)"""
        play = self.ansible.playbook("""
- name: The role's dnf key
  hosts: idlespin
  gather_facts: false
  tasks:
    - name: The dnf tasks
      ansible.builtin.include_role:
        name: idlespin
        tasks_from: dnf.yml
""")
        cases = {"right": "packager", "wrong": "other"}
        for h, name in cases.items():
            served, _ = self.host(h)
            os.makedirs(os.path.join(served, "rpm"))
            shutil.copy(os.path.join(self.keys, name + ".asc"),
                        os.path.join(served, "rpm", "idlespin.asc"))
        rc, out = self.ansible.play(play, "", "--check", hosts={
            h: yaml({"idlespin_url": "file://" + self.host(h)[0],
                     "idlespin_key_fingerprint": self.fpr["packager"]}) for h in cases})
        self.assertEqual(tasks(out, "right", "changed")[0], ["Import the publisher's key"], out)
        ran, what = tasks(out, "wrong")
        self.assertEqual(ran[-1:], ["Import the publisher's key"], out)
        self.assertIn(f"The specified fingerprint, '{self.fpr['packager']}', does not match "
                      f"the key fingerprint '{self.fpr['other']}'", what)
        self.assertEqual(recap(out, "wrong")[1:], (0, 0, 1), out)


# A systemctl that answers as a systemd would where an administrator
# stopped the target (still enabled), and writes down what it was asked.
SYSTEMCTL = """#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
case $1 in
show) printf 'Id=%s\\nNames=%s\\nLoadState=loaded\\nActiveState=inactive\\nSubState=dead\\n\\
UnitFileState=enabled\\n' "$2" "$2" ;;
is-enabled) echo enabled ;;
is-active) echo inactive; exit 3 ;;
*) exit 1 ;;
esac
"""
# The units' tasks, by their variables: the tasks that would change
# something, in check mode.
UNITS = {
    "as it is: the stop undone": ({}, ["Start the target"]),
    "idlespin_started false: the stop kept": ({"idlespin_started": False}, []),
    "idlespin_enabled false": ({"idlespin_started": False, "idlespin_enabled": False},
                               ["Enable or disable the target at boot"]),
    "idlespin_harvest true": ({"idlespin_started": False, "idlespin_harvest": True},
                              ["Enable and start, or disable and stop, the harvest's timer"]),
}


class Units(unittest.TestCase):
    def test_what_a_run_would_start_enable_or_stop(self):
        """The units' tasks in check mode, where the administrator stopped
        the target, against a systemctl of the test's own (this host has no
        systemd): only a query reaches it."""
        with tempfile.TemporaryDirectory() as tmp:
            ansible = Ansible(tmp)
            fake = os.path.join(tmp, "bin")
            os.makedirs(fake)
            with open(os.path.join(fake, "systemctl"), "w") as f:
                f.write(SYSTEMCTL)
            os.chmod(os.path.join(fake, "systemctl"), 0o755)
            log = os.path.join(tmp, "systemctl.log")
            ansible.env.update(PATH=fake + os.pathsep + os.environ["PATH"],
                               FAKE_SYSTEMCTL_LOG=log)
            play = ansible.playbook("""
- name: The role's units
  hosts: idlespin
  gather_facts: false
  tasks:
    - name: The units' tasks
      ansible.builtin.include_role:
        name: idlespin
        tasks_from: units.yml
""")
            names = hosts(UNITS)
            rc, out = ansible.play(play, "", "--check", hosts={
                names[case]: yaml(v) for case, (v, changed) in UNITS.items()})
            self.assertEqual(rc, 0, out)
            for case, (v, changed) in UNITS.items():
                with self.subTest(case=case):
                    h = names[case]
                    self.assertEqual(tasks(out, h, "changed")[0], changed, out)
                    self.assertEqual(recap(out, h)[1], len(changed), out)
            with open(log) as f:
                asked = {line.split()[0] for line in f}
            self.assertLessEqual(asked, {"show", "is-enabled", "is-active", "list-unit-files"})


class Collection(unittest.TestCase):
    def test_installed_and_run_by_its_full_name(self):
        """ansible/build's archive, installed by ansible-galaxy into a
        folder of its own, and its role run by the full name: refused, as
        the shipped playbook's, by this container's service manager."""
        with tempfile.TemporaryDirectory() as tmp:
            ansible = Ansible(tmp)
            out = os.path.join(tmp, "out")
            subprocess.run([os.path.join(ROOT, "ansible", "build"), out], check=True,
                           capture_output=True, timeout=300)
            archive, = glob.glob(os.path.join(out, "idlespin-idlespin-*.tar.gz"))
            collections = os.path.join(tmp, "collections")
            subprocess.run(["ansible-galaxy", "collection", "install", "--offline",
                            "-p", collections, archive], check=True, capture_output=True,
                           env=ansible.env, timeout=300)
            ansible.env["ANSIBLE_COLLECTIONS_PATH"] = collections
            ansible.env["ANSIBLE_ROLES_PATH"] = os.path.join(tmp, "no-roles")
            play = facts_play(ansible, "idlespin.idlespin.idlespin")
            rc, said = ansible.play(play, yaml(GOOD), "--check")
            self.assertNotEqual(rc, 0, said)
            self.assertIn("TASK [idlespin.idlespin.idlespin : Check the service manager]", said)
            self.assertRegex(said, "this host's service manager is (?!systemd)")
            self.assertEqual(recap(said)[1:], (0, 0, 1), said)


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
