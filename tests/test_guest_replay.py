"""The guest rows' checks, replayed without booting on a kept run's
results (fixtures/guest-run: five rows of passing runs, of every form
but the hotplug one, whose checks the OpenRC row runs too): they pass on
the run as it was, and each fault in the table, put into a copy of it,
must fail the check named beside it, and no other.

usage: test_guest_replay.py
"""
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "fixtures", "guest-run")
ROWS = "bookworm,trixie,bookworm-cloud,bookworm-openrc,bookworm-containers"


def share(x, design, **where):
    return [s for s in x["shares"] if s["design"] == design and
            all(s[k] == v for k, v in where.items())][0]


def put(path, value):
    """A fault: the value at PATH (keys and list indexes) made VALUE."""
    def fault(r):
        *head, last = path
        for k in head:
            r = r[k]
        r[last] = value
    return fault


def deb(r):
    return r["forms"]["deb"]


# row, fault, what it does, the check that must fail.
FAULTS = [
    ("bookworm", "the shipped units do not yield",
     lambda r: share(deb(r), "shipped", work="user", autogroup=True,
                     cpu_on=True).update(spinners=0.31),
     "Yield.test_work_keeps_its_cpu"),
    ("bookworm-containers", "an instance is missing beside the work",
     lambda r: share(r["forms"]["containers"], "docker").update(instances=1),
     "Yield.test_work_keeps_its_cpu"),
    ("bookworm", "the measurement does not see a plain service",
     lambda r: share(deb(r), "plain service").update(spinners=0.02),
     "Yield.test_a_design_that_does_not_yield_fails"),
    ("bookworm-openrc", "the measurement does not see the unmoved script",
     lambda r: share(r["forms"]["openrc"], "not moved", cgroup=1).update(spinners=0.03),
     "Yield.test_a_design_that_does_not_yield_fails"),
    ("bookworm", "a planned placement was not measured",
     lambda r: deb(r)["shares"].pop(3),
     "Rows.test_every_planned_placement_was_measured"),
    ("bookworm", "the extension's last boot did not run",
     put(["forms", "sysext", "boot"], 2),
     "Rows.test_every_form_ran_its_boots"),
    ("bookworm", "an instance runs at the normal policy",
     put(["forms", "deb", "checks", "instances", 1, "policy"], 0),
     "Service.test_one_idle_instance_per_cpu"),
    ("bookworm", "the purge left a file",
     put(["forms", "deb", "deb_cycle", "left", "added"], ["/etc/idlespin.conf"]),
     "LifeCycle.test_nothing_is_left"),
    ("bookworm", "the .rpm's upgrade left the old program running",
     put(["forms", "rpm", "after_upgrade", 0, "exe"], "/usr/bin/idlespin (deleted)"),
     "LifeCycle.test_upgrade_restarts_what_runs"),
    ("bookworm", "the extension's enable did not hold across the reboot",
     put(["forms", "sysext", "after_enable", "idle"], 1),
     "SystemExtension.test_enable_holds_across_a_reboot"),
    ("bookworm-containers", "docker's install lines' containers did not come back",
     put(["forms", "containers", "install_reboot", "idle"], 0),
     "Containers.test_one_idle_container_per_cpu_in_the_slice"),
    ("bookworm-containers", "podman's by hand came back after a reboot",
     put(["forms", "containers", "podman_after_reboot"], [{"pid": 1}]),
     "Containers.test_podman_by_hand_does_not_come_back"),
    ("bookworm", "apt took a tampered Packages",
     put(["forms", "apt", "tried", "tampered", "installed"],
         "install ok installed 1.1.0"),
     "Apt.test_refused_with_nothing_installed_or_kept"),
    ("bookworm", "the upgrade from the repository left the old program running",
     put(["forms", "apt", "after_upgrade", 0, "exe"], "/usr/bin/idlespin (deleted)"),
     "Apt.test_upgrade_restarts_what_runs_on_the_newer"),
    ("bookworm", "the hold did not hold",
     put(["forms", "apt", "held"], "hold ok installed 1.1.1"),
     "Apt.test_pinned_and_held_it_stays_older"),
    ("bookworm-cloud", "cloud-init trusted the key for every repository",
     lambda r: r["forms"]["cloud"]["key"]["trusted"].append("idlespin.gpg"),
     "CloudInit.test_the_key_is_for_this_repository_alone"),
    ("bookworm-cloud", "cloud-init reported an error",
     put(["forms", "cloud", "errors"], ["('scripts_user', RuntimeError())"]),
     "CloudInit.test_done_without_an_error"),
    ("bookworm-openrc", "the hybrid boot's runlevel did not start it",
     put(["forms", "openrc", "hybrid", "after_reboot", "status"], 3),
     "OpenRC.test_runs_after_a_reboot_in_its_runlevel"),
    ("bookworm", "dnf installed an unsigned package",
     put(["forms", "dnf", "tried", "dnf-unsigned", "installed"], "1.1.0"),
     "Dnf.test_refused_with_nothing_installed"),
    ("bookworm", "rpm holds another key than the one the lines showed",
     put(["forms", "dnf", "keys"], ["gpg-pubkey-0badc0de-5e0be100"]),
     "Dnf.test_the_key_imported_and_install_starts_nothing"),
    ("bookworm", "dnf's upgrade left the old program running",
     put(["forms", "dnf", "after_upgrade", 0, "exe"], "/usr/bin/idlespin (deleted)"),
     "Dnf.test_upgrade_restarts_what_runs_on_the_newer"),
    ("trixie", "the cap did not hold",
     put(["forms", "harvest", "capped", "cpus"], 1.93),
     "Harvest.test_the_cap_holds_the_slice_to_it"),
    ("trixie", "a malformed cap lifted the one set",
     put(["forms", "harvest", "refused", "0%", "CPUQuotaPerSecUSec"], "infinity"),
     "Harvest.test_a_malformed_cap_is_refused_and_changes_nothing"),
    ("trixie", "the timer ran before it was enabled",
     put(["forms", "harvest", "fresh", "harvest", "timer"], "active"),
     "Harvest.test_the_timer_runs_only_once_enabled"),
    ("trixie", "the harvest wrote a figure that did not grow",
     lambda r: r["forms"]["harvest"]["harvested_again"].update(
         samples=r["forms"]["harvest"]["harvested"]["samples"]),
     "Harvest.test_the_harvest_is_the_slices_count"),
    # The stopped slice's figure, or the file after the lines that turn
    # the harvest off, wrong.
    ("trixie", "a stopped slice's harvest kept its last figure",
     lambda r: r["forms"]["harvest"]["harvested_stopped"].update(
         samples=r["forms"]["harvest"]["harvested_again"]["samples"]),
     "Harvest.test_a_stopped_slice_reads_0_and_turning_it_off_takes_it_away"),
    ("trixie", "turning the harvest off left its figure",
     lambda r: r["forms"]["harvest"]["harvest_off"].update(
         samples=r["forms"]["harvest"]["harvested_again"]["samples"]),
     "Harvest.test_a_stopped_slice_reads_0_and_turning_it_off_takes_it_away"),
    ("trixie", "removal left the harvest's file",
     put(["forms", "harvest", "removed", "prom"], True),
     "Harvest.test_removal_leaves_nothing"),
    ("trixie", "the role's second run changed something",
     put(["forms", "ansible", "again", "changed"], 1),
     "Ansible.test_each_runs_changed_count"),
    ("trixie", "the role in check mode on a host set up reported a change",
     put(["forms", "ansible", "again_check", "changed"], 1),
     "Ansible.test_each_runs_changed_count"),
    ("trixie", "the role's cap did not reach the slice",
     put(["forms", "ansible", "cap"], "infinity"),
     "Ansible.test_installed_pinned_and_started"),
    ("trixie", "the role went on past a distribution it does not know",
     put(["forms", "ansible", "unknown", "source"],
         ["/etc/apt/sources.list.d/idlespin.sources"]),
     "Ansible.test_an_unknown_distribution_fails_before_any_change"),
    ("trixie", "check mode stopped the instances",
     put(["forms", "ansible", "check", "running"], []),
     "Ansible.test_check_mode_removes_nothing"),
    ("trixie", "the raised version left the old program running",
     put(["forms", "ansible", "after_upgrade", 0, "exe"], "/usr/bin/idlespin (deleted)"),
     "Ansible.test_raised_version_upgrades_what_runs"),
    ("trixie", "the role's removal left the source",
     put(["forms", "ansible", "source_after"],
         ["/etc/apt/sources.list.d/idlespin.sources"]),
     "Ansible.test_removed_with_its_repository_nothing_is_left"),
    ("bookworm-openrc", "the idle group's count stood still",
     lambda r: r["forms"]["openrc"]["unified"]["checks"]["harvest"].update(
         second=r["forms"]["openrc"]["unified"]["checks"]["harvest"]["first"]),
     "OpenRC.test_the_idle_groups_count_is_the_harvest"),
    ("bookworm-openrc", "one instance too many for the CPUs online",
     lambda r: r["forms"]["openrc"]["hotplug"]["active"][2].update(
         idle=r["forms"]["openrc"]["hotplug"]["active"][2]["idle"] + 1),
     "Hotplug.test_one_idle_instance_per_online_cpu_while_active"),
]


