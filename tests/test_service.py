"""idlespin on real inits, in Debian guests under qemu: rows of forms.
A row is a guest booted from one image, a few times; a form is one way of
getting and running idlespin (the .deb and its units, the .rpm, CPUs
that come and go, OpenRC, the system extension, the container image),
with its guest side in guest/NAME.py (the packages': guest/units.py) and
its host side in guest/forms.py. A row runs its forms in order, each
starting in the boot where the one before it ended, having shown that it
left nothing behind. The checks below are tables over what the rows
found: by row, form, design and placement.

usage: test_service.py [--arch arm64] [--only ROW,...] BUILD-DIR SOURCE-DIR
                       [CMAKE-ARG...]
       test_service.py [--arch arm64] [--only ROW,...] --replay DIR
The CMake arguments configure the build of the newer version to upgrade
to. The images are kept in /var/cache/idlespin-guest, or $IDLESPIN_GUEST_CACHE
(or, where that cannot be written, in BUILD-DIR/guest), one folder per
release, machine, init and kit. What each row found is kept in
BUILD-DIR/guest; --replay runs the checks on such a folder again, without
booting. Exit 77 where qemu cannot run at all or the Debian mirror cannot
be read.
"""
import concurrent.futures
import contextlib
import fcntl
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
sys.path.insert(0, os.path.join(HERE, "guest"))
import forms  # noqa: E402
from forms import FORMS, SCHED_IDLE  # noqa: E402

BOOT = os.path.join(HERE, "guest", "boot.py")

# Where busy work runs beside the spinners, under systemd: a system service
# or a login session, autogroups off and on, the cpu controller off and
# on for its slice. Those of one autogroup setting next to each other:
# the spinners keep running across them.
PLACEMENTS = [[where, autogroup, cpu_on] for autogroup in (False, True)
              for where in ("system", "user") for cpu_on in (False, True)]
ONE = [["system", False, True]]
# Under OpenRC: the work as a service or a login session, autogroups off
# and on, in unified (2) and hybrid (1) cgroup mode; the shipped script,
# and the README's lines for hosts with neither systemd nor OpenRC, which
# need cgroup v2.
RC_PLACEMENTS = [["shipped", where, autogroup, cgroup] for cgroup in (2, 1)
                 for autogroup in (False, True)
                 for where in ("service", "session")] + [
    ["by hand", where, True, 2] for where in ("service", "session")]


class Row:
    """A guest: its release, init and cgroup version (OpenRC: 1 hybrid, 2
    unified; a tuple, boot by boot), its forms in order with the
    placements each measures, whether its vCPUs come and go, and the
    seconds it may take in all."""

    def __init__(self, release, forms_, place=None, init="systemd", cgroup=2,
                 hotplug=False, limit=900, threads=1):
        self.release, self.forms, self.init = release, forms_, init
        self.cgroup, self.hotplug, self.limit = cgroup, hotplug, limit
        # vCPUs to a core: the hotplug form then runs IDLESPIN_PER=core too.
        self.threads = threads
        self.place = place or {}
        self.kits = {FORMS[f].kit for f in forms_} - {""}
        self.boots = 1 + sum(forms.boots(f, self) - 1 for f in forms_)

    @property
    def kit(self):
        return "+".join(sorted(self.kits))

    def placements(self, form):
        return self.place.get(form, [])

    def cgroups(self):
        """The cgroup version of each boot."""
        c = self.cgroup if isinstance(self.cgroup, tuple) else (self.cgroup,)
        return list(c) + [c[-1]] * (self.boots - len(c))

    def starts(self):
        """Each form's first boot in the row's count."""
        got, first = {}, 1
        for f in self.forms:
            got[f] = first
            first += forms.boots(f, self) - 1
        return got

    def hotplug_boot(self):
        """The boot in which vCPUs may be added, 0 for none."""
        for f, first in self.starts().items():
            if FORMS[f].hotplug and (f == "hotplug" or self.hotplug):
                return first + FORMS[f].hotplug - 1
        return 0


ROWS = {
    "amd64": {
        # Debian 11, 12 and 13: systemd 247, 252 and 257. Each takes the
        # package from its apt repository too; Debian 12's also runs the
        # .rpm's life cycle and takes it from the dnf repository with
        # Debian's dnf, and 12's and 13's the system extension, 12's
        # on cgroup v1 and 13's the cap and the harvest, and the Ansible
        # role with each one's Ansible, each after the forms before it
        # have left nothing.
        "bullseye": Row("bullseye", ["deb", "apt"], {"deb": PLACEMENTS},
                        limit=600),
        "bookworm": Row("bookworm", ["deb", "apt", "rpm", "dnf", "sysext"],
                        {"deb": PLACEMENTS, "sysext": ONE}, limit=1200),
        "bookworm-v1": Row("bookworm", ["deb", "harvest", "ansible"],
                           {"deb": PLACEMENTS}, cgroup=1, limit=900),
        "trixie": Row("trixie", ["deb", "harvest", "apt", "ansible", "sysext"],
                      {"deb": PLACEMENTS, "sysext": ONE}, limit=1500),
        # CPUs added and switched: only the shipped units, beside a busy
        # service, on every CPU there is by then; its vCPUs two threads of
        # a core, for one instance per core.
        "bookworm-hotplug": Row("bookworm", ["hotplug"], {"hotplug": ONE},
                                limit=800, threads=2),
        # OpenRC unified, then hybrid, then unified again, with CPUs that
        # come and go.
        "bookworm-openrc": Row("bookworm", ["openrc"], {"openrc": RC_PLACEMENTS},
                               init="openrc", cgroup=(2, 1, 2), hotplug=True,
                               limit=1200),
        # cloud-init at first boot, from the shipped user-data.
        "bookworm-cloud": Row("bookworm", ["cloud"], limit=600),
        "trixie-cloud": Row("trixie", ["cloud"], limit=600),
        # The container image, by its README's lines: five boots with
        # docker, six with the quadlets.
        "bookworm-containers": Row("bookworm", ["containers"],
                                   {"containers": ONE}, limit=1200),
        "trixie-containers": Row("trixie", ["containers"], {"containers": ONE},
                                 limit=1200),
    },
    # Emulated arm64 is slower: one placement, a busy service beside them;
    # its own packages from the apt repository and as an .rpm.
    "arm64": {"bullseye-arm64": Row("bullseye", ["deb", "apt", "rpm"],
                                    {"deb": ONE}, limit=1200)},
}


