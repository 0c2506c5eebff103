"""The host's side of each form a guest row runs: what it needs made on
the host, its plan, how many boots it takes, where boot.py adds vCPUs, and
the lines that report what it found. Each form's guest side is the module
of the same name in this folder (the .deb's and the .rpm's: units.py).
This file stays on the host."""
import base64
import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import time

from test_signing import changelog_epoch, gnupg, make_gpg_keys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
SCHED_IDLE = 5
USER_DATA = os.path.join(ROOT, "cloud-init", "user-data")
README = {"repo": os.path.join(ROOT, "repo", "README.md"),
          "systemd": os.path.join(ROOT, "systemd", "README.md"),
          "openrc": os.path.join(ROOT, "openrc", "README.md"),
          "sysext": os.path.join(ROOT, "sysext", "README.md"),
          "oci": os.path.join(ROOT, "oci", "README.md")}
BY_HAND_FILES = ("by-hand.sh", "by-hand-stop.sh")
QUADLETS = "idlespin-container@*.service"
# Each container row runs podman by hand, then what brings the containers
# back at boot: docker's restart policy (Debian 12's docker), or podman's
# quadlets (podman 5, Debian 13).
ENGINES = {"bookworm": ["podman", "docker"], "trixie": ["podman", "quadlet"]}
# The apt form's repositories, served in the guest at this URL, and those
# each release's apt must refuse, with the key the user holds (the
# publisher's, unless the repository's own). Debian 11's and 12's apt
# check signatures with gpgv, which refuses a key that has expired; 13's
# with sqv, which refuses a key bound by SHA-1, but takes a signature made
# before the key expired (APT_TAKES).
APT_URL = "file:///srv/idlespin"
GPGV_REFUSES = ["other", "tampered", "expired"]
APT_REFUSALS = {"bullseye": GPGV_REFUSES, "bookworm": GPGV_REFUSES,
                "trixie": ["other", "tampered", "sha1"]}
APT_TAKES = {"trixie": ["expired"]}
OWN_KEY = ("expired", "sha1")
DAY = 86400


def readme_blocks(readme, heading):
    """The indented blocks of a README's section, as shell text: blank
    lines inside a block are the block's."""
    with open(readme) as f:
        text = f.read().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    blocks, block, blank = [], None, 0
    for line in text.splitlines():
        if line.startswith("    "):
            if block is None:
                block = []
                blocks.append(block)
            block += [""] * blank + [line[4:]]
            blank = 0
        elif not line.strip() and block is not None:
            blank += 1
        else:
            block, blank = None, 0
    return ["".join(line + "\n" for line in b) for b in blocks]


def by_hand_lines():
    """The README's lines for hosts with neither systemd nor OpenRC: those
    that start the spinners, and those that stop them."""
    return readme_blocks(README["openrc"], "Neither systemd nor OpenRC")[:2]


def sysext_lines():
    """The extension's README lines: to install it, to let enable hold
    across a reboot, to upgrade and to remove it."""
    readme = README["sysext"]
    install, boot = readme_blocks(readme, "Installing")[:2]
    return {"install": install, "boot": boot,
            "upgrade": readme_blocks(readme, "Upgrading")[0],
            "remove": "".join(readme_blocks(readme, "Removing")[:2])}


def oci_lines():
    """The container README's lines, by what they do."""
    readme = README["oci"]
    slice_, slice_remove = readme_blocks(readme, "The idle slice")[:2]
    podman, podman_remove = readme_blocks(readme, "podman")[:2]
    docker, docker_stop, docker_remove = readme_blocks(readme, "docker")[:3]
    quadlet, quadlet_remove = readme_blocks(readme, "At boot, with podman's quadlets")[:2]
    upgrades = readme_blocks(readme, "Upgrading")[:3]
    return {**dict(zip(("podman_upgrade", "docker_upgrade", "quadlet_upgrade"),
                       upgrades)),
            "slice": slice_, "slice_remove": slice_remove,
            "podman": podman, "podman_remove": podman_remove,
            "docker": docker, "docker_stop": docker_stop,
            "docker_remove": docker_remove,
            "quadlet": quadlet, "quadlet_remove": quadlet_remove}


def spaced(fpr):
    """A fingerprint as gpg shows it, and as the publisher gives it."""
    g = [fpr[i:i + 4] for i in range(0, 40, 4)]
    return " ".join(g[:5]) + "  " + " ".join(g[5:])


