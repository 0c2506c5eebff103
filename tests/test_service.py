"""The packages' systemd units on real systemds: Debian 11 (systemd 247),
Debian 12 (252) with cgroup v2 and again booted with v1, and Debian 13
(257) on amd64; Debian 11 on arm64. Each guest installs the .deb, starts
and upgrades it while it runs, enables, removes, purges and installs it
again, then starts one idlespin per CPU as the README says, and busy work
placed as services and login sessions are placed must keep its CPU. The
amd64 Debian 12 guest and the arm64 one then run the .rpm's life cycle
under Debian's rpm. In a Debian 12 guest under systemd, and in the OpenRC
one in unified mode, vCPUs are added and CPUs switched off and on: the
instances follow them while the service runs, and nothing starts while
it does not. The system extension is merged and run by its README's lines
in Debian 12 and 13 guests, over three boots; so is the container image,
by podman and docker on Debian 12 and by podman and its quadlets on 13.

usage: test_service.py [--arch arm64] [--only NAME,...] BUILD-DIR SOURCE-DIR
                       [CMAKE-ARG...]
The CMake arguments configure the build of the newer version to upgrade
to. The images are kept in /var/cache/idlespin-guest, or $IDLESPIN_GUEST_CACHE
(or, where that cannot be written, in BUILD-DIR/guest), one folder per release and machine.
Exit 77 where qemu cannot run at all or the Debian mirror cannot be read.
"""
import collections
import concurrent.futures
import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT = os.path.join(HERE, "guest", "boot.py")
SCHED_IDLE = 5
PLACEMENTS = [[where, autogroup, cpu_on] for where in ("system", "user")
              for autogroup in (False, True) for cpu_on in (False, True)]
# Under OpenRC: the work as a service or a login session, autogroups off
# and on; the shipped script, and the README's lines for hosts with
# neither systemd nor OpenRC, which need cgroup v2.
RC_PLACEMENTS = [["shipped", where, autogroup] for where in ("service", "session")
                 for autogroup in (False, True)]
RC_BY_HAND = [["by hand", where, True] for where in ("service", "session")]
# name: release, cgroup version (OpenRC: 1 hybrid, 2 unified), placements
# measured, runs the .rpm, init, vCPUs it may add, and how idlespin comes:
# the .deb, or the system extension.
Guest = collections.namedtuple(
    "Guest", "release cgroup placements rpm init hotplug form",
    defaults=(0, "deb"))
GUESTS = {
    "amd64": {"bullseye": Guest("bullseye", 2, PLACEMENTS, False, "systemd"),
              "bookworm": Guest("bookworm", 2, PLACEMENTS, True, "systemd"),
              "bookworm-v1": Guest("bookworm", 1, PLACEMENTS, False, "systemd"),
              "trixie": Guest("trixie", 2, PLACEMENTS, False, "systemd"),
              # CPUs added and switched: only the shipped units, beside a
              # busy service, on every CPU there is by then.
              "bookworm-hotplug": Guest("bookworm", 2, [["system", False, True]],
                                        False, "systemd", 2),
              "bookworm-openrc": Guest("bookworm", 1, RC_PLACEMENTS, False, "openrc"),
              # Its CPUs come and go too, before the placements.
              "bookworm-openrc-unified": Guest("bookworm", 2,
                                               RC_PLACEMENTS + RC_BY_HAND, False,
                                               "openrc", 2),
              # The system extension, by its README's lines, three boots.
              "bookworm-sysext": Guest("bookworm", 2, [["system", False, True]],
                                       False, "systemd", 0, "sysext"),
              "trixie-sysext": Guest("trixie", 2, [["system", False, True]],
                                     False, "systemd", 0, "sysext"),
              # The container image, by its README's lines, three boots.
              "bookworm-containers": Guest("bookworm", 2, [["system", False, True]],
                                           False, "systemd", 0, "containers"),
              "trixie-containers": Guest("trixie", 2, [["system", False, True]],
                                         False, "systemd", 0, "containers")},
    # Emulated arm64 is slower: one placement, a busy service beside them.
    "arm64": {"bullseye-arm64": Guest("bullseye", 2, [["system", False, True]],
                                      True, "systemd")},
}
# What the spinners may run while busy work wants every CPU: the bound on
# behaviour. Their own CPU time, from the guest's accounting, which the
# host's load does not move: the work's time and theirs are both charged
# for whatever the host takes while they run. A unit that does not yield
# runs about half.
MOST_SPUN = 0.05
# What the work may lose beside them, each window paired with one next to
# it with the spinners stopped: loose, since the host takes time from the
# emulated CPUs unevenly; a unit that does not yield takes about half.
MOST_TAKEN = 0.25
# Units that do not yield, which the measurement must catch: a service as
# users would write it, and the shipped one moved out of its idle slice,
# beside work in another top-level slice.
CONTROLS = [["plain service", "system", False, True],
            ["instance only", "user", False, False]]
# Under OpenRC: the shipped script without its line that moves each
# instance into the idle group.
RC_CONTROLS = [["not moved", "service", True]]
README = os.path.join(HERE, "..", "openrc", "README.md")
SYSEXT_README = os.path.join(HERE, "..", "sysext", "README.md")
OCI_README = os.path.join(HERE, "..", "oci", "README.md")
# Each container row runs podman by hand, then what brings the containers
# back at boot: docker's restart policy (Debian 12's docker), or podman's
# quadlets (podman 5, Debian 13).
ENGINES = {"bookworm": ["podman", "docker"], "trixie": ["podman", "quadlet"]}
QUADLETS = "idlespin-container@*.service"
BY_HAND_FILES = ("by-hand.sh", "by-hand-stop.sh")
# What systemd before 252 says about the units, and why it is harmless:
# settings it does not know, each backed by others. 252 on say nothing.
HARMLESS_BEFORE_252 = [
    # No IPC namespace of its own: the instance runs as a dynamic user of
    # its own, and RemoveIPC= drops whatever it made.
    r"Unknown key name 'PrivateIPC' in section 'Service', ignoring\.",
    # 247 still denies every address family (socket() fails with
    # EAFNOSUPPORT under this line alone), and PrivateNetwork= is on.
    r"Failed to parse address family, ignoring: none",
    # The CPUWeight=1 before it stays in force.
    r"Invalid weight, ignoring: idle",
]