def share_images(rows):
    """The rows of one release and init whose kits start nothing at boot
    share one image with all of those kits: fewer images to make on a new
    machine, and none of them starts more at boot for it."""
    for r in rows.values():
        if r.kits <= forms.QUIET_KITS:
            r.kits = set().union(*(o.kits for o in rows.values()
                                   if (o.release, o.init) == (r.release, r.init)
                                   and o.kits <= forms.QUIET_KITS))


for table in ROWS.values():
    share_images(table)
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
# Three pairs of windows of a second, unless the first is far inside every
# bound (half of each), or, for a control, far past the spinners' (they
# have run 30-57% against the 5%).
MEASURE = {"windows": 3, "seconds": 1,
           "early": {"spun": MOST_SPUN / 2, "taken": MOST_TAKEN / 2,
                     "alone": 0.8, "control": 0.40}}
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


def image_dir(root, release, arch, init, kit=""):
    return os.path.join(root, f"{release}-{arch}" +
                        ("" if init == "systemd" else f"-{init}") +
                        (f"-{kit}" if kit else ""))


class Lanes:
    """So many guests at once on these CPUs, shared with every suite that
    runs on the same ones (the arm64 guests beside the amd64): a lane is a
    lock file, let go by the kernel however its holder ends. A lane that
    comes free goes to the first in this suite's order of those ready.
    One more lane opens on other CPUs once the file LATE names them (a
    list such as 6,7): those the other tests ran on, once they are done."""
    LATE = "IDLESPIN_LATE_LANE"

    def __init__(self, n, cpus):
        self.n, self.ready = n, []
        self.dir = os.path.join(
            tempfile.gettempdir(), f"idlespin-lanes-{os.getuid()}",
            ",".join(map(str, sorted(cpus))))
        os.makedirs(self.dir, exist_ok=True)
        self.cond = threading.Condition()
        self.late = os.environ.get(self.LATE)

    def late_cpus(self):
        try:
            with open(self.late) as f:
                return {int(c) for c in f.read().split(",")}
        except (TypeError, OSError, ValueError):
            return None

    def take(self):
        """A free lane's lock, and the CPUs its guest runs on (None: these)."""
        while True:
            late = self.late_cpus()
            for i in [*range(self.n)] + (["late"] if late else []):
                fd = os.open(os.path.join(self.dir, str(i)),
                             os.O_RDWR | os.O_CREAT, 0o644)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return fd, late if i == "late" else None
                except BlockingIOError:
                    os.close(fd)
            time.sleep(1)

    @contextlib.contextmanager
    def one(self, rank):
        with self.cond:
            self.ready.append(rank)
            self.cond.wait_for(lambda: min(self.ready) == rank)
        try:
            fd, cpus = self.take()
        finally:
            with self.cond:
                self.ready.remove(rank)
                self.cond.notify_all()
        try:
            yield cpus
        finally:
            os.close(fd)


def plan(row, made):
    return {"forms": [{"form": f, "boots": forms.boots(f, row),
                       **FORMS[f].plan(row, made)} for f in row.forms],
            "measure": MEASURE}