def replay(folder):
    return subprocess.run([sys.executable, "-B",
                           os.path.join(HERE, "test_service.py"),
                           "--only", ROWS, "--replay", folder],
                          capture_output=True, text=True)


def failing(run):
    """The checks that failed or broke, as Class.test."""
    got = set()
    for line in run.stderr.splitlines():
        if line.startswith(("FAIL: ", "ERROR: ")):
            # "FAIL: test (module.Class)", or from Python 3.11 on
            # "(module.Class.test)".
            test = line.split()[1]
            named = line.split("(", 1)[1].split(")", 1)[0].split(".")
            got.add(f"{named[-2] if named[-1] == test else named[-1]}.{test}")
    return sorted(got)


class Replay(unittest.TestCase):
    def test_the_kept_run_passes(self):
        run = replay(RUN)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        self.assertIn("OK", run.stderr)

    def test_each_fault_fails_its_check(self):
        results = {}
        for row in ROWS.split(","):
            with open(os.path.join(RUN, f"{row}.json")) as f:
                results[row] = json.load(f)
        for row, what, fault, check in FAULTS:
            with self.subTest(fault=what), tempfile.TemporaryDirectory() as tmp:
                for f in os.listdir(RUN):
                    shutil.copy(os.path.join(RUN, f), tmp)
                r = copy.deepcopy(results[row])
                fault(r)
                with open(os.path.join(tmp, f"{row}.json"), "w") as f:
                    json.dump(r, f)
                run = replay(tmp)
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(failing(run), [check], run.stderr[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