def image_root(build):
    # IDLESPIN_GUEST_CACHE: a cache of one's own, for a recipe being changed.
    cache = os.environ.get("IDLESPIN_GUEST_CACHE", "/var/cache/idlespin-guest")
    try:
        os.makedirs(cache, exist_ok=True)
        if os.access(cache, os.W_OK):
            return cache
    except OSError:
        pass
    return os.path.join(build, "guest")


def newer_version(version):
    *rest, last = version.split(".")
    return ".".join(rest + [str(int(last) + 1)])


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


def project_version(build):
    with open(os.path.join(build, "CPackConfig.cmake")) as f:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"', f.read())[1]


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


def by_hand_lines(readme=README):
    """The README's lines for hosts with neither systemd nor OpenRC: those
    that start the spinners, and those that stop them."""
    return readme_blocks(readme, "Neither systemd nor OpenRC")[:2]


def sysext_lines(readme=SYSEXT_README):
    """The extension's README lines: to install it, to let enable hold
    across a reboot, to upgrade and to remove it."""
    install, boot = readme_blocks(readme, "Installing")[:2]
    return {"install": install, "boot": boot,
            "upgrade": readme_blocks(readme, "Upgrading")[0],
            "remove": "".join(readme_blocks(readme, "Removing")[:2])}


def oci_lines(readme=OCI_README):
    """The container README's lines, by what they do."""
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


def container_archives(build, source, cmake_args, out, version=None):
    """The OCI and docker archives as the release makes them, from this
    build and an arm64 build of the same source (as VERSION) beside it."""
    arm64 = os.path.join(build, "oci-arm64")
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
    return subprocess.run([os.path.join(HERE, "..", "sysext", "build"), out, deb],
                          check=True, capture_output=True,
                          text=True).stdout.strip()


def kit(form):
    """What a guest's image holds beside its init: the container engines
    for the container rows."""
    return "containers" if form == "containers" else ""


def image_dir(root, release, arch, init, kit=""):
    return os.path.join(root, f"{release}-{arch}" +
                        ("" if init == "systemd" else f"-{init}") +
                        (f"-{kit}" if kit else ""))


class Lanes:
    """So many guests at once; a lane that comes free goes to the first in
    the order of those ready to boot."""

    def __init__(self, n):
        self.free, self.ready = n, []
        self.cond = threading.Condition()

    @contextlib.contextmanager
    def one(self, rank):
        with self.cond:
            self.ready.append(rank)
            self.cond.wait_for(lambda: self.free and min(self.ready) == rank)
            self.ready.remove(rank)
            self.free -= 1
            self.cond.notify_all()
        try:
            yield
        finally:
            with self.cond:
                self.free += 1
                self.cond.notify_all()