def guest_runs(arch, rows, build, source, cmake_args):
    """Every row's result, by name. The images are made first, in parallel
    (mostly waiting on the mirror and dpkg), beside what the forms need
    made; then each row boots, as many at once as the CPUs allow, the
    longest first."""
    root = image_root(build)
    keep = os.path.join(build, "guest")
    os.makedirs(keep, exist_ok=True)
    t0 = time.monotonic()
    # Lanes of two host CPUs, each running one guest of two vCPUs: a
    # guest boots on one CPU, so more small guests at once beat fewer big
    # ones, and each measures beside what it would have on a 2-CPU host.
    # But two guests where there are two CPUs: one keeps 1.5 of them
    # busy; two at once took a quarter less time, and their measurements
    # kept their margins (tests/README.md).
    cpus = len(os.sched_getaffinity(0))
    vcpus = min(2, cpus)
    n = max(cpus // vcpus, min(cpus, 2))
    lanes = Lanes(n, os.sched_getaffinity(0))
    # A row's time limit is for a guest with CPUs of its own; where two
    # share them, each takes up to twice as long.
    crowded = max(1, n * vcpus / cpus)
    images_needed = sorted({(r.release, r.init, r.kit) for r in rows.values()})
    needed = {f for r in rows.values() for f in r.forms}

    def build_image(release, init, kit):
        t = time.monotonic()
        rc = subprocess.run([sys.executable, "-B", BOOT, "--release", release,
                             "--arch", arch, "--init", init, f"--kit={kit}",
                             image_dir(root, release, arch, init, kit)]).returncode
        print(f"image {release} {arch} {init} {kit}: "
              f"{time.monotonic() - t:.0f} s", file=sys.stderr)
        return rc

    def boot(name, row, made):
        out = os.path.join(keep, f"{name}.json")
        if os.path.exists(out):
            os.remove(out)
        # Once each: forms of a row may share a file (the repositories).
        files = list(dict.fromkeys(f for form in row.forms
                                   for f in FORMS[form].files(made)))
        seeds = [s for form in row.forms for s in [FORMS[form].seed(made)] if s]
        hotplug = row.hotplug_boot()
        with lanes.one(order.index(name)) as where:
            t = time.monotonic()
            pinned = ["taskset", "-c", ",".join(map(str, sorted(where)))] if where else []
            rc = subprocess.run(
                [*pinned, sys.executable, "-B", BOOT, "--release", row.release,
                 "--arch", arch, "--init", row.init, f"--kit={row.kit}",
                 "--cgroup", ",".join(map(str, row.cgroups())),
                 f"--boots={row.boots}",
                 f"--cpus={vcpus}", f"--hotplug={2 if hotplug else 0}",
                 *([f"--threads={row.threads}"] if row.threads > 1 else []),
                 f"--hotplug-boot={hotplug or 1}",
                 *[f"--file={f}" for f in files],
                 *[f"--seed={s}" for s in seeds],
                 *["--controller"] * any(FORMS[f].controller for f in row.forms),
                 image_dir(root, row.release, arch, row.init, row.kit),
                 made["old"]["deb"], json.dumps(plan(row, made)), out,
                 str(round(row.limit * crowded))]).returncode
            print(f"guest {name}: {time.monotonic() - t:.0f} s"
                  + (f" (the late lane, CPUs {pinned[2]})" if where else ""),
                  file=sys.stderr)
        if rc == 77:
            return {"skip": f"{name}: qemu cannot run here"}
        got = {}
        if os.path.exists(out):
            with open(out) as f:
                got = json.load(f)
        at = f" (at {got['at']})" if "at" in got else ""
        if "error" in got:
            return {**got, "error": f"failed inside the guest{at}:\n" + got["error"]}
        if rc:
            return {**got, "error": f"the guest did not finish{at} (boot.py "
                                    f"exit {rc}; its console and log are above)"}
        return got

    # The longest first, so that no lane is left with one at the end: by
    # the time a row may take, then its boots. (By boots alone, the
    # Ansible form's row of one boot, 500 s, started last and ran alone.)
    order = sorted(rows, key=lambda n: (-rows[n].limit, -rows[n].boots))
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(len(images_needed) +
                                                  len(rows) + 1) as pool:
        images = {k: pool.submit(build_image, *k) for k in images_needed}
        made = forms.make(build, source, cmake_args, tmp, needed)
        slow = pool.submit(forms.make_slow, build, source, cmake_args, made,
                           needed)
        failed = {k: f.result() for k, f in images.items() if f.result()}
        slow.result()
        print(f"images and forms' files: {time.monotonic() - t0:.0f} s",
              file=sys.stderr)
        if failed:
            skip = all(rc == 77 for rc in failed.values())
            return {"": {"skip" if skip else "error":
                         f"images that could not be made: {failed}"}}
        with open(os.path.join(keep, "meta.json"), "w") as f:
            json.dump({"arch": arch, "version": made["version"],
                       "newer": made["newer"], "rows": sorted(rows)}, f)
        runs = {name: pool.submit(boot, name, rows[name], made) for name in order}
        got = {name: run.result() for name, run in runs.items()}
    print(f"guests: {time.monotonic() - t0:.0f} s in all", file=sys.stderr)
    return got


def settle_results(got):
    skipped = [r["skip"] for r in got.values() if "skip" in r]
    failed = [f"{name}: {r['error']}" for name, r in got.items() if "error" in r]
    if failed:
        sys.exit("\n".join(failed))
    if skipped:
        print("SKIP: " + "; ".join(skipped), file=sys.stderr)
        sys.exit(77)


def pct(x):
    return "-" if x is None else f"{100 * x:.1f}%"


def where(s):
    if s["cpu_on"] is None:
        return (f"work as an OpenRC {s['work']}, autogroup "
                f"{'on' if s['autogroup'] else 'off'}, "
                f"{forms.MODES[s['cgroup']]}")
    return (f"work in {s['work']}.slice, autogroup "
            f"{'on' if s['autogroup'] else 'off'}, cpu controller "
            f"{'on' if s['cpu_on'] else 'off'}")


def report(name, r):
    """What each row found, form by form, for the reader of the test's log."""
    lines = [f"{name}: {r.get('init')}, kernel {r.get('kernel')}, cgroup "
             f"v{r.get('cgroups')}, {r.get('nproc')} CPUs, {r.get('boot')} boots"]
    for form, x in r.get("forms", {}).items():
        lines.append(f" {form}:")
        try:
            lines += FORMS[form].report(r, x)
        except (KeyError, IndexError, TypeError) as e:
            lines.append(f"  (cut short: {e!r} missing)")
        for s in x.get("shares", []):
            lines.append(f"  {s['design']}, {where(s)}: the spinners ran "
                         f"{pct(s['spinners'])}; the work lost {pct(s['taken'])} "
                         f"({pct(s['alone'])} alone, {pct(s['running'])} beside; "
                         f"{s.get('pairs')} pairs)")
            if "work_per_cpu" in s:
                lines.append("    the work's tasks (CPUs, share of one): " +
                             ", ".join(f"{c} {x:.2f}" for c, x in s["work_per_cpu"]))
                lines.append(f"    busiest: {s.get('busiest')}")
    if r.get("boots"):
        lines.append("  each boot, seconds to the test: " +
                     ", ".join(f"{b:.0f}" for b in r["boots"]))
    sp = r.get("spent")
    if sp:
        lines.append("  where the time went: " + "; ".join(
            f"{k} {t:.0f} s" for k, (n, t) in sp["phases"].items()))
        top = sorted(sp["commands"].items(), key=lambda kv: -kv[1][1])[:8]
        lines.append("    commands: " + "; ".join(
            f"{k} {n}x {t:.0f} s" for k, (n, t) in top))
    return "\n".join(lines)


def version(r):
    return int(re.match(r"systemd (\d+)", r["init"])[1])


def pids(instances):
    return {i["pid"] for i in instances}


def each(form, **having):
    """The rows that run FORM, with what each found and what FORM found:
    (name, result, the form's)."""
    return [(name, R[name], R[name]["forms"][form])
            for name, row in ROWS[ARCH].items() if form in row.forms and
            all(getattr(row, k) == v for k, v in having.items())]


def shares(control):
    """Every placement measured, as (row, form, placement), the controls
    or the others."""
    return [(name, form, s) for name, r in R.items()
            for form, x in r["forms"].items() for s in x.get("shares", [])
            if s.get("control", False) == control]


def label(s):
    return f"{s['design']}, {where(s)}"


class Rows(unittest.TestCase):
    """Every row ran each of its forms to its last boot."""

    def test_every_form_ran_its_boots(self):
        self.assertTrue(R)
        for name, row in ROWS[ARCH].items():
            r = R[name]
            with self.subTest(row=name):
                self.assertEqual(r["boot"], row.boots)
                self.assertEqual(list(r["forms"]), row.forms)
                for form in row.forms:
                    self.assertEqual(r["forms"][form]["boot"],
                                     forms.boots(form, row), form)

    def test_every_planned_placement_was_measured(self):
        for name, row in ROWS[ARCH].items():
            for form in row.forms:
                with self.subTest(row=name, form=form):
                    got = [[s["design"], s["work"], s["autogroup"], s["cpu_on"],
                            s.get("control", False)]
                           for s in R[name]["forms"][form].get("shares", [])]
                    want = [[p["design"], p["work"], p["autogroup"], p["cpu_on"],
                             p.get("control", False)]
                            for p in FORMS[form].planned(row)]
                    self.assertEqual(got, want)


class Yield(unittest.TestCase):
    """The bound, on every placement of every form; and every control, a
    design that does not yield, must fail it."""

    def test_work_keeps_its_cpu(self):
        measured = shares(control=False)
        self.assertTrue(measured)
        for name, form, s in measured:
            with self.subTest(row=name, form=form, placement=label(s)):
                self.assertEqual(s["instances"], s["cpus"])
                self.assertGreater(s["alone"], 0.8,
                                   f"the work did not run: {s.get('work_per_cpu')}")
                self.assertLess(s["spinners"], MOST_SPUN)
                self.assertLess(s["taken"], MOST_TAKEN)
                self.assertIn(s["pairs"], (1, MEASURE["windows"]))

    def test_a_design_that_does_not_yield_fails(self):
        measured = shares(control=True)
        self.assertTrue(measured)
        for name, form, s in measured:
            with self.subTest(row=name, form=form, placement=label(s)):
                self.assertEqual(s["instances"], s["cpus"])
                # Over the bound, and by far.
                self.assertGreater(s["spinners"], 4 * MOST_SPUN)
                # A plain service weighs as much as the work's: about half,
                # past the loose bound too.
                if s["design"] == "plain service":
                    self.assertGreater(s["taken"], MOST_TAKEN)


class Instances(unittest.TestCase):
    def assert_spinning(self, r, got):
        """One instance per CPU, each in the installed program at SCHED_IDLE."""
        self.assertEqual(len(got), r["nproc"], got)
        for i in got:
            self.assertNotIn("dead", i, i.get("dead"))
            # A replaced program shows as "/usr/bin/idlespin (deleted)".
            self.assertEqual((i.get("exe"), i.get("policy")),
                             ("/usr/bin/idlespin", SCHED_IDLE), i)


class LifeCycle(Instances):
    """Each package as users meet it: installed, upgraded while running,
    removed, purged, installed again."""

    def cycles(self):
        return ([(name, "deb", r, x["deb_cycle"]) for name, r, x in each("deb")] +
                [(name, "rpm", r, x) for name, r, x in each("rpm")])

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
            if kind == "deb":
                with self.subTest(guest=name):
                    self.assert_spinning(r, c["reinstalled"])

    def test_purged_after_the_measurements_nothing_is_left(self):
        # What the next form of the row starts from.
        for name, r, x in each("deb"):
            with self.subTest(guest=name):
                self.assertEqual(x["ended"], {"added": [], "removed": []})


class Service(unittest.TestCase):
    def each(self):
        """Every guest, with its checks."""
        return [(name, r, x["checks"]) for name, r, x in each("deb")]

    def test_units_verify_in_place(self):
        for name, r, c in self.each():
            with self.subTest(guest=name):
                self.assertEqual(sorted(os.path.basename(u) for u in c["unit_files"]),
                                 ["idlespin-cpus.service", "idlespin-harvest.service",
                                  "idlespin-harvest.timer", "idlespin.slice",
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


class Hotplug(unittest.TestCase):
    """vCPUs added (device_add), CPUs switched off and on, with the target
    or the OpenRC service inactive and active, in guests that start with
    nproc CPUs and may add two."""

    def each(self):
        return ([(n, "systemd", x["events"]) for n, r, x in each("hotplug")] +
                [(n, "openrc", x["hotplug"]) for n, r, x in
                 each("openrc", hotplug=True)])

    def running(self, init, e):
        """What runs beside the instances: systemd's follower, or OpenRC's
        supervisors, one per instance."""
        return e["follower"] if init == "systemd" else e["supervisors"]

    def assert_one_per_cpu(self, init, e):
        n = e["online"]
        self.assertEqual((e["idle"], e["other"]), (n, 0), e)
        named = "idlespin@{}.service" if init == "systemd" else "idlespin.{}"
        self.assertEqual(sorted(e["units"]),
                         sorted(named.format(i) for i in range(n)))

    def test_every_row_with_room_ran_the_events(self):
        self.assertEqual(sorted(n for n, init, h in self.each()),
                         sorted(n for n, row in ROWS[ARCH].items()
                                if row.hotplug_boot()))

    def test_nothing_starts_while_inactive(self):
        for name, init, h in self.each():
            for e in h["inactive"] + [h["stopped"]]:
                with self.subTest(guest=name, event=e["event"]):
                    self.assertEqual((e["idle"], e["other"], e["units"],
                                      self.running(init, e)),
                                     (0, 0, [], "inactive" if init == "systemd"
                                      else 0))
            with self.subTest(guest=name, event="stopped"):
                self.assertEqual(h["stopped"]["spinning"], [])

    def test_one_idle_instance_per_online_cpu_while_active(self):
        for name, init, h in self.each():
            n = h["boot_cpus"] + 1
            self.assertEqual(len(h["added"]), 2)
            # As the CPUs went: one more online (added while inactive), the
            # second added, onlined, cpu1 off, on, and a coldplug replayed.
            self.assertEqual([e["online"] for e in h["active"]],
                             [n, n, n + 1, n, n + 1, n + 1])
            for e in h["active"]:
                with self.subTest(guest=name, event=e["event"]):
                    self.assert_one_per_cpu(init, e)
                    self.assertEqual(self.running(init, e),
                                     "active" if init == "systemd" else e["online"])

    def test_placements_ran_on_every_cpu_by_then(self):
        for name, r, x in each("hotplug"):
            for s in x["shares"]:
                with self.subTest(guest=name, placement=label(s)):
                    self.assertEqual(s["cpus"], x["events"]["boot_cpus"] +
                                     len(x["events"]["added"]))

    def test_one_per_core_where_set(self):
        # Rows whose vCPUs are threads of cores: the README's IDLESPIN_PER=core,
        # then back, as a core's CPUs go and come.
        ran = [(n, init, x["per_core"]) for n, init, x in
               [(n, "systemd", x) for n, r, x in each("hotplug")] +
               [(n, "openrc", x) for n, r, x in each("openrc", hotplug=True)]
               if "per_core" in x]
        self.assertEqual(sorted(n for n, _, _ in ran),
                         sorted(n for n, row in ROWS[ARCH].items()
                                if row.threads > 1 and row.hotplug_boot()))
        for name, init, p in ran:
            named = "idlespin@{}.service" if init == "systemd" else "idlespin.{}"
            self.assertGreaterEqual(sum(len(c) > 1 for c in p["cores"]), 2)
            for e in p["events"]:
                with self.subTest(guest=name, event=e["event"]):
                    if e["want"] == 0:
                        want = []
                    elif e["event"] == "per cpu again":
                        want = range(e["online"])
                    else:
                        # The lowest online CPU of each core, pinned there.
                        want = [c[0] for c in e["cores"]]
                    self.assertEqual((e["idle"], e["other"]), (len(want), 0), e)
                    self.assertEqual(sorted(e["units"]), sorted(
                        named.format(i) for i in want))
                    pins = {u: (v["allowed"], v["ran_on"])
                            for u, v in e["pins"].items()}
                    if e["event"] == "per cpu again":
                        # Unpinned again: any CPU.
                        self.assertEqual(len(pins), len(want))
                        for u, (allowed, _) in pins.items():
                            self.assertRegex(allowed, "[-,]", u)
                    else:
                        self.assertEqual(pins, {named.format(i): (str(i), i)
                                                for i in want})

    def test_enabled_follows_the_cpus_brought_up_after_boot(self):
        # The guest boots on one CPU and brings the others up once systemd
        # runs: the generator saw one, the rest came as they went online.
        for name, r, x in each("hotplug"):
            with self.subTest(guest=name):
                a = x["after_reboot"]
                self.assertEqual(a["generated"], ["idlespin@0.service"])
                self.assert_one_per_cpu("systemd", {**a, "online": a["nproc"]})


WANTS = "/etc/systemd/system/multi-user.target.wants/"
# The unit the README's lines add so that enable holds across a reboot.
EXTENSION_LINK = WANTS + "idlespin-extension.service"


class Apt(Instances):
    """The signed apt repository, by its README's lines: each repository
    apt must refuse refused, with nothing installed or kept; then the
    publisher's installed, upgraded, pinned, held and removed."""

    # apt's own words for each refusal, in every release's apt: a
    # signature it cannot take leaves the repository unsigned to it.
    UNSIGNED = r"E: The repository .* is not signed"
    REFUSED = {"other": [r"NO_PUBKEY|Missing key", UNSIGNED],
               "tampered": [r"E: Failed to fetch .*Packages.* Hash Sum mismatch"],
               "expired": [r"EXPKEYSIG", UNSIGNED],
               "sha1": [r"SHA1 is not considered secure", UNSIGNED]}

    def installed(self, version):
        return f"install ok installed {version}"

    def test_refused_with_nothing_installed_or_kept(self):
        for name, r, x in each("apt"):
            release = ROWS[ARCH][name].release
            self.assertEqual(list(x["tried"]), forms.APT_REFUSALS[release] +
                             forms.APT_TAKES.get(release, []), name)
            for case in forms.APT_REFUSALS[release]:
                c = x["tried"][case]
                with self.subTest(guest=name, repository=case):
                    self.assertEqual(c["update"]["rc"], 100, c["update"]["output"])
                    for said in self.REFUSED[case]:
                        self.assertRegex(c["update"]["output"], said)
                    self.assertEqual(c["install"]["rc"], 100, c["install"]["output"])
                    self.assertIn("Unable to locate package idlespin",
                                  c["install"]["output"])
                    self.assertEqual((c["installed"], c["indexes"], c["forgotten"]),
                                     (None, [], 0))

    def test_debian_13_takes_a_signature_made_before_its_key_expired(self):
        # sqv judges a signature by the time it was made.
        for name, r, x in each("apt"):
            for case in forms.APT_TAKES.get(ROWS[ARCH][name].release, []):
                c = x["tried"][case]
                with self.subTest(guest=name, repository=case):
                    self.assertEqual((c["update"]["rc"], c["install"]["rc"]), (0, 0),
                                     c["update"]["output"])
                    self.assertEqual(c["installed"], self.installed(VERSION))
                    self.assertEqual((c["purged"], c["forgotten"]), (0, 0))

    def test_install_starts_nothing(self):
        for name, r, x in each("apt"):
            with self.subTest(guest=name):
                self.assertEqual(x["installed"], self.installed(VERSION))
                self.assertEqual(x["fresh"], {"active": [], "wanted": [],
                                              "spinning": [], "enabled": "disabled"})

    def test_upgrade_restarts_what_runs_on_the_newer(self):
        for name, r, x in each("apt"):
            with self.subTest(guest=name):
                self.assertEqual(x["upgraded"], self.installed(NEWER))
                self.assert_spinning(r, x["before_upgrade"])
                self.assert_spinning(r, x["after_upgrade"])
                self.assertFalse(pids(x["before_upgrade"]) & pids(x["after_upgrade"]))

    def test_pinned_and_held_it_stays_older(self):
        for name, r, x in each("apt"):
            with self.subTest(guest=name):
                self.assertEqual(x["pinned"], self.installed(VERSION))
                self.assert_spinning(r, x["after_pin"])
                self.assertFalse(pids(x["after_upgrade"]) & pids(x["after_pin"]))
                self.assertEqual(x["held"], f"hold ok installed {VERSION}")

    def test_removed_with_its_repository_nothing_is_left(self):
        for name, r, x in each("apt"):
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})
                self.assertEqual((x["installed_after"], x["indexes_after"]),
                                 (None, []))
                # The README's folder for apt's keys, which other
                # repositories' keys share, stays where apt has none.
                self.assertEqual(x["left"]["removed"], [])
                self.assertLessEqual(set(x["left"]["added"]), {"/etc/apt/keyrings"})


class Dnf(Instances):
    """The signed dnf repository, by its README's lines, with Debian's dnf:
    each repository dnf must refuse refused, with nothing installed; then
    the publisher's key imported, the package installed, upgraded and
    removed."""

    # dnf's own words for each refusal.
    REFUSED = {"dnf-tampered": r"repomd.xml GPG signature verification error: "
                               r"Bad GPG signature",
               "dnf-unsigned": r"is not signed[\s\S]*GPG check FAILED"}

    def test_refused_with_nothing_installed(self):
        for name, r, x in each("dnf"):
            self.assertEqual(list(x["tried"]), forms.Dnf.TRIES, name)
            for case, c in x["tried"].items():
                with self.subTest(guest=name, repository=case):
                    self.assertNotEqual(c["install"]["rc"], 0, c["install"]["output"])
                    self.assertRegex("\n".join(c["install"]["said"]), self.REFUSED[case])
                    self.assertIsNone(c["installed"])

    def test_the_key_imported_and_install_starts_nothing(self):
        for name, r, x in each("dnf"):
            with self.subTest(guest=name):
                self.assertEqual(x["installed"], VERSION)
                # rpm holds one key: the one whose fingerprint the lines
                # showed.
                said = "\n".join(x["install"]["said"])
                shown = {f.replace(" ", "") for f in
                         re.findall(r"\b[0-9A-F]{4}(?: +[0-9A-F]{4}){9}\b", said)}
                self.assertEqual(len(shown), 1, said)
                self.assertEqual([k.rsplit("-", 1)[0] for k in x["keys"]],
                                 [f"gpg-pubkey-{shown.pop()[-8:].lower()}"])
                # The package's scripts ran, under the guest's shell.
                self.assertNotRegex(said, r"scriptlet failed|Error in .*scriptlet")
                self.assertEqual(x["fresh"], {"active": [], "wanted": [],
                                              "spinning": [], "enabled": "disabled"})

    def test_upgrade_restarts_what_runs_on_the_newer(self):
        for name, r, x in each("dnf"):
            with self.subTest(guest=name):
                self.assertEqual(x["upgraded"], NEWER)
                self.assert_spinning(r, x["before_upgrade"])
                self.assert_spinning(r, x["after_upgrade"])
                self.assertFalse(pids(x["before_upgrade"]) & pids(x["after_upgrade"]))

    def test_removed_with_its_repository_nothing_is_left(self):
        for name, r, x in each("dnf"):
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})
                self.assertIsNone(x["installed_after"])
                self.assertEqual(x["left"], {"added": [], "removed": []})