def key_names(path):
    """What a user reads of the key in PATH: its fingerprint, as the
    publisher gives it, and the name rpm gives it once imported."""
    with tempfile.TemporaryDirectory() as home:
        rows = [l.split(":") for l in subprocess.run(
            ["gpg", "--batch", "--homedir", home, "--show-keys", "--with-colons", path],
            check=True, capture_output=True, text=True).stdout.splitlines()]
    created = next(int(r[5]) for r in rows if r[0] == "pub")
    fpr = next(r[9] for r in rows if r[0] == "fpr")
    return {"fingerprint": spaced(fpr),
            "rpm": f"gpg-pubkey-{fpr[-8:].lower()}-{created:08x}"}


def repo_lines(block, url, key):
    """The repository README's lines for apt (BLOCK 0) or dnf (1): to add
    it and install, and to remove both; with the address, and the
    fingerprint and rpm's name of KEY (key_names), filled in."""
    readme = README["repo"]

    def filled(text):
        return (text.replace("URL", url).replace("FINGERPRINT", key["fingerprint"])
                .replace("gpg-pubkey-XXXXXXXX-YYYYYYYY", key["rpm"]))
    return {"install": filled(readme_blocks(readme, "On the user's machine")[block]),
            "remove": filled(readme_blocks(readme, "Removing")[block])}


def apt_lines(url, key):
    return repo_lines(0, url, key)


def dnf_lines(url, key):
    return repo_lines(1, url, key)


def unattended_line():
    """The README's line that lets unattended-upgrades take the releases."""
    return readme_blocks(README["repo"], "On the user's machine")[2]


def harvest_lines():
    """The units' README lines: the cap, lifting it, the harvest's timer on
    and off."""
    cap, uncap, _, on, off = readme_blocks(README["systemd"],
                                           "A cap, and the harvest")[:5]
    return {"cap": cap, "uncap": uncap, "harvest": on, "harvest_off": off}


def per_core_lines():
    """The units' README lines: one instance per core, and back."""
    return readme_blocks(README["systemd"], "One per core")[:2]


def mnt(path):
    return "/mnt/" + os.path.basename(path)


def runs(design, placements):
    """Placements as the guest's runs: the work where, autogroups, the cpu
    controller (None under OpenRC)."""
    return [{"design": design, "work": p[0], "autogroup": p[1],
             "cpu_on": p[2] if len(p) > 2 else None} for p in placements]


# Designs that must fail the bound, by form: what users would write, or
# the shipped ones with the part that makes them yield taken out. The
# measurement must see each.
CONTROLS = {
    "deb": [
        # A service as users would write it, beside work in system.slice.
        ("plain service", "system", False, True),
        # The shipped instance moved out of its idle slice, beside work in
        # another top-level slice with a cpu group of its own. Without one,
        # cgroup v1 weighs the work's tasks one by one against the whole
        # of system.slice: the instances took 24-38% there, too near the
        # control's 20% to tell a fault from noise.
        ("instance only", "user", False, True)],
    # The shipped script without its line that moves each instance into
    # the idle group.
    "openrc": [("not moved", "service", True)],
    # The image run the usual way, outside the slice.
    "containers": [("plain podman run", "system", False, True),
                   ("plain docker run", "system", False, True)],
}


def controls(form, designs=None):
    return [{**r, "control": True} for d, *p in CONTROLS[form]
            if designs is None or d.split()[1] in designs
            for r in runs(d, [p])]


# --- The forms. Each: boots (or boots(row)); the boot of its own in which
# boot.py leaves room for vCPUs (0: none); the kit its image needs;
# files(made): what of the host's artefacts goes into the share;
# seed(made): cloud-init's drive, if it has one; controller: whether the
# host runs Ansible against the guest; plan(row, made);
# planned(row), the placements it measures; report(x).

def boots(form, row):
    b = FORMS[form].boots
    return b(row) if callable(b) else b


# The kits that start nothing at boot (the image's sshd stays off): a
# release's rows share one image with all of these.
QUIET_KITS = {"dnf", "ansible"}


class Form:
    """What most forms are: one boot, no vCPUs added, the plain image, no
    placements, no drive or controller of their own."""
    boots, hotplug, kit, controller = 1, 0, "", False

    def files(self, made):
        return []

    def planned(self, row):
        return []

    def seed(self, made):
        return None