def guest_runs(arch, build, source, cmake_args):
    """Every guest's result, by name. The images are built in parallel
    (mostly waiting on the mirror and dpkg); each guest boots as soon as its
    image is there, as many at once as the CPUs allow."""
    root = image_root(build)
    keep = os.path.join(build, "guest")
    os.makedirs(keep, exist_ok=True)
    t0 = time.monotonic()
    guests = GUESTS[arch]
    # Lanes of two host CPUs, each running one guest of two vCPUs: a
    # guest boots on one CPU, so more small guests at once beat fewer big
    # ones, and each measures beside what it would have on a 2-CPU host.
    cpus = len(os.sched_getaffinity(0))
    vcpus = min(2, cpus)
    lanes = Lanes(cpus // vcpus)
    images_needed = sorted({(g.release, g.init, kit(g.form))
                            for g in guests.values()})

    def build_image(release, init, kit):
        t = time.monotonic()
        rc = subprocess.run([os.path.join(HERE, "guest", "build-image"),
                             release, image_dir(root, release, arch, init, kit),
                             arch, init, kit]).returncode
        print(f"image {release} {arch} {init} {kit}: "
              f"{time.monotonic() - t:.0f} s", file=sys.stderr)
        return rc

    def boot(name, image, old, new, tmp):
        release, cgroup, placements, rpm, init, hotplug, form = guests[name]
        boots = 1
        if form != "deb":
            made_forms.result()
        if form == "sysext":
            # Three boots: enabled, then disabled, across a reboot each.
            plan = {"sysext": sysext_lines(),
                    "image": "/mnt/" + os.path.basename(old["raw"]),
                    "newer_image": "/mnt/" + os.path.basename(new["raw"]),
                    "runs": placements, "windows": 3, "seconds": 1}
            files = [old["raw"], new["raw"]]
            boots = 3
        elif form == "containers":
            # Three boots: back at boot, then stopped or removed.
            plan = {"containers": {"engines": ENGINES[release],
                                   "lines": oci_lines(),
                                   "image": f"idlespin:{project_version(build)}",
                                   "version": project_version(build),
                                   "newer": newer_version(project_version(build)),
                                   "units": QUADLETS},
                    "runs": placements, "windows": 3, "seconds": 1}
            files = list(archives)
            boots = 3
        elif init == "openrc":
            # Two boots: the second shows it started by its runlevel.
            plan = {"init": init, "deb": "/mnt/idlespin.deb",
                    "runs": placements + RC_CONTROLS, "windows": 3, "seconds": 1}
            files = [os.path.join(tmp, f) for f in BY_HAND_FILES]
            boots = 2
        elif hotplug:
            # Two boots: the second brings its CPUs up with the target enabled.
            plan = {"deb": "/mnt/idlespin.deb", "runs": placements,
                    "windows": 3, "seconds": 1}
            files = []
            boots = 2
        else:
            plan = {"deb": "/mnt/idlespin.deb",
                    "newer": {k: "/mnt/" + os.path.basename(v)
                              for k, v in new.items()},
                    "checks": True,
                    "runs": [["shipped", *p] for p in placements] + CONTROLS,
                    "windows": 3, "seconds": 1}
            files = [new["deb"]]
        if hotplug:
            plan["hotplug"] = hotplug
        if rpm:
            plan["rpm"] = "/mnt/" + os.path.basename(old["rpm"])
            files += [old["rpm"], new["rpm"]]
        rc = image.result()
        if rc:
            return {"skip" if rc == 77 else "error":
                    f"the {release} {arch} image could not be built ({rc})"}
        out = os.path.join(keep, f"{name}.json")
        if os.path.exists(out):
            os.remove(out)
        with lanes.one(order.index(name)):
            t = time.monotonic()
            rc = subprocess.run(
                [sys.executable, "-B", BOOT, "--release", release, "--arch", arch,
                 "--init", init, f"--kit={kit(form)}", "--cgroup", str(cgroup),
                 f"--boots={boots}", f"--cpus={vcpus}",
                 f"--hotplug={hotplug}",
                 # OpenRC's after the reboot, so that its placements run
                 # before, with a host thread per vCPU.
                 f"--hotplug-boot={2 if init == 'openrc' else 1}",
                 *[f"--file={f}" for f in files],
                 image_dir(root, release, arch, init, kit(form)),
                 old["deb"], json.dumps(plan), out]).returncode
            print(f"guest {name}: {time.monotonic() - t:.0f} s", file=sys.stderr)
        if rc == 77:
            return {"skip": f"{name}: qemu cannot run here"}
        got = {}
        if os.path.exists(out):
            with open(out) as f:
                got = json.load(f)
        if "error" in got:
            return {"error": "failed inside the guest:\n" + got["error"]}
        if rc:
            return {"error": f"the guest did not finish (boot.py exit {rc}; "
                             "its console and log are above)"}
        return got

    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(len(images_needed) +
                                                  len(guests) + 1) as pool:
        images = {k: pool.submit(build_image, *k) for k in images_needed}
        for f, text in zip(BY_HAND_FILES, by_hand_lines()):
            with open(os.path.join(tmp, f), "w") as out:
                out.write(text)
        os.makedirs(os.path.join(tmp, "old"))
        os.makedirs(os.path.join(tmp, "new"))
        old = packages(build, os.path.join(tmp, "old"))
        # The same source as a newer version, to upgrade to.
        new = packages(build, os.path.join(tmp, "new"),
                       newer_version(project_version(build)), source, cmake_args)

        def forms():
            """The system extensions and the container archives, made while
            the first guests boot."""
            if any(g.form == "sysext" for g in guests.values()):
                for made in (old, new):
                    made["raw"] = system_extension(
                        made["deb"], os.path.dirname(made["deb"]))
            if any(g.form == "containers" for g in guests.values()):
                archives.extend(container_archives(
                    build, source, cmake_args, os.path.join(tmp, "oci")))
                archives.extend(container_archives(
                    os.path.join(tmp, "new", "build"), source, cmake_args,
                    os.path.join(tmp, "oci-new"),
                    newer_version(project_version(build))))
        archives = []
        made_forms = pool.submit(forms)
        # The longest first, so that no lane is left with one at the end:
        # OpenRC's (slow boots), the containers' and the extension's (three
        # boots each), then by placements.
        order = sorted(guests, reverse=True, key=lambda n: (
            guests[n].init == "openrc", guests[n].form == "containers",
            guests[n].form == "sysext", len(guests[n].placements)))
        runs = {name: pool.submit(boot, name,
                                  images[guests[name].release,
                                         guests[name].init,
                                         kit(guests[name].form)],
                                  old, new, tmp)
                for name in order}
        got = {name: run.result() for name, run in runs.items()}
    print(f"guests: {time.monotonic() - t0:.0f} s in all", file=sys.stderr)
    skipped = [r["skip"] for r in got.values() if "skip" in r]
    failed = [f"{name}: {r['error']}" for name, r in got.items() if "error" in r]
    if failed:
        sys.exit("\n".join(failed))
    if skipped:
        print("SKIP: " + "; ".join(skipped), file=sys.stderr)
        sys.exit(77)
    return got


def pct(x):
    return f"{100 * x:.1f}%"


def where(s):
    if s["cpu_on"] is None:
        return (f"work as an OpenRC {s['work']}, autogroup "
                f"{'on' if s['autogroup'] else 'off'}")
    return (f"work in {s['work']}.slice, autogroup "
            f"{'on' if s['autogroup'] else 'off'}, cpu controller "
            f"{'on' if s['cpu_on'] else 'off'}")


def report(name, r):
    """What each guest found, for the reader of the test's log."""
    c = r.get("checks", {})
    if "openrc" in r:
        return report_openrc(name, r)
    if "hotplug" in r:
        return report_hotplug(name, r)
    if "sysext" in r:
        return report_sysext(name, r)
    if "containers" in r:
        return report_containers(name, r)
    lines = [f"{name}: {r['systemd']}, kernel {r['kernel']}, cgroup "
             f"v{r['cgroup']}, {r['nproc']} CPUs; dpkg -i: exit {r['dpkg']['rc']}"]
    if c:
        i = c["instances"]
        lines.append(
            f"  instances: {len(i)}, at SCHED_IDLE: "
            f"{sum(x.get('policy') == SCHED_IDLE for x in i)}; "
            f"CPUWeight as systemd holds it: slice "
            f"{c['slice']['props'].get('CPUWeight')} {c['slice']['cpu']}, "
            f"instance {i[0]['props'].get('CPUWeight') if i else None} "
            f"{i[0].get('cpu') if i else None}")
        sec = c["security"]
        lines.append(f"  systemd-analyze security: {sec['online']} running, "
                     f"{sec['offline']} offline; address families allowed: "
                     f"{c['address_families']['allowed']}")
        lines += [f"  journal: {w}" for w in c["warnings"]]
    for kind in ("deb", "rpm"):
        cy = r.get(f"{kind}_cycle")
        if cy:
            def idle(got):
                ok = sum(i.get("exe") == "/usr/bin/idlespin" and
                         i.get("policy") == SCHED_IDLE for i in got)
                return f"{ok}/{len(got)}"
            lines.append(
                f"  .{kind} {cy.get('rpm', '')}: fresh install started "
                f"{len(cy['fresh']['active'])}; upgraded while running: "
                f"{idle(cy['after_upgrade'])} new and idle; removed: "
                f"{len(cy['removed']['spinning'])} left running; after "
                f"{'purge' if kind == 'deb' else 'erase'}: "
                f"{len(cy['left']['added'])} added, {len(cy['left']['removed'])} "
                f"removed, links {cy['wanted_after']}" +
                (f"; reinstalled: {idle(cy['reinstalled'])}"
                 if "reinstalled" in cy else ""))
            for k in ("added", "removed"):
                lines += [f"    {k}: {p}" for p in cy["left"][k]]
    return "\n".join(lines + spent_and_shares(r))


def spent_and_shares(r):
    lines = []
    sp = r.get("spent")
    if sp:
        lines.append("  where the time went: " + "; ".join(
            f"{k} {t:.0f} s" for k, (n, t) in sp["phases"].items()))
        top = sorted(sp["commands"].items(), key=lambda kv: -kv[1][1])[:8]
        lines.append("    commands: " + "; ".join(
            f"{k} {n}x {t:.0f} s" for k, (n, t) in top))
    for s in r.get("shares", []):
        lines.append(f"  {s['design']}, {where(s)}: the spinners ran "
                     f"{pct(s['spinners'])}; the work lost {pct(s['taken'])} "
                     f"({pct(s['alone'])} alone, {pct(s['running'])} beside)")
        if "work_per_cpu" in s:
            lines.append("    the work's tasks (CPUs, share of one): " +
                         ", ".join(f"{c} {x:.2f}" for c, x in s["work_per_cpu"]))
    return lines


def report_openrc(name, r):
    c = r.get("checks", {})
    i = c.get("instances", [])
    lines = [f"{name}: {r['openrc']}, kernel {r['kernel']}, "
             f"{'unified' if r['cgroup'] == 2 else 'hybrid'} cgroups, "
             f"{r['nproc']} CPUs",
             f"  instances: {len(i)}, at SCHED_IDLE: "
             f"{sum(x['policy'] == SCHED_IDLE for x in i)}; group "
             f"{i[0]['cpu_cgroup'] if i else None} {i[0]['cpu'] if i else None}"]
    if "after_reboot" in r:
        a = r["after_reboot"]["instances"]
        lines.append(f"  after a reboot: {len(a)} instances, at SCHED_IDLE: "
                     f"{sum(x['policy'] == SCHED_IDLE for x in a)}; removed: "
                     f"{r.get('removed')}")
    return "\n".join(lines + hotplug_lines(r) + spent_and_shares(r))


def report_hotplug(name, r):
    lines = [f"{name}: {r['systemd']}, kernel {r['kernel']}"] + hotplug_lines(r)
    a = r.get("after_reboot")
    if a:
        lines.append(f"  enabled, after a reboot: generated {a['generated']}, "
                     f"{a['idle']} of {a['nproc']} idle ({a['other']} other)")
    return "\n".join(lines + spent_and_shares(r))


def report_sysext(name, r):
    x = r.get("sysext", {})

    def idle(key):
        got = x.get(key)
        return "-" if got is None else f"{got['idle']}/{got['nproc']} idle"
    lines = [f"{name}: {r['systemd']}, kernel {r['kernel']}, the system "
             f"extension, {r.get('boot')} boots",
             f"  started: {idle('started')}; upgraded while running: "
             f"{sum(x.get('new_program', []))}/{len(x.get('after_upgrade', []))} "
             f"on the new program; enabled, after a reboot: {idle('after_enable')}; "
             f"stopped: {len(x.get('stopped', {}).get('spinning', []))} left; "
             f"disabled, after a reboot: "
             f"{len(x.get('after_disable', {}).get('spinning', []))} running; "
             f"removed: left {x.get('left')}"]
    return "\n".join(lines + spent_and_shares(r))


def report_containers(name, r):
    x = r.get("containers", {})

    def idle(key):
        got = x.get(key)
        return "-" if got is None else f"{got['idle']}/{got['nproc']} idle"
    later = "docker" if "docker" in x else "quadlet"
    lines = [f"{name}: {r['systemd']}, kernel {r['kernel']}, "
             f"{', '.join(x.get('versions', {}).values())}, {r.get('boot')} boots",
             f"  podman: {idle('podman')}; {later}: {idle(later)}"
             + (f" (started beside busy work in {x['quadlet_start_seconds']} s)"
                if "quadlet_start_seconds" in x else "")
             + f"; after a reboot: {idle('after_reboot')}; stopped: "
             f"{len(x.get('stopped', []))} left; after the next reboot: "
             f"{len(x.get('after_stop_reboot', []))} running; removed: "
             f"left {x.get('left')}",
             f"  upgraded: podman {idle('podman_upgraded')}, {later} "
             f"{idle(later + '_upgraded')}; images then: "
             f"{x.get('podman_images')}, {x.get(later + '_images')}"]
    return "\n".join(lines + spent_and_shares(r))


def hotplug_lines(r):
    h = r.get("hotplug")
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


def version(r):
    return int(re.match(r"systemd (\d+)", r["systemd"])[1])


def pids(instances):
    return {i["pid"] for i in instances}


def on(init, hotplug=False, form="deb"):
    """The guests that run INIT, with what each found; with HOTPLUG, those
    whose CPUs come and go; by FORM, those that get idlespin so. The OpenRC
    guests run all their checks beside."""
    return [(name, R[name]) for name, g in GUESTS[ARCH].items()
            if g.init == init and g.form == form and
            (bool(g.hotplug) == hotplug or init == "openrc" and not hotplug)]


def measured_cpus(r):
    """The CPUs the placements ran on: those at boot, and under systemd any
    added before them (OpenRC's come after the reboot)."""
    if "openrc" in r:
        return r["nproc"]
    return r["nproc"] + len(r.get("hotplug", {}).get("added", []))


def assert_yields(case, s, instances):
    """A placement within the bounds: every instance ran, the work ran
    alone, and beside it the spinners took next to nothing."""
    case.assertEqual(s["instances"], instances)
    case.assertGreater(s["alone"], 0.8,
                       f"the work did not run: {s.get('work_per_cpu')}")
    case.assertLess(s["spinners"], MOST_SPUN)
    case.assertLess(s["taken"], MOST_TAKEN)


class LifeCycle(unittest.TestCase):
    """Each package as users meet it: installed, upgraded while running,
    removed, purged, installed again."""

    def cycles(self):
        return [(name, kind, r, r[f"{kind}_cycle"]) for name, r in R.items()
                for kind in ("deb", "rpm") if f"{kind}_cycle" in r]

    def assert_spinning(self, r, got):
        """One instance per CPU, each in the installed program at SCHED_IDLE."""
        self.assertEqual(len(got), r["nproc"], got)
        for i in got:
            self.assertNotIn("dead", i, i.get("dead"))
            # A replaced program shows as "/usr/bin/idlespin (deleted)".
            self.assertEqual((i["exe"], i["policy"]),
                             ("/usr/bin/idlespin", SCHED_IDLE), i)

    def test_install_starts_and_enables_nothing(self):
        for name, kind, r, c in self.cycles():
            with self.subTest(guest=name, package=kind):
                for when in ("fresh", "fresh_again"):
                    if when in c:
                        self.assertEqual(c[when], {"active": [], "wanted": [],
                                                   "spinning": [],
                                                   "enabled": "disabled"}, when)

    def test_upgrade_restarts_what_runs(self):
        for name, kind, r, c in self.cycles():
            with self.subTest(guest=name, package=kind):
                self.assert_spinning(r, c["before_upgrade"])
                self.assert_spinning(r, c["after_upgrade"])
                self.assertFalse(pids(c["before_upgrade"]) & pids(c["after_upgrade"]))

    def test_remove_stops_everything(self):
        for name, kind, r, c in self.cycles():
            with self.subTest(guest=name, package=kind):
                self.assertEqual(c["enabled"],
                                 ["/etc/systemd/system/multi-user.target.wants/"
                                  "idlespin.target"])
                self.assertEqual(c["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})

    def test_nothing_is_left(self):
        # dpkg -P for the .deb; rpm -e forgets the enablement itself.
        for name, kind, r, c in self.cycles():
            with self.subTest(guest=name, package=kind):
                self.assertEqual(c["left"], {"added": [], "removed": []})
                self.assertEqual(c["wanted_after"], [])

    def test_reinstall_starts_again(self):
        for name, kind, r, c in self.cycles():
            with self.subTest(guest=name, package=kind):
                if kind == "deb":
                    self.assert_spinning(r, c["reinstalled"])

    def test_every_guest_ran_the_cycles(self):
        for name, r in on("systemd"):
            self.assertIn("deb_cycle", r, name)
        self.assertEqual(sorted(n for n, r in R.items() if "rpm_cycle" in r),
                         sorted(n for n, g in GUESTS[ARCH].items() if g.rpm))


class Service(unittest.TestCase):
    def each(self):
        """Every guest, with its checks."""
        return [(name, r, r["checks"]) for name, r in on("systemd")]

    def test_units_verify_in_place(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(sorted(os.path.basename(u) for u in c["unit_files"]),
                                 ["idlespin-cpus.service", "idlespin.slice",
                                  "idlespin.target", "idlespin@.service"])
                self.assertEqual(c["verify"]["rc"], 0, c["verify"]["output"])

    def test_nothing_starts_on_install(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(c["active_on_install"], [])
                self.assertEqual(c["enabled_on_install"], "disabled")

    def test_one_idle_instance_per_cpu(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                got = c["instances"]
                self.assertEqual([i["unit"] for i in got],
                                 [f"idlespin@{n}.service" for n in range(c["nproc"])])
                self.assertEqual(c["nproc"], r["nproc"])
                for i in got:
                    with self.subTest(unit=i["unit"]):
                        self.assertNotIn("dead", i, i.get("dead"))
                        self.assertEqual((i["comm"], i["threads"]), ("idlespin", 1))
                        self.assertEqual(i["policy"], SCHED_IDLE)
                        self.assertEqual(i["nice"], int(i["unit_nice"]))
                        self.assertEqual(i["unit_affinity"], "")
                        self.assertEqual(i["cpus"], f"0-{c['nproc'] - 1}")
                        self.assertEqual(i["cgroup"], f"/idlespin.slice/{i['unit']}")
                        self.assertEqual(i["props"]["NRestarts"], "0")

    def test_cpu_weight_is_the_lowest_each_systemd_knows(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                # "idle" from 252 on; before, the CPUWeight=1 ahead of it.
                weight = "idle" if version(r) >= 252 else "1"
                groups = [("slice", c["slice"]["props"], c["slice"]["cpu"])] + [
                    (i["unit"], i["props"], i["cpu"]) for i in c["instances"]
                if "dead" not in i]
                for unit, props, cpu in groups:
                    with self.subTest(unit=unit):
                        self.assertEqual(props["CPUWeight"], weight)
                        if r["cgroup"] == 1:
                            # cpu.shares: idle is the kernel's least, 2; weight 1
                            # is 1024 / 100.
                            self.assertEqual(cpu, {"cpu.shares":
                                                   2 if weight == "idle" else 10})
                        elif weight == "idle":
                            self.assertEqual(cpu.get("cpu.idle"), 1, cpu)
                        else:
                            self.assertEqual(cpu["cpu.weight"], 1, cpu)
                            self.assertIn(cpu.get("cpu.idle"), (None, 0))

    def test_sandbox_exposure(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                sec = c["security"]
                self.assertIsNotNone(sec["online"], sec["online_output"])
                self.assertLessEqual(sec["online"], 0.5)
                if sec["offline"] is not None:
                    self.assertLessEqual(sec["offline"], 0.5)
                # Every systemd denies every address family under the unit's
                # lines, including one that cannot parse them.
                af = c["address_families"]
                self.assertEqual(af["allowed"], [], af)
                self.assertIn("AF_UNIX", af["unrestricted"], af)

    def test_only_harmless_warnings(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                harmless = HARMLESS_BEFORE_252 if version(r) < 252 else []
                for w in c["warnings"]:
                    with self.subTest(warning=w):
                        self.assertTrue(any(re.search(h, w) for h in harmless), w)

    def test_killed_instance_comes_back(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                for sig, k in c["restart"].items():
                    with self.subTest(signal=sig):
                        self.assertIsNotNone(k["new"], k["status"])
                        self.assertFalse(k["old_alive"])
                        self.assertNotEqual(k["new"], k["old"])
                self.assertEqual(c["instances_after_kills"], c["nproc"])

    def test_stop_leaves_nothing(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                s = c["after_stop"]
                self.assertEqual((s["alive"], s["units"], s["cgroups"], s["processes"]),
                                 ([], [], [], []))
                # The slice may stay, empty, until stopped itself.
                self.assertIn(s["slice_tasks"], ("", None))

    def test_work_keeps_its_cpu_wherever_it_runs(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                shipped = [s for s in r["shares"] if s["design"] == "shipped"]
                self.assertEqual([[s["work"], s["autogroup"], s["cpu_on"]]
                                  for s in shipped], GUESTS[ARCH][name].placements)
                for s in shipped:
                    with self.subTest(where(s)):
                        assert_yields(self, s, r["nproc"])

    def test_measurement_sees_a_unit_that_does_not_yield(self):
        for name, r, c in self.each():
            for design, *placed in CONTROLS:
                with self.subTest(guest=name, design=design):
                    s = [s for s in r["shares"] if s["design"] == design and
                         [s["work"], s["autogroup"], s["cpu_on"]] == placed][0]
                    self.assertEqual(s["instances"], r["nproc"])
                    # Over the bound, and by far.
                    self.assertGreater(s["spinners"], 4 * MOST_SPUN)
                    # A plain service weighs as much as the work's: about
                    # half, past the loose bound too. The moved instances
                    # take less where the work's slice has no cpu group of
                    # its own (cgroup v1: 37% quiet, 30% loaded).
                    if design == "plain service":
                        self.assertGreater(s["taken"], MOST_TAKEN)


class Hotplug(unittest.TestCase):
    """vCPUs added (device_add), CPUs switched off and on, with the target
    or the OpenRC service inactive and active, in guests that start with
    nproc CPUs and may add two."""

    def each(self):
        return on("systemd", hotplug=True) + [
            (n, r) for n, r in on("openrc") if GUESTS[ARCH][n].hotplug]

    def running(self, name, e):
        """What runs beside the instances: systemd's follower, or OpenRC's
        supervisors, one per instance."""
        if GUESTS[ARCH][name].init == "systemd":
            return e["follower"]
        return e["supervisors"]

    def assert_one_per_cpu(self, name, e):
        n = e["online"]
        self.assertEqual((e["idle"], e["other"]), (n, 0), e)
        named = ("idlespin@{}.service" if GUESTS[ARCH][name].init == "systemd"
                 else "idlespin.{}")
        self.assertEqual(sorted(e["units"]),
                         sorted(named.format(i) for i in range(n)))

    def test_nothing_starts_while_inactive(self):
        for name, r in self.each():
            for e in r["hotplug"]["inactive"] + [r["hotplug"]["stopped"]]:
                with self.subTest(guest=name, event=e["event"]):
                    self.assertEqual((e["idle"], e["other"], e["units"],
                                      self.running(name, e)),
                                     (0, 0, [], "inactive" if "systemd" in r else 0))
            with self.subTest(guest=name, event="stopped"):
                self.assertEqual(r["hotplug"]["stopped"]["spinning"], [])

    def test_one_idle_instance_per_online_cpu_while_active(self):
        for name, r in self.each():
            h = r["hotplug"]
            n = h["boot_cpus"] + 1
            self.assertEqual(len(h["added"]), 2)
            # As the CPUs went: one more online (added while inactive), the
            # second added, onlined, cpu1 off, on, and a coldplug replayed.
            self.assertEqual([e["online"] for e in h["active"]],
                             [n, n, n + 1, n, n + 1, n + 1])
            for e in h["active"]:
                with self.subTest(guest=name, event=e["event"]):
                    self.assert_one_per_cpu(name, e)
                    self.assertEqual(self.running(name, e),
                                     "active" if "systemd" in r else e["online"])

    def test_work_keeps_its_cpu_beside_every_instance(self):
        for name, r in on("systemd", hotplug=True):
            for s in r["shares"]:
                with self.subTest(guest=name, where=where(s)):
                    assert_yields(self, s, measured_cpus(r))

    def test_enabled_follows_the_cpus_brought_up_after_boot(self):
        # The guest boots on one CPU and brings the others up once systemd
        # runs: the generator saw one, the rest came as they went online.
        for name, r in on("systemd", hotplug=True):
            with self.subTest(guest=name):
                a = r["after_reboot"]
                self.assertEqual(a["generated"], ["idlespin@0.service"])
                self.assert_one_per_cpu(name, {**a, "online": a["nproc"]})


WANTS = "/etc/systemd/system/multi-user.target.wants/"
# The unit the README's lines add so that enable holds across a reboot.
EXTENSION_LINK = WANTS + "idlespin-extension.service"


class ThreeBoots:
    """A form run by its README's lines over three boots, to its removal."""

    def test_every_row_ran_its_three_boots(self):
        self.assertTrue(self.each() or ARCH != "amd64")
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(r["boot"], 3)
                self.assertIn("removed", x)


class SystemExtension(ThreeBoots, unittest.TestCase):
    """The system extension, merged, upgraded, enabled, disabled and
    removed by its README's lines, with a reboot after enable and after
    disable."""

    def each(self):
        return [(name, r, r["sysext"]) for name, r in on("systemd", form="sysext")]

    def assert_spinning(self, r, got):
        self.assertEqual(len(got), r["nproc"], got)
        for i in got:
            self.assertEqual((i.get("exe"), i.get("policy")),
                             ("/usr/bin/idlespin", SCHED_IDLE), i)

    def assert_all_idle(self, got):
        self.assertEqual((got["idle"], got["other"], got["units"]),
                         (got["nproc"], 0, [f"idlespin@{i}.service"
                                            for i in range(got["nproc"])]))

    def test_merged_it_starts_nothing_until_asked(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertIn("idlespin", x["merged"])
                self.assertEqual(x["fresh"], {"active": [], "wanted": [],
                                              "spinning": [],
                                              "enabled": "disabled"})
                self.assertIn("ID=_any", x["release"].splitlines())
                self.assert_all_idle(x["started"])

    def test_work_keeps_its_cpu(self):
        for name, r, x in self.each():
            for s in r["shares"]:
                with self.subTest(guest=name, where=where(s)):
                    assert_yields(self, s, r["nproc"])

    def test_upgrade_restarts_on_the_new_image(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assert_spinning(r, x["before_upgrade"])
                self.assert_spinning(r, x["after_upgrade"])
                self.assertFalse(pids(x["before_upgrade"]) & pids(x["after_upgrade"]))
                self.assertEqual(x["new_program"], [True] * r["nproc"])

    def test_enable_holds_across_a_reboot(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(x["enabled"], [EXTENSION_LINK, WANTS + "idlespin.target"])
                self.assert_all_idle(x["after_enable"])

    def test_stopped_stays_stopped_and_disable_holds(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(x["stopped"], {"spinning": [], "units": []})
                self.assertEqual(x["disabled"], [EXTENSION_LINK])
                self.assertEqual(x["after_disable"], {"spinning": [], "units": [],
                                                      "target": "inactive"})

    def test_removal_leaves_nothing(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})
                self.assertEqual(x["left"], {"added": [], "removed": []})
                self.assertNotIn("idlespin", x["merged_after"])


class Containers(ThreeBoots, unittest.TestCase):
    """The container image, run by its README's lines: podman by hand, then
    docker with its restart policy or podman's quadlets, across two
    reboots; every container in idlespin.slice."""

    def each(self):
        return [(name, r, r["containers"]) for name, r in on("systemd", form="containers")]

    def started(self, x):
        """What each engine's lines started, and what came back at boot."""
        later = "docker" if "docker" in x else "quadlet"
        return {"podman": x["podman"], later: x[later],
                "podman upgraded": x["podman_upgraded"],
                f"{later} upgraded": x[f"{later}_upgraded"],
                "after a reboot": x["after_reboot"]}

    def test_one_idle_container_per_cpu_in_the_slice(self):
        for name, r, x in self.each():
            for how, got in self.started(x).items():
                with self.subTest(guest=name, started=how):
                    self.assertEqual((got["idle"], got["other"]),
                                     (r["nproc"], 0), got["found"])

    def test_locked_down(self):
        for name, r, x in self.each():
            for how, got in self.started(x).items():
                for c in got["found"]:
                    with self.subTest(guest=name, started=how, pid=c["pid"]):
                        self.assertEqual(
                            (c["uid"], c["gid"], c["groups"], c["cap_eff"],
                             c["cap_bnd"], c["no_new_privs"], c["net"]),
                            (["65534"] * 4, ["65534"] * 4, "65534", "0" * 16,
                             "0" * 16, "1", ["lo"]))
                        self.assertIn("ro", c["root"])

    def test_work_keeps_its_cpu(self):
        for name, r, x in self.each():
            measured = [s for s in r["shares"] if not s["design"].startswith("plain")]
            self.assertEqual(len(measured), 2 * len(GUESTS[ARCH][name].placements))
            for s in measured:
                with self.subTest(guest=name, design=s["design"], where=where(s)):
                    assert_yields(self, s, r["nproc"])

    def test_a_plain_run_does_not_yield(self):
        # What users try first, outside the slice: the README's figure.
        for name, r, x in self.each():
            plain = [s for s in r["shares"] if s["design"].startswith("plain")]
            self.assertEqual(len(plain), 2 if "docker" in x else 1)
            for s in plain:
                with self.subTest(guest=name, design=s["design"]):
                    self.assertEqual(s["instances"], r["nproc"])
                    self.assertGreater(s["spinners"], 4 * MOST_SPUN)

    def test_upgrade_makes_them_anew_from_the_newer_image(self):
        # Each container started again (counted idle in the slice above),
        # and the older image gone, which no engine allows while a
        # container uses it.
        for name, r, x in self.each():
            for how in ("podman", "docker" if "docker" in x else "quadlet"):
                with self.subTest(guest=name, upgraded=how):
                    images = x[f"{how}_images"]
                    self.assertEqual(len(images), 1, images)
                    self.assertTrue(images[0].endswith(f"idlespin:{NEWER}"), images)

    def test_stopped_stays_stopped(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(x["stopped"], [])
                self.assertEqual(x["after_stop_reboot"], [])

    def test_removal_leaves_nothing(self):
        for name, r, x in self.each():
            with self.subTest(guest=name):
                self.assertEqual(x["podman_removed"], [])
                self.assertEqual(x["removed"], [])
                self.assertEqual(x["left"], {"added": [], "removed": []})
                self.assertEqual(x["slice"], [])


class OpenRC(unittest.TestCase):
    """The OpenRC script, put in place as its README says, in OpenRC's
    hybrid and unified cgroup modes."""

    def each(self):
        return [(name, r, r["checks"]) for name, r in on("openrc")]

    def assert_spinning(self, r, got):
        """One instance per CPU, each supervised, idle, unprivileged, in the
        idle group."""
        self.assertEqual(len(got), r["nproc"], got)
        for i in got:
            with self.subTest(pid=i["pid"]):
                self.assertEqual(
                    (i["exe"], i["policy"], i["nice"], i["threads"], i["uid"],
                     i["gid"], i["groups"], i["no_new_privs"], i["parent"],
                     i["cpus"], i["cpu_cgroup"]),
                    ("/usr/bin/idlespin", SCHED_IDLE, 19, 1, "65534", "65534",
                     "", "1", "supervise-daemon", f"0-{r['nproc'] - 1}",
                     "/idlespin.idle"))
                self.assertEqual(i["cpu"].get("cpu.idle"), "1", i["cpu"])

    def test_started_one_idle_instance_per_cpu(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(c["on_install"], [])
                self.assertEqual(c["status"], 0)
                self.assertEqual(c["supervisors"], r["nproc"])
                self.assert_spinning(r, c["instances"])

    def test_killed_instance_comes_back(self):
        for name, r, c in self.each():
            for sig, k in c["restart"].items():
                with self.subTest(guest=name, signal=sig):
                    self.assertFalse(k["old_alive"])
                    self.assertEqual((k["count"], len(k["new"]), k["idle"]),
                                     (r["nproc"], 1, True))

    def test_stop_leaves_nothing(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(c["after_stop"], {"spinning": [],
                                                   "supervisors": [],
                                                   "group": False})
                # 3: stopped.
                self.assertEqual(c["status_after_stop"], 3)

    def test_work_keeps_its_cpu(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                measured = [s for s in r["shares"] if s["design"] != "not moved"]
                self.assertEqual([[s["design"], s["work"], s["autogroup"]]
                                  for s in measured], GUESTS[ARCH][name].placements)
                for s in measured:
                    with self.subTest(s["design"] + ", " + where(s)):
                        assert_yields(self, s, measured_cpus(r))

    def test_measurement_sees_a_script_that_does_not_yield(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                s = [s for s in r["shares"] if s["design"] == "not moved"]
                self.assertEqual(len(s), 1)
                self.assertGreater(s[0]["spinners"], 4 * MOST_SPUN)

    def test_runs_after_a_reboot_in_its_runlevel(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(r["after_reboot"]["status"], 0)
                self.assert_spinning(r, r["after_reboot"]["instances"])

    def test_removal_leaves_nothing(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(r["removed"], {
                    "spinning": [], "supervisors": [], "group": False,
                    "added": [], "gone": [], "runlevels": []})


if __name__ == "__main__":
    args = sys.argv[1:]
    ARCH = "amd64"
    if args[:1] == ["--arch"]:
        ARCH, args = args[1], args[2:]
    if args[:1] == ["--only"]:
        # A developer's run of some rows: the checks see only those.
        GUESTS[ARCH] = {n: GUESTS[ARCH][n] for n in args[1].split(",")}
        args = args[2:]
    R = guest_runs(ARCH, args[0], args[1], args[2:])
    # The version the upgrades go to.
    NEWER = newer_version(project_version(args[0]))
    for name, r in R.items():
        print(report(name, r), file=sys.stderr)
    del sys.argv[1:]
    unittest.main(verbosity=2)