class Ansible(Instances):
    """The shipped role, run by each release's own Ansible: it refuses a
    distribution it does not know before it changes anything; installs
    the pinned version with a cap and starts it; changes nothing when run
    again, or again in check mode; upgrades when the version is raised; removes it all."""

    def changed(self, x):
        return {n: (x[n]["rc"], x[n].get("changed")) for n in forms.RUNS}

    def test_each_runs_changed_count(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name, ansible=x["version"]):
                got = self.changed(x)
                # What changes, and what must not.
                for n in ("install", "check", "upgrade", "remove"):
                    self.assertEqual(got[n][0], 0, x[n]["output"])
                    self.assertGreater(got[n][1], 0, n)
                self.assertEqual(got["again"], (0, 0), x["again"]["output"])
                self.assertEqual(got["again_check"], (0, 0), x["again_check"]["output"])

    def test_an_unknown_distribution_fails_before_any_change(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name, ansible=x["version"]):
                u = x["unknown"]
                self.assertNotEqual(u["rc"], 0)
                self.assertEqual((u.get("changed"), u.get("failed")), (0, 1), u["output"])
                self.assertRegex(u["output"], r"idlespin: no repository for Plan 9 4 on")
                self.assertEqual((u["installed"], u["source"]), (None, []))

    def test_installed_pinned_and_started(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name):
                self.assertEqual(x["installed"], f"install ok installed {VERSION}")
                self.assertEqual(x["enabled"], "enabled")
                # The role's cap, CPUQuota=100%, on the running slice.
                self.assertEqual(x["cap"], "1s")
                s = x["started"]
                self.assertEqual((s["idle"], s["other"]), (r["nproc"], 0))
                self.assert_spinning(r, x["before_upgrade"])

    def test_check_mode_removes_nothing(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name):
                c = x["check"]
                self.assertEqual(c["installed"], x["installed"])
                self.assertEqual(c["source"], list(ANSIBLE_SOURCE))
                self.assertEqual(c["running"], x["before_upgrade"])
                # The diff of what it would remove.
                self.assertRegex(c["output"], r'"path": "/etc/apt/sources.list.d/'
                                 r'idlespin.sources",\n-    "state": "file"\n'
                                 r'\+    "state": "absent"')

    def test_raised_version_upgrades_what_runs(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name):
                self.assertEqual(x["upgraded"], f"install ok installed {NEWER}")
                self.assert_spinning(r, x["after_upgrade"])
                self.assertFalse(pids(x["before_upgrade"]) & pids(x["after_upgrade"]))

    def test_removed_with_its_repository_nothing_is_left(self):
        for name, r, x in each("ansible"):
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})
                self.assertEqual((x["installed_after"], x["source_after"]), (None, []))
                self.assertEqual(x["left"], {"added": [], "removed": []})