class Deb(Form):
    """The .deb's life cycle, the units' checks, the placements; the row's
    first form, from the .deb boot.py installs nowhere itself."""

    def files(self, made):
        return [made["new"]["deb"]]

    def plan(self, row, made):
        return {"deb": "/mnt/idlespin.deb",
                "newer": {"deb": mnt(made["new"]["deb"])}, "checks": True,
                "runs": runs("shipped", row.placements("deb")) + controls("deb")}

    def planned(self, row):
        return self.plan(row, {"new": {"deb": ""}})["runs"]

    def report(self, r, x):
        lines = []
        c = x.get("checks")
        if c:
            i = c["instances"]
            lines.append(
                f"  instances: {len(i)}, at SCHED_IDLE: "
                f"{sum(y.get('policy') == SCHED_IDLE for y in i)}; "
                f"CPUWeight as systemd holds it: slice "
                f"{c['slice']['props'].get('CPUWeight')} {c['slice']['cpu']}, "
                f"instance {i[0]['props'].get('CPUWeight') if i else None} "
                f"{i[0].get('cpu') if i else None}")
            sec = c["security"]
            lines.append(f"  systemd-analyze security: {sec['online']} running, "
                         f"{sec['offline']} offline; address families allowed: "
                         f"{c['address_families']['allowed']}")
            lines += [f"  journal: {w}" for w in c["warnings"]]
        if "deb_cycle" in x:
            lines += cycle_lines("deb", x["deb_cycle"])
        if "ended" in x:
            lines.append(f"  purged at the end: left {x['ended']}")
        return lines


def cycle_lines(kind, cy):
    def idle(got):
        ok = sum(i.get("exe") == "/usr/bin/idlespin" and
                 i.get("policy") == SCHED_IDLE for i in got)
        return f"{ok}/{len(got)}"
    if "fresh" not in cy:
        return [f"  .{kind}: did not run"]
    lines = [f"  .{kind} {cy.get('rpm', '')}: fresh install started "
             f"{len(cy['fresh']['active'])}; upgraded while running: "
             f"{idle(cy.get('after_upgrade', []))} new and idle; removed: "
             f"{len(cy.get('removed', {}).get('spinning', []))} left running; after "
             f"{'purge' if kind == 'deb' else 'erase'}: {cy.get('left')}, "
             f"links {cy.get('wanted_after')}" +
             (f"; reinstalled: {idle(cy['reinstalled'])}"
              if "reinstalled" in cy else "")]
    return lines


class Rpm(Form):
    """The .rpm's life cycle under Debian's rpm, after the .deb's."""

    def files(self, made):
        return [made["old"]["rpm"], made["new"]["rpm"]]

    def plan(self, row, made):
        return {"rpm": mnt(made["old"]["rpm"]), "newer_rpm": mnt(made["new"]["rpm"])}

    def report(self, r, x):
        return cycle_lines("rpm", x)


def first_line(out, pattern):
    """OUT's first line that PATTERN finds, or else its last: what a tool
    said of a refusal, short."""
    lines = out.splitlines()
    return next((l for l in lines if re.search(pattern, l)),
                (lines or [""])[-1])[:100]


class Apt(Form):
    """The signed apt repository, by its README's lines, on a system the
    forms before it left as they found it: the repositories apt refuses
    (or takes, where one might think it would not), then install,
    upgrade, pin, hold and removal; one boot."""

    def files(self, made):
        return [made["apt"]]

    def plan(self, row, made):
        share = mnt(made["apt"])
        tries = APT_REFUSALS[row.release] + APT_TAKES.get(row.release, [])
        return {"lines": apt_lines(APT_URL, made["key"]), "url": APT_URL,
                "version": made["version"],
                "older": f"{share}/older", "both": f"{share}/both",
                "tries": [{"name": n, "repo": f"{share}/{n}",
                           "key": f"{share}/{n if n in OWN_KEY else 'older'}"
                                  "/apt/idlespin.gpg"} for n in tries]}

    def report(self, r, x):
        lines = [f"  tried: {name}: update exit {c['update']['rc']} "
                 f"({first_line(c['update']['output'], '^E:')}), install exit {c['install']['rc']}, installed "
                 f"{c['installed']}, indexes kept {c['indexes']}"
                 for name, c in x.get("tried", {}).items()]
        return lines + [
            f"  installed {x.get('installed')}: started "
            f"{x.get('fresh', {}).get('active')}; "
            f"upgraded: {x.get('upgraded')}, {len(x.get('after_upgrade', []))} "
            f"running; pinned: {x.get('pinned')}; held through an upgrade: "
            f"{x.get('held')}; removed: {x.get('installed_after')}, left {x.get('left')}"]


class Dnf(Form):
    """The signed dnf repository by its README's lines, with Debian's dnf:
    the repositories it must refuse, then install, upgrade and removal;
    one boot, from an image with dnf."""
    kit = "dnf"
    TRIES = ["dnf-tampered", "dnf-unsigned"]

    def files(self, made):
        return [made["apt"], made["shell"]]

    def plan(self, row, made):
        share = mnt(made["apt"])
        return {"lines": dnf_lines(APT_URL, made["key"]), "url": APT_URL,
                "version": made["version"],
                "newer": made["newer"], "shell": mnt(made["shell"]),
                "older": f"{share}/older", "both": f"{share}/both",
                "tries": [{"name": n, "repo": f"{share}/{n}"} for n in self.TRIES]}

    def report(self, r, x):
        def said(case):
            return first_line("\n".join(case["install"]["said"]),
                              "rror|FAIL|not signed")
        lines = [f"  tried: {name}: install exit {c['install']['rc']} "
                 f"({said(c)}), installed {c['installed']}"
                 for name, c in x.get("tried", {}).items()]
        return lines + [
            f"  installed {x.get('installed')} (keys {x.get('keys')}): started "
            f"{x.get('fresh', {}).get('active')}; upgraded: {x.get('upgraded')}, "
            f"{len(x.get('after_upgrade', []))} running; removed: "
            f"{x.get('installed_after')}, left {x.get('left')}"]


