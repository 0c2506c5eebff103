"""The Ansible role on this host: ansible-lint finds nothing at its
strictest profile, and the shipped playbook refuses bad variables with
its message before any other task runs. Run in check mode against this
host, so that a role that let them through still changes nothing; the
guests run it for real (tests/guest/ansible.py).

usage: test_ansible.py SOURCE-DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = "."
URL = "https://example.org/idlespin"
MESSAGE = "idlespin: idlespin_state must be present or absent"
# Variables the role must refuse.
BAD = {
    "no address": {"idlespin_url": ""},
    "not http or file": {"idlespin_url": "ftp://example.org/idlespin"},
    "unknown state": {"idlespin_url": URL, "idlespin_state": "latest"},
    "a version with shell in it": {"idlespin_url": URL,
                                   "idlespin_version": "1.0.0 && rm -rf /"},
    "a version with another package": {"idlespin_url": URL,
                                       "idlespin_version": "1.0.0 other"},
}


def play(variables, tmp):
    """The shipped playbook in check mode on this host, with VARIABLES: its
    exit status and output."""
    extra = os.path.join(tmp, "vars.json")
    with open(extra, "w") as f:
        json.dump(variables, f)
    env = {**os.environ, "ANSIBLE_HOME": os.path.join(tmp, "home"),
           "ANSIBLE_LOCAL_TEMP": os.path.join(tmp, "local"),
           "ANSIBLE_NOCOLOR": "1", "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3"}
    run = subprocess.run(
        ["ansible-playbook", "-i", "localhost,", "-c", "local", "--check",
         "-e", f"@{extra}", os.path.join(ROOT, "ansible", "site.yml")],
        env=env, capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


class Role(unittest.TestCase):
    def test_lint_clean(self):
        run = subprocess.run(["ansible-lint", "--profile", "production",
                              "--offline", "--nocolor"],
                             cwd=os.path.join(ROOT, "ansible"),
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_bad_variables_refused_with_the_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            for case, variables in BAD.items():
                with self.subTest(case=case):
                    rc, out = play(variables, tmp)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(MESSAGE, out)
                    self.assertRegex(out, r"localhost\s*: ok=\d+\s+changed=0\s+"
                                          r"unreachable=0\s+failed=1")


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