ANSIBLE_SOURCE = ("/etc/apt/sources.list.d/idlespin.sources",
                  "/etc/apt/keyrings/idlespin.gpg")


class CloudInit(Instances):
    """cloud-init at first boot, from the shipped user-data: done, without
    an error; the repository's key trusted for it alone; the package
    installed, and its target enabled and started."""

    def test_done_without_an_error(self):
        for name, r, x in each("cloud"):
            with self.subTest(guest=name):
                out = x["status"]["output"]
                # After --wait's dots, on their line or a line of its own.
                state = re.search(r"^\.*status: (\S+)$", out, re.M)
                self.assertEqual((x["status"]["rc"], state and state[1], x["errors"]),
                                 (0, "done", []), out)
                self.assertRegex(x["datasource"], r"(?i)nocloud")

    def test_the_key_is_for_this_repository_alone(self):
        for name, r, x in each("cloud"):
            with self.subTest(guest=name):
                k = x["key"]
                self.assertEqual((k["keyring"], k["signed_by"], k["trusted_gpg"]),
                                 (True, ["Signed-By: /etc/apt/keyrings/idlespin.gpg"],
                                  False))
                # Debian's own keys only.
                for f in k["trusted"]:
                    self.assertRegex(f, r"^debian-archive-")

    def test_installed_enabled_and_one_idle_instance_per_cpu(self):
        for name, r, x in each("cloud"):
            with self.subTest(guest=name):
                self.assertEqual(x["installed"], f"install ok installed {VERSION}")
                self.assertEqual(x["enabled"], [WANTS + "idlespin.target"])
                s = x["started"]
                self.assertEqual((s["idle"], s["other"], s["units"]),
                                 (r["nproc"], 0, [f"idlespin@{i}.service"
                                                  for i in range(r["nproc"])]))