class Ansible(Form):
    """The shipped role, run against the guest by its release's Ansible from
    the host (boot.py's --controller), with the signed apt repository: a
    distribution it does not know, install, again, a removal in check mode,
    upgrade, removal; one boot."""
    kit, controller = "ansible", True

    def files(self, made):
        return [made["apt"], os.path.join(ROOT, "ansible")]

    def plan(self, row, made):
        share = mnt(made["apt"])
        return {"url": APT_URL, "version": made["version"], "newer": made["newer"],
                "older": f"{share}/older", "both": f"{share}/both",
                "fingerprint": fingerprint(
                    os.path.join(made["apt"], "older", "apt", "idlespin.gpg"))}

    def report(self, r, x):
        runs = [f"{n} {x[n].get('changed')}" for n in RUNS if n in x]
        return [f"  {x.get('version')}: changed per run: {', '.join(runs)}; "
                f"seconds: {', '.join(str(x[n]['seconds']) for n in RUNS if n in x)}",
                f"  installed {x.get('installed')}, {x.get('started', {}).get('idle')} "
                f"idle; upgraded {x.get('upgraded')}; removed: "
                f"{x.get('installed_after')}, left {x.get('left')}"]


# The role's runs in the ansible form, in order.
RUNS = ("unknown", "install", "again", "again_check", "check", "upgrade", "remove")


def fingerprint(key):
    """The fingerprint of the key in KEY, as the publisher gives it out."""
    with tempfile.TemporaryDirectory() as home:
        listing = subprocess.run(
            ["gpg", "--batch", "--with-colons", "--import-options", "show-only",
             "--import", key], check=True, capture_output=True, text=True,
            env={**os.environ, "GNUPGHOME": home}).stdout
    return re.search(r"^fpr:+(\w+):", listing, re.M)[1]


class Cloud(Form):
    """cloud-init at the first boot, from the shipped user-data with the
    apt form's older repository and its key, on a NoCloud seed."""
    kit = "cloud"

    def files(self, made):
        return [made["apt"]]

    def seed(self, made):
        return made["seed"]

    def plan(self, row, made):
        return {}

    def report(self, r, x):
        return [f"  cloud-init: exit {x.get('status', {}).get('rc')}, errors "
                f"{x.get('errors')}, "
                f"done {x.get('seconds')} s after power on; installed "
                f"{x.get('installed')}; {x.get('started', {}).get('idle')} of "
                f"{r.get('nproc')} idle; enabled {x.get('enabled')}"]


class Harvest(Form):
    """The cap and the harvest by the units' README, on an idle guest, from
    the .deb, purged at the end."""
    # What systemctl must refuse as a cap, leaving the one set.
    REFUSED = ["fifty", "50", "0%", "-5%"]

    def plan(self, row, made):
        return {"deb": "/mnt/idlespin.deb", "lines": harvest_lines(),
                "refused": self.REFUSED, "seconds": 5}

    def report(self, r, x):
        def cpus(key):
            return x.get(key, {}).get("cpus")
        h, again = x.get("harvested", {}), x.get("harvested_again", {})
        return [f"  the slice used, of {r['nproc']} CPUs: {cpus('uncapped')} "
                f"without the cap, {cpus('capped')} with it "
                f"(CPUQuotaPerSecUSec={x.get('capped', {}).get('CPUQuotaPerSecUSec')})",
                "  refused: " + "; ".join(
                    f"{v}: exit {c['rc']} ({c['said'][:60]})"
                    for v, c in x.get("refused", {}).items()),
                f"  harvest: before enabling {x.get('fresh', {}).get('harvest')}; "
                f"enabled: {h.get('samples')} (systemd then: {h.get('count')}); "
                f"again: {again.get('samples')}, {again.get('result')}; "
                f"slice stopped: {x.get('harvested_stopped', {}).get('samples')} "
                f"(systemd: {x.get('harvested_stopped', {}).get('said')}); "
                f"disabled: {x.get('harvest_off', {}).get('timer')}, "
                f"file {'kept' if 'samples' in x.get('harvest_off', {}) else 'gone'}",
                f"  purged: file left {x.get('removed', {}).get('prom')}, "
                f"left {x.get('left')}"]


def hotplug_lines(h):
    if not h:
        return []
    lines = [f"  {h['boot_cpus']} CPUs at first, vCPUs added: {h['added']}"]
    for state in ("inactive", "active"):
        for e in h[state]:
            beside = e.get("follower") or (e["supervisors"], e["supervisor_cgroups"])
            lines.append(f"  {state}, {e['event']}: {e['online']} online, "
                         f"{e['idle']} idle instances ({e['other']} other) in "
                         f"{e['seconds']} s; beside: {beside}")
    s = h["stopped"]
    lines.append(f"  stopped: {s['idle'] + s['other']} left")
    return lines


class Hotplug(Form):
    """vCPUs added and CPUs switched while the target is inactive and
    active; enabled, the next boot's CPUs, brought up after systemd."""
    boots, hotplug = 2, 1

    def plan(self, row, made):
        # Where vCPUs are threads of cores, IDLESPIN_PER=core too.
        return {"deb": "/mnt/idlespin.deb",
                "runs": runs("shipped", row.placements("hotplug")),
                **({"per_core": per_core_lines()}
                   if getattr(row, "threads", 1) > 1 else {})}

    def planned(self, row):
        return self.plan(row, {})["runs"]

    def report(self, r, x):
        lines = hotplug_lines(x.get("events"))
        a = x.get("after_reboot")
        if a:
            lines.append(f"  enabled, after a reboot: generated {a['generated']}, "
                         f"{a['idle']} of {a['nproc']} idle ({a['other']} other)")
        p = x.get("per_core")
        for e in p["events"] if p else []:
            pins = {u: v["allowed"] for u, v in e["pins"].items()}
            lines.append(f"  per core, {e['event']}: cores {e['cores']}, "
                         f"{e['idle']} idle ({e['other']} other) in "
                         f"{e['seconds']} s, allowed {pins}")
        return lines


MODES = {1: "hybrid", 2: "unified"}


class OpenRC(Form):
    """The OpenRC script as its README says, over three boots: checked and
    measured in the first two, in the cgroup modes the row boots them in;
    its CPUs come and go in the third, where the row says so."""
    boots, hotplug = 3, 3

    def files(self, made):
        return [os.path.join(made["tmp"], f) for f in BY_HAND_FILES]

    def plan(self, row, made):
        # Where vCPUs are threads of cores, IDLESPIN_PER=core too.
        return {"deb": "/mnt/idlespin.deb", "hotplug": row.hotplug,
                "runs": self.planned(row),
                **({"per_core": True} if row.hotplug and
                   getattr(row, "threads", 1) > 1 else {})}

    def planned(self, row):
        """Each measured mode's placements, then its control, in the order
        of the boots."""
        return [{**r, "cgroup": cgroup}
                for cgroup in row.cgroups()[:2]
                for r in [r for p in row.placements("openrc") if p[3] == cgroup
                          for r in runs(p[0], [p[1:3]])] + controls("openrc")]

    def report(self, r, x):
        lines = []
        for mode in ("unified", "hybrid"):
            m = x.get(mode, {})
            i = m.get("checks", {}).get("instances", [])
            lines.append(f"  {mode}: instances: {len(i)}, at SCHED_IDLE: "
                         f"{sum(y['policy'] == SCHED_IDLE for y in i)}; group "
                         f"{i[0]['cpu_cgroup'] if i else None} "
                         f"{i[0]['cpu'] if i else None}")
            if "after_reboot" in m:
                a = m["after_reboot"]["instances"]
                lines.append(f"    after a reboot: {len(a)} instances, at "
                             f"SCHED_IDLE: {sum(y['policy'] == SCHED_IDLE for y in a)}")
        lines.append(f"  removed: {x.get('removed')}")
        return lines + hotplug_lines(x.get("hotplug"))


class Sysext(Form):
    """The system extension by its README's lines, over three boots."""
    boots = 3

    def files(self, made):
        return [made["old"]["raw"], made["new"]["raw"]]

    def plan(self, row, made):
        return {"lines": sysext_lines(), "image": mnt(made["old"]["raw"]),
                "newer_image": mnt(made["new"]["raw"]),
                "runs": runs("shipped", row.placements("sysext"))}

    def planned(self, row):
        return runs("shipped", row.placements("sysext"))

    def report(self, r, x):
        def idle(key):
            got = x.get(key)
            return "-" if got is None else f"{got['idle']}/{got['nproc']} idle"
        return [f"  started: {idle('started')}; upgraded while running: "
                f"{sum(x.get('new_program', []))}/{len(x.get('after_upgrade', []))} "
                f"on the new program; enabled, after a reboot: {idle('after_enable')}; "
                f"stopped: {len(x.get('stopped', {}).get('spinning', []))} left; "
                f"disabled, after a reboot: "
                f"{len(x.get('after_disable', {}).get('spinning', []))} running; "
                f"removed: left {x.get('left')}"]