class Harvest(unittest.TestCase):
    """The cap and the harvest, by the units' README, on an idle guest: the
    cap holds the slice to it and a malformed one changes nothing; the
    timer writes systemd's count, only once enabled, and 0 once the slice
    stops; the README's lines to turn it off take the file away; removal
    leaves nothing."""

    @staticmethod
    def figure(h):
        """The harvest file's one sample, in seconds."""
        (line,) = h["samples"]
        return float(line.split()[1])

    def test_the_cap_holds_the_slice_to_it(self):
        for name, r, x in each("harvest"):
            with self.subTest(guest=name):
                n = r["nproc"]
                free, capped = x["uncapped"], x["capped"]
                self.assertEqual((free["CPUQuotaPerSecUSec"],
                                  capped["CPUQuotaPerSecUSec"]), ("infinity", "1s"))
                # Idle, the spinners take every CPU; capped, one at most
                # (CPUQuota=100%), and still run.
                self.assertGreater(free["cpus"], 0.75 * n)
                self.assertLess(capped["cpus"], 1.1)
                self.assertGreater(capped["cpus"], 0.5)
                self.assertIn("/etc/systemd/system.control/idlespin.slice.d/"
                              "50-CPUQuota.conf", capped["DropInPaths"])
                self.assertEqual(x["uncapped_again"], {
                    k: v for k, v in free.items() if k != "cpus"})

    def test_a_malformed_cap_is_refused_and_changes_nothing(self):
        for name, r, x in each("harvest"):
            for value, c in x["refused"].items():
                with self.subTest(guest=name, cap=value):
                    self.assertNotEqual(c["rc"], 0)
                    self.assertTrue(c["said"])
                    self.assertEqual(
                        (c["CPUQuotaPerSecUSec"], c["DropInPaths"]),
                        (x["capped"]["CPUQuotaPerSecUSec"],
                         x["capped"]["DropInPaths"]))
            self.assertEqual(list(x["refused"]), forms.Harvest.REFUSED)

    def test_the_timer_runs_only_once_enabled(self):
        for name, r, x in each("harvest"):
            with self.subTest(guest=name):
                f = x["fresh"]
                self.assertEqual((f["active"], f["wanted"], f["spinning"],
                                  f["enabled"]), ([], [], [], "disabled"))
                self.assertEqual(f["harvest"], {"timer": "inactive",
                                                "enabled": "disabled",
                                                "others": []})
                h = x["harvested"]
                self.assertEqual((h["timer"], h["enabled"]), ("active", "enabled"))
                off = x["harvest_off"]
                self.assertEqual((off["timer"], off["enabled"]),
                                 ("inactive", "disabled"))

    def test_the_harvest_is_the_slices_count(self):
        for name, r, x in each("harvest"):
            with self.subTest(guest=name):
                h, again = x["harvested"], x["harvested_again"]
                # Readable by node_exporter's user; no file of its own
                # left beside it.
                self.assertEqual((h["mode"], h["others"]), ("0o644", []))
                self.assertGreater(self.figure(h), 0)
                self.assertLessEqual(self.figure(h), h["count"])
                self.assertGreater(self.figure(again), self.figure(h))
                self.assertEqual((again["result"], again["others"]),
                                 ("success", []))

    def test_a_stopped_slice_reads_0_and_turning_it_off_takes_it_away(self):
        for name, r, x in each("harvest"):
            with self.subTest(guest=name):
                if "harvested_stopped" not in x:
                    self.skipTest("a run from before this step: run the "
                                  "harvest's rows again")
                s = x["harvested_stopped"]
                # systemd forgets a stopped slice's count; were it kept,
                # the harvest would write it.
                count = 0 if s["said"] == "[not set]" else int(s["said"]) / 1e9
                self.assertEqual((s["result"], s["mode"], s["others"]),
                                 ("success", "0o644", []))
                self.assertEqual(self.figure(s), count)
                off = x["harvest_off"]
                self.assertNotIn("samples", off)
                self.assertEqual(off["others"], [])

    def test_removal_leaves_nothing(self):
        for name, r, x in each("harvest"):
            with self.subTest(guest=name):
                g = x["removed"]
                self.assertEqual((g["spinning"], g["units"], g["slice_tasks"],
                                  g["prom"]), ([], [], [], False))
                # systemd's folder for set-property, empty once the cap is
                # reverted, and kept by systemd.
                self.assertEqual(x["left"], {
                    "added": ["/etc/systemd/system.control"], "removed": []})


class SystemExtension(Instances):
    """The system extension, merged, upgraded, enabled, disabled and
    removed by its README's lines, with a reboot after enable and after
    disable."""

    def assert_all_idle(self, got):
        self.assertEqual((got["idle"], got["other"], got["units"]),
                         (got["nproc"], 0, [f"idlespin@{i}.service"
                                            for i in range(got["nproc"])]))

    def test_merged_it_starts_nothing_until_asked(self):
        for name, r, x in each("sysext"):
            with self.subTest(guest=name):
                self.assertIn("idlespin", x["merged"])
                self.assertEqual(x["fresh"], {"active": [], "wanted": [],
                                              "spinning": [],
                                              "enabled": "disabled"})
                self.assertIn("ID=_any", x["release"].splitlines())
                self.assert_all_idle(x["started"])

    def test_upgrade_restarts_on_the_new_image(self):
        for name, r, x in each("sysext"):
            with self.subTest(guest=name):
                self.assert_spinning(r, x["before_upgrade"])
                self.assert_spinning(r, x["after_upgrade"])
                self.assertFalse(pids(x["before_upgrade"]) & pids(x["after_upgrade"]))
                self.assertEqual(x["new_program"], [True] * r["nproc"])

    def test_enable_holds_across_a_reboot(self):
        for name, r, x in each("sysext"):
            with self.subTest(guest=name):
                self.assertEqual(x["enabled"], [EXTENSION_LINK, WANTS + "idlespin.target"])
                self.assert_all_idle(x["after_enable"])

    def test_stopped_stays_stopped_and_disable_holds(self):
        for name, r, x in each("sysext"):
            with self.subTest(guest=name):
                self.assertEqual(x["stopped"], {"spinning": [], "units": []})
                self.assertEqual(x["disabled"], [EXTENSION_LINK])
                self.assertEqual(x["after_disable"], {"spinning": [], "units": [],
                                                      "target": "inactive"})

    def test_removal_leaves_nothing(self):
        for name, r, x in each("sysext"):
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {"spinning": [], "units": [],
                                                "loaded": [], "slice_tasks": []})
                self.assertEqual(x["left"], {"added": [], "removed": []})
                self.assertNotIn("idlespin", x["merged_after"])