class Containers(Form):
    """The container image by its README's lines: five boots with docker,
    six with the quadlets, whose stop lasts only until the next boot."""
    kit = "containers"

    def boots(self, row):
        return 5 if "docker" in self.engines(row) else 6

    def files(self, made):
        return made["archives"]

    def engines(self, row):
        return ENGINES[row.release]

    def plan(self, row, made):
        version = made["version"]
        return {"engines": self.engines(row), "lines": oci_lines(),
                "image": f"idlespin:{version}", "version": version,
                "newer": made["newer"], "units": QUADLETS,
                "runs": self.by_engine(row)}

    def by_engine(self, row):
        return {e: runs(e, row.placements("containers")) +
                controls("containers", [e]) for e in self.engines(row)}

    def planned(self, row):
        return [r for rs in self.by_engine(row).values() for r in rs]

    def report(self, r, x):
        def idle(key):
            got = x.get(key)
            return "-" if got is None else f"{got['idle']}/{got['nproc']} idle"
        later = "docker" if "docker" in x else "quadlet"
        return [f"  {', '.join(x.get('versions', {}).values())}",
                f"  podman: {idle('podman')}, upgraded {idle('podman_upgraded')}, "
                f"after a reboot {len(x.get('podman_after_reboot', []))} running",
                f"  {later}: {idle(later)}"
                + (f" (started beside busy work in {x['quadlet_start_seconds']} s)"
                   if "quadlet_start_seconds" in x else "")
                + f"; after a reboot: {idle('install_reboot')}; upgraded: "
                f"{idle(later + '_upgraded')}; after a reboot: "
                f"{idle('after_reboot')}; stopped: {len(x.get('stopped', []))} "
                f"left; after the next reboot: "
                f"{idle('after_stop_reboot') if later == 'quadlet' else len(x.get('after_stop_reboot', []))}"
                + (f"; removed, after a reboot: {len(x.get('after_remove_reboot', []))}"
                   if later == "quadlet" else "")
                + f"; removed: left {x.get('left')}",
                f"  images after the upgrades: {x.get('podman_images')}, "
                f"{x.get(later + '_images')}"]


FORMS = {"deb": Deb(), "rpm": Rpm(), "apt": Apt(), "dnf": Dnf(),
         "ansible": Ansible(), "cloud": Cloud(),
         "harvest": Harvest(),
         "hotplug": Hotplug(), "openrc": OpenRC(), "sysext": Sysext(),
         "containers": Containers()}


# --- What the forms need made on the host.

def newer_version(version):
    *rest, last = version.split(".")
    return ".".join(rest + [str(int(last) + 1)])


def project_version(build):
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"', f.read())[1]