class Containers(unittest.TestCase):
    """The container image, run by its README's lines: podman by hand, then
    docker with its restart policy or podman's quadlets; every container in
    idlespin.slice. Each block's claims shown on what it made: a reboot
    after the install lines, after the upgrade lines and after the stop."""

    def started(self, x):
        """What each engine's lines started, and what came back at boot."""
        later = "docker" if "docker" in x else "quadlet"
        got = {"podman": x["podman"], later: x[later],
               "podman upgraded": x["podman_upgraded"],
               f"{later}, after a reboot": x["install_reboot"],
               f"{later} upgraded": x[f"{later}_upgraded"],
               f"{later} upgraded, after a reboot": x["after_reboot"]}
        if later == "quadlet":
            # Stopped, they start again at the next boot.
            got["quadlets stopped, after a reboot"] = x["after_stop_reboot"]
        return got

    def test_one_idle_container_per_cpu_in_the_slice(self):
        for name, r, x in each("containers"):
            for how, got in self.started(x).items():
                with self.subTest(guest=name, started=how):
                    self.assertEqual((got["idle"], got["other"]),
                                     (r["nproc"], 0), got["found"])

    def test_locked_down(self):
        for name, r, x in each("containers"):
            for how, got in self.started(x).items():
                for c in got["found"]:
                    with self.subTest(guest=name, started=how, pid=c["pid"]):
                        self.assertEqual(
                            (c["uid"], c["gid"], c["groups"], c["cap_eff"],
                             c["cap_bnd"], c["no_new_privs"], c["net"]),
                            (["65534"] * 4, ["65534"] * 4, "65534", "0" * 16,
                             "0" * 16, "1", ["lo"]))
                        self.assertIn("ro", c["root"])

    def test_podman_by_hand_does_not_come_back(self):
        # As its README block says, and why the quadlets exist.
        for name, r, x in each("containers"):
            with self.subTest(guest=name):
                self.assertEqual(x["podman_after_reboot"], [])

    def test_upgrade_makes_them_anew_from_the_newer_image(self):
        # Each container started again (counted idle in the slice above),
        # and the older image gone, which no engine allows while a
        # container uses it.
        for name, r, x in each("containers"):
            for how in ("podman", "docker" if "docker" in x else "quadlet"):
                with self.subTest(guest=name, upgraded=how):
                    images = x[f"{how}_images"]
                    self.assertEqual(len(images), 1, images)
                    self.assertTrue(images[0].endswith(f"idlespin:{NEWER}"), images)

    def test_stopped_stays_stopped_as_the_readme_says(self):
        for name, r, x in each("containers"):
            with self.subTest(guest=name):
                self.assertEqual(x["stopped"], [])
                if "docker" in x:
                    # Across a reboot.
                    self.assertEqual(x["after_stop_reboot"], [])

    def test_removal_leaves_nothing(self):
        for name, r, x in each("containers"):
            with self.subTest(guest=name):
                self.assertEqual(x["podman_removed"], [])
                if "quadlet" in x:
                    self.assertEqual(x["quadlet_removed"], [])
                    self.assertEqual(x["after_remove_reboot"], [])
                self.assertEqual(x["removed"], [])
                self.assertEqual(x["left"], {"added": [], "removed": []})
                self.assertEqual(x["slice"], [])


class OpenRC(unittest.TestCase):
    """The OpenRC script, put in place as its README says, in OpenRC's
    unified and hybrid cgroup modes."""

    def modes(self):
        """(row, result, mode, what the form found in that mode)."""
        return [(name, r, mode, x[mode]) for name, r, x in each("openrc")
                for mode in ("unified", "hybrid")]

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

    def test_every_row_ran_both_modes(self):
        for name, r, x in each("openrc"):
            self.assertEqual(r["cgroups"], [2, 1, 2], name)

    def test_started_one_idle_instance_per_cpu(self):
        for name, r, mode, m in self.modes():
            c = m["checks"]
            with self.subTest(guest=name, mode=mode):
                self.assertEqual(c["on_install"], [])
                self.assertEqual(c["status"], 0)
                self.assertEqual(c["supervisors"], r["nproc"])
                self.assert_spinning(r, c["instances"])

    def test_the_idle_groups_count_is_the_harvest(self):
        for name, r, mode, m in self.modes():
            h = m["checks"]["harvest"]
            with self.subTest(guest=name, mode=mode):
                if mode == "hybrid":
                    # As openrc/README.md says: no count of the group there.
                    self.assertNotIn("cpuacct.usage", h["files"])
                    self.assertNotIn("usage_usec", h["cpu_stat"])
                    continue
                self.assertGreater(h["first"], 0)
                # Idle but for the spinners: most of every CPU.
                self.assertGreater((h["second"] - h["first"]) / h["seconds"],
                                   0.5 * r["nproc"])

    def test_killed_instance_comes_back(self):
        for name, r, mode, m in self.modes():
            for sig, k in m["checks"]["restart"].items():
                with self.subTest(guest=name, mode=mode, signal=sig):
                    self.assertFalse(k["old_alive"])
                    self.assertEqual((k["count"], len(k["new"]), k["idle"]),
                                     (r["nproc"], 1, True))

    def test_stop_leaves_nothing(self):
        for name, r, mode, m in self.modes():
            c = m["checks"]
            with self.subTest(guest=name, mode=mode):
                self.assertEqual(c["after_stop"], {"spinning": [],
                                                   "supervisors": [],
                                                   "group": False})
                # 3: stopped.
                self.assertEqual(c["status_after_stop"], 3)

    def test_runs_after_a_reboot_in_its_runlevel(self):
        for name, r, mode, m in self.modes():
            with self.subTest(guest=name, mode=mode):
                self.assertEqual(m["after_reboot"]["status"], 0)
                self.assert_spinning(r, m["after_reboot"]["instances"])

    def test_removal_leaves_nothing(self):
        for name, r, x in each("openrc"):
            with self.subTest(guest=name):
                self.assertEqual(x["removed"], {
                    "spinning": [], "supervisors": [], "group": False,
                    "added": [], "gone": [], "runlevels": []})


def load(folder):
    """A kept run's results, for a replay."""
    with open(os.path.join(folder, "meta.json")) as f:
        meta = json.load(f)
    got = {}
    for name in ROWS[ARCH]:
        with open(os.path.join(folder, f"{name}.json")) as f:
            got[name] = json.load(f)
    return meta, got


if __name__ == "__main__":
    args = sys.argv[1:]
    ARCH = "amd64"
    if args[:1] == ["--arch"]:
        ARCH, args = args[1], args[2:]
    if args[:1] == ["--only"]:
        # A developer's run of some rows: the checks see only those.
        ROWS[ARCH] = {n: ROWS[ARCH][n] for n in args[1].split(",")}
        args = args[2:]
    if args[:1] == ["--replay"]:
        meta, R = load(args[1])
    else:
        R = guest_runs(ARCH, ROWS[ARCH], args[0], args[1], args[2:])
        older = forms.project_version(args[0])
        meta = {"version": older, "newer": forms.newer_version(older)}
    for name, r in R.items():
        if "forms" in r:
            print(report(name, r), file=sys.stderr)
    settle_results(R)
    # The version installed first, and the one the upgrades go to.
    VERSION, NEWER = meta["version"], meta["newer"]
    del sys.argv[1:]
    unittest.main(verbosity=2)