def packages(build, out, version=None, source=None, cmake_args=()):
    """The build's .deb and .rpm (the .rpm where it makes one) in out; with
    a version, built afresh from the source as that version."""
    if version:
        tree = os.path.join(out, "build")
        subprocess.run(["cmake", "-S", source, "-B", tree, "-DBUILD_TESTING=OFF",
                        f"-DIDLESPIN_PACKAGE_VERSION={version}", *cmake_args],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", tree], check=True,
                       stdout=subprocess.DEVNULL)
        build = tree
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        generators = re.search(r'set\(CPACK_GENERATOR "([^"]*)"', f.read())[1]
    wanted = [g for g in ("DEB", "RPM") if g in generators.split(";")]
    subprocess.run(["cpack", "-G", ";".join(wanted), "-B", out, "--config",
                    os.path.join(build, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    return {os.path.splitext(f)[1][1:]: os.path.join(out, f)
            for f in os.listdir(out) if f.endswith((".deb", ".rpm"))}


def container_archives(build, source, cmake_args, out, version=None):
    """The OCI and docker archives as the release makes them, from this
    build and an arm64 build of the same source (as VERSION) beside it:
    beside OUT, not in BUILD, where another test makes one of its own."""
    arm64 = out + "-arm64"
    build_type = [a for a in cmake_args if a.startswith("-DCMAKE_BUILD_TYPE=")]
    if version:
        build_type.append(f"-DIDLESPIN_PACKAGE_VERSION={version}")
    subprocess.run(["cmake", "-S", source, "-B", arm64, "-DBUILD_TESTING=OFF",
                    "-DCMAKE_TOOLCHAIN_FILE=" +
                    os.path.join(source, "cmake", "linux-aarch64-musl.cmake"),
                    *build_type], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", arm64], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(source, "oci", "build"), out, build, arm64],
                   check=True)
    return sorted(os.path.join(out, f) for f in os.listdir(out)
                  if f.endswith(("-oci.tar", "-docker-amd64.tar")))


def system_extension(deb, out):
    """The extension made from a .deb, as the release makes it."""
    return subprocess.run([os.path.join(ROOT, "sysext", "build"), out, deb],
                          check=True, capture_output=True,
                          text=True).stdout.strip()


def make(build, source, cmake_args, tmp, needed):
    """The packages (old and new), then what the NEEDED forms want besides:
    the extensions, the container archives, the by-hand scripts."""
    made = {"tmp": tmp, "version": project_version(build)}
    made["newer"] = newer_version(made["version"])
    for d in ("old", "new"):
        os.makedirs(os.path.join(tmp, d))
    made["old"] = packages(build, os.path.join(tmp, "old"))
    # The same source as a newer version, to upgrade to.
    made["new"] = packages(build, os.path.join(tmp, "new"), made["newer"],
                           source, cmake_args)
    for f, text in zip(BY_HAND_FILES, by_hand_lines()):
        with open(os.path.join(tmp, f), "w") as out:
            out.write(text)
    return made


def tampered(folder):
    """A copy of the repository whose Packages point elsewhere: one digit of
    each package's SHA256 changed after the signature was made."""
    for d, _, files in os.walk(os.path.join(folder, "apt", "dists")):
        if "Packages" in files:
            path = os.path.join(d, "Packages")
            with open(path) as f:
                text = f.read()
            text = re.sub(r"^(SHA256: )(.)",
                          lambda m: m[1] + ("1" if m[2] == "0" else "0"),
                          text, flags=re.M)
            with open(path, "w") as f:
                f.write(text)
            with gzip.GzipFile(path + ".gz", "wb", mtime=0) as f:
                f.write(text.encode())


def resigned(folder, key, when, env):
    """The repository signed by KEY as of WHEN (gpg's time), with KEY as the
    one it gives its users."""
    dists = os.path.join(folder, "apt", "dists", "stable")
    sign = ["gpg", "--batch", "--yes", "--faked-system-time", when,
            "--digest-algo", "SHA512", "--local-user", f"<{key}@example.invalid>"]
    for out, how in (("InRelease", ["--clearsign"]),
                     ("Release.gpg", ["--armor", "--detach-sign"])):
        subprocess.run([*sign, *how, "--output", os.path.join(dists, out),
                        os.path.join(dists, "Release")], check=True, env=env,
                       capture_output=True)
    with open(os.path.join(folder, "apt", "idlespin.gpg"), "wb") as f:
        f.write(subprocess.run(
            ["gpg", "--batch", "--export", f"<{key}@example.invalid>"],
            check=True, env=env, capture_output=True).stdout)


def apt_repositories(made, out, rpms=False):
    """The apt and dnf forms' repositories, by repo/build with throwaway
    keys: "older" (the older package), "both" (the newer published beside
    it), "other" (another key's); then the older's copies "tampered", and
    signed by the keys apt refuses: "expired" (signed while it held),
    "sha1" (bound by SHA-1, signed as of the release's date). With RPMS,
    the .rpms too, and the copies dnf must refuse: "dnf-tampered" (its
    repomd.xml altered after signing), "dnf-unsigned" (the package's
    signature taken off, the metadata made and signed again)."""
    keys = os.path.join(made["tmp"], "keys")
    os.makedirs(keys)
    made_in = os.path.join(made["tmp"], "repos")
    when = changelog_epoch(ROOT)
    with gnupg(keys) as env:
        make_gpg_keys(keys, env, ["packager", "other", *OWN_KEY])

        def build(name, key, which, previous=(), date=when):
            full = os.path.join(made_in, name)
            packages = [made[which]["deb"]] + ([made[which]["rpm"]] if rpms else [])
            r = subprocess.run(
                [os.path.join(ROOT, "repo", "build"), *previous, "--url", APT_URL,
                 full, *packages], capture_output=True, text=True,
                env={**env, "IDLESPIN_GPG_KEY": f"<{key}@example.invalid>",
                     "SOURCE_DATE_EPOCH": str(date)})
            if r.returncode:
                raise RuntimeError(f"repo/build {name}: {r.stderr}")
            for kind in ("apt", "rpm"):
                shutil.copytree(os.path.join(full, kind), os.path.join(out, name, kind))
        build("older", "packager", "old", date=when - DAY)
        build("both", "packager", "new", ["--previous", os.path.join(made_in, "older")])
        build("other", "other", "old", date=when - DAY)
        for name in ("tampered", *OWN_KEY):
            shutil.copytree(os.path.join(out, "older"), os.path.join(out, name))
        tampered(os.path.join(out, "tampered"))
        resigned(os.path.join(out, "expired"), "expired", "20200601T000000", env)
        resigned(os.path.join(out, "sha1"), "sha1",
                 time.strftime("%Y%m%dT%H%M%S", time.gmtime(when)), env)
        if rpms:
            dnf_refused(out, env)
    return out


def dnf_refused(out, env):
    """The older's copies that dnf must refuse, beside it in OUT."""
    for name in ("dnf-tampered", "dnf-unsigned"):
        shutil.copytree(os.path.join(out, "older"), os.path.join(out, name))
    for folder in glob.glob(os.path.join(out, "dnf-tampered", "rpm", "*", "repodata")):
        path = os.path.join(folder, "repomd.xml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("<revision>", "<revision>1"))
    for folder in glob.glob(os.path.join(out, "dnf-unsigned", "rpm", "*")):
        if not os.path.isdir(folder):
            continue
        for rpm in glob.glob(os.path.join(folder, "*.rpm")):
            subprocess.run(["rpmsign", "--delsign", rpm], check=True,
                           capture_output=True)
        shutil.rmtree(os.path.join(folder, "repodata"))
        subprocess.run(["createrepo_c", "--quiet", "--no-database", folder],
                       check=True, capture_output=True)
        subprocess.run(["gpg", "--batch", "--local-user", "<packager@example.invalid>",
                        "--armor", "--detach-sign",
                        os.path.join(folder, "repodata", "repomd.xml")],
                       check=True, capture_output=True, env=env)


# What dnf needs in the guest's rpm database, where dpkg installed the
# shell: a package that says it provides /bin/sh, as a RHEL system's has.
SHELL_PACKAGE = """Name: debian-shell
Version: 1
Release: 1
Summary: /bin/sh, as dpkg installed it
License: none
BuildArch: noarch
Provides: /bin/sh
%description
The shell dpkg installed, for rpm's dependencies.
%files
"""


def shell_rpm(out):
    top = out + ".d"
    os.makedirs(top)
    recipe = os.path.join(top, "shell.rpmbuild")
    with open(recipe, "w") as f:
        f.write(SHELL_PACKAGE)
    subprocess.run(["rpmbuild", "--quiet", "-bb", "--define", f"_topdir {top}",
                    recipe], check=True, capture_output=True)
    shutil.copy(os.path.join(top, "RPMS", "noarch", "debian-shell-1-1.noarch.rpm"), out)
    return out


def cloud_seed(repos, out):
    """A NoCloud seed: the shipped user-data given the older repository, at
    its path in the guest's share, and its key. The guests' minimal images
    have no locales, where cloud-init would make en_US.UTF-8."""
    with open(os.path.join(repos, "older", "apt", "idlespin.gpg"), "rb") as f:
        key = base64.b64encode(f.read()).decode()
    with open(USER_DATA) as f:
        text = f.read().replace("URL", "file://" + mnt(repos) + "/older")
    folder = out + ".d"
    os.makedirs(folder)
    with open(os.path.join(folder, "user-data"), "w") as f:
        f.write(text.replace("KEY", key) + "locale: C.UTF-8\n")
    with open(os.path.join(folder, "meta-data"), "w") as f:
        f.write("instance-id: idlespin-guest\nlocal-hostname: guest\n")
    subprocess.run(["mkfs.vfat", "-n", "CIDATA", "-C", out, "1024"], check=True,
                   capture_output=True)
    subprocess.run(["mcopy", "-i", out, os.path.join(folder, "user-data"),
                    os.path.join(folder, "meta-data"), "::"], check=True)
    return out


def make_slow(build, source, cmake_args, made, needed):
    """The extensions, the container archives, the apt repositories and
    cloud-init's seed, made while the images are."""
    tmp = made["tmp"]
    if needed & {"apt", "ansible", "cloud", "dnf"}:
        made["apt"] = apt_repositories(made, os.path.join(tmp, "apt-repos"),
                                       rpms="dnf" in needed)
        # The publisher's, as the README's lines check it.
        made["key"] = key_names(os.path.join(made["apt"], "older", "apt", "idlespin.gpg"))
    if "dnf" in needed:
        made["shell"] = shell_rpm(os.path.join(tmp, "debian-shell.rpm"))
    if "cloud" in needed:
        made["seed"] = cloud_seed(made["apt"], os.path.join(tmp, "seed.img"))
    if "sysext" in needed:
        for d in ("old", "new"):
            made[d]["raw"] = system_extension(made[d]["deb"],
                                              os.path.dirname(made[d]["deb"]))
    made["archives"] = []
    if "containers" in needed:
        made["archives"] += container_archives(
            build, source, cmake_args, os.path.join(tmp, "oci"))
        made["archives"] += container_archives(
            os.path.join(tmp, "new", "build"), source, cmake_args,
            os.path.join(tmp, "oci-new"), made["newer"])
