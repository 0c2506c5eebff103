"""Form "openrc": the service script from the package, put in place as its
README says, with sysvinit as PID 1 and OpenRC's cgroups in each mode the
boots come in, unified and hybrid: started, looked at, killed, stopped,
measured beside busy work; after each reboot, started by its runlevel;
the README's lines for hosts with neither systemd nor OpenRC, in unified
mode; CPUs that come and go; removed, nothing left."""
import glob
import os
import signal
import subprocess
import time

import hotplug
import measure
import proc
from proc import (BOOKS, CG, LOOP, SCHED_IDLE, V1, alive, keep_listing,
                  kill, left, phase, read, sh, spinning, stat_fields, step,
                  until)

RC_SCRIPT = "/etc/init.d/idlespin"
RC_SHIPPED = "/usr/share/doc/idlespin/examples/openrc/idlespin"
# The README's lines for hosts with neither systemd nor OpenRC, as files:
# those that start the spinners, and those that stop them.
BY_HAND = "/mnt/by-hand.sh"
BY_HAND_STOP = "/mnt/by-hand-stop.sh"
# The shipped script with its one line that moves each instance into the
# idle group taken out: a service that does not yield, which the
# measurement must catch.
UNMOVED = 'echo $$ >"$1/cgroup.procs" &&'
WORK_LOOPS = "/usr/local/bin/work-loops"
WORK_SERVICE = f"""#!/sbin/openrc-run
command={WORK_LOOPS}
command_background=yes
pidfile=/run/work.pid
"""
# Where OpenRC keeps its own books, which change with every service added
# or removed: the dependency cache.
RC_BOOKS = ("/usr/lib/rc/cache/",)
BEFORE = "/mnt/before.json"
IN_GROUP = r":/idlespin\.idle$"


def cpu_root():
    """The top of the cpu controller's hierarchy: the one tree in unified
    mode, its own v1 tree in hybrid mode."""
    if not V1:
        return CG
    for line in read("/proc/self/mounts").splitlines():
        _, where, kind, opts = line.split()[:4]
        if kind == "cgroup" and "cpu" in opts.split(","):
            return where
    raise RuntimeError("no cpu controller mounted")


def service_group(service):
    """The cgroup OpenRC puts a service's processes in."""
    return f"{CG}/{service}" if not V1 else f"{CG}/openrc/{service}"


def idle_group():
    return cpu_root() + "/idlespin.idle"


def harvested():
    """The idle group's CPU time in seconds, as openrc/README.md reads it
    in unified mode: usage_usec in its cpu.stat."""
    stat = dict(l.split() for l in read(idle_group() + "/cpu.stat").splitlines())
    return int(stat["usage_usec"]) / 1e6


def supervisors():
    """supervise-daemon processes of idlespin's, by pid."""
    got = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if (os.path.basename(os.readlink(f"{d}/exe")) == "supervise-daemon"
                    and b"idlespin" in open(f"{d}/cmdline", "rb").read()):
                got.append(int(os.path.basename(d)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sorted(got)


def instance(pid):
    """An instance as seen from outside it."""
    f = stat_fields(pid)
    st = dict(line.split(":\t", 1) for line in
              read(f"/proc/{pid}/status").splitlines() if ":\t" in line)
    cpu_cg = [line.split(":", 2)[2] for line in
              read(f"/proc/{pid}/cgroup").splitlines()
              if (line.split(":")[1] == "" and not V1) or
              "cpu" in line.split(":")[1].split(",")][0]
    group = cpu_root() + cpu_cg
    files = {n: read(f"{group}/{n}") for n in ("cpu.idle", "cpu.weight",
                                                "cpu.shares")
             if os.path.exists(f"{group}/{n}")}
    return {"pid": pid, "exe": os.readlink(f"/proc/{pid}/exe"),
            "policy": int(f[38]), "nice": int(f[16]), "threads": int(f[17]),
            "uid": st["Uid"].split()[0], "gid": st["Gid"].split()[0],
            "groups": st["Groups"].strip(), "no_new_privs": st["NoNewPrivs"].strip(),
            "cpus": st["Cpus_allowed_list"].strip(),
            # Its program's name: comm holds 15 characters.
            "parent": os.path.basename(os.readlink(f"/proc/{int(f[1])}/exe")),
            "cpu_cgroup": cpu_cg, "cpu": files}


def running(want, seconds=30):
    """The instances once WANT of them run the program at SCHED_IDLE, or as
    they are after SECONDS."""
    def look():
        got = []
        for pid in spinning():
            try:
                got.append(instance(pid))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
        return got
    return until(look, lambda got: len(got) == want and
                 all(i["policy"] == SCHED_IDLE for i in got), seconds)


def leftovers():
    """What of idlespin's runs or exists after a stop: processes, their
    supervisors, the idle group."""
    return {"spinning": spinning(), "supervisors": supervisors(),
            "group": os.path.exists(idle_group())}


def look():
    groups = set()
    for pid in supervisors():
        try:
            groups.add(read(f"/proc/{pid}/cgroup").splitlines()[-1])
        except FileNotFoundError:
            pass
    return {"units": sorted(os.path.basename(p)[:-len(".pid")] for p in
                            glob.glob("/run/idlespin.[0-9]*.pid")),
            "supervisors": len(supervisors()),
            # Where the supervisors run, those udev's rule started too.
            "supervisor_cgroups": sorted(groups)}


CONF = "/etc/conf.d/idlespin"


def per_core_set(got):
    """As openrc/README.md says, the service stopped: nothing to restart."""
    with open(CONF, "w") as f:
        f.write("IDLESPIN_PER=core\n")
    got["set"] = read(CONF)


def per_core_unset(got):
    os.remove(CONF)
    step(got, "unset", "rc-service", "idlespin", "restart")


def supervised(pid):
    """An instance's name: its supervisor's first argument."""
    parent = stat_fields(pid)[1]
    with open(f"/proc/{parent}/cmdline", "rb") as f:
        return f.read().split(b"\0")[1].decode()


def pinned_look():
    return {**look(), "pins": hotplug.pins(IN_GROUP, supervised),
            "cores": hotplug.cores()}


class Designs:
    """The shipped script, the README's lines by hand, and the script with
    its move into the group taken out."""

    def start(self, design):
        if design == "shipped":
            sh("rc-service", "idlespin", "start")
        elif design == "by hand":
            sh("sh", BY_HAND)
        else:
            sh("rc-service", "idlespin-unmoved", "start")
        got = running(proc.NCPU)
        if design == "not moved":
            return [i["pid"] for i in got], len(spinning())
        return [idle_group()], len(spinning())

    def stop(self, design):
        if design == "shipped":
            sh("rc-service", "idlespin", "stop")
        elif design == "by hand":
            sh("sh", BY_HAND_STOP, timeout=60)
        else:
            sh("rc-service", "idlespin-unmoved", "stop")


def scripts():
    """Every script the placements start, written once: OpenRC works out
    its services' dependencies again whenever /etc/init.d changes
    (seconds)."""
    with open(RC_SCRIPT) as f:
        text = f.read()
    if UNMOVED not in text:
        raise RuntimeError("the script no longer has the line to take out")
    return {"/etc/init.d/idlespin-unmoved": text.replace(UNMOVED, ""),
            "/etc/init.d/work": WORK_SERVICE,
            WORK_LOOPS: "#!/bin/sh\n" + "".join(
                f"taskset -c {c} sh -c '{LOOP}' &\n" for c in range(proc.NCPU))
            + "wait\n"}


class Work:
    """Busy work as an OpenRC service, or as a login session of its own at
    the top of the cpu hierarchy, where a shell started by getty runs."""

    def __init__(self, run):
        if run["work"] == "service":
            sh("rc-service", "work", "start")
            self.group = service_group("work")
        else:
            top = cpu_root() + "/cgroup.procs"

            def login():
                with open(top, "w") as f:
                    f.write(str(os.getpid()))
            self.proc = subprocess.Popen(["setsid", WORK_LOOPS],
                                         preexec_fn=login)
            self.group = self.proc.pid
        ran = until(lambda: list(measure.tasks(self.group)),
                    lambda t: len(t) > proc.NCPU, 10, every=0.1)
        if len(ran) <= proc.NCPU:
            raise RuntimeError(f"the work did not start: {ran}")

    def stop(self):
        measure.pause([self.group], signal.SIGKILL)
        if isinstance(self.group, int):
            self.proc.wait(timeout=60)
        else:
            sh("rc-service", "work", "stop", check=False)
            sh("rc-service", "work", "zap", check=False)


def checks():
    """The shipped script started, looked at, its instances killed, stopped."""
    n = proc.NCPU
    r = {"nproc": n, "on_install": spinning()}
    sh("rc-service", "idlespin", "start")
    r["instances"] = running(n)
    r["supervisors"] = len(supervisors())
    # On an otherwise idle guest, the spinners' harvest: every CPU's time.
    # In hybrid mode the cpu tree's groups count nothing (cpuacct is a
    # tree of its own): what is there says so.
    if V1:
        stat = read(idle_group() + "/cpu.stat")
        r["harvest"] = {"files": sorted(os.listdir(idle_group())),
                        "cpu_stat": [l.split()[0] for l in stat.splitlines()]}
    else:
        a, t = harvested(), time.monotonic()
        time.sleep(2)
        r["harvest"] = {"first": a, "second": harvested(),
                        "seconds": time.monotonic() - t}
    r["status"] = sh("rc-service", "idlespin", "status", check=False).returncode
    # Killed from outside: the supervisor starts it again.
    r["restart"] = {}
    for sig in ("KILL", "TERM"):
        old = spinning()
        kill(old[0], getattr(signal, "SIG" + sig))
        # Until the killed one is gone (it shows as idlespin until its
        # supervisor reaps it) and the count is back, 30 s at most.
        got = until(lambda: running(n, 0), lambda got: (
            old[0] not in {i["pid"] for i in got} and len(got) == n and
            all(i["policy"] == SCHED_IDLE for i in got)), 30, every=0.2)
        r["restart"][sig] = {"old": old[0],
                             "old_alive": alive(old[0]),
                             "count": len(got),
                             "new": sorted({i["pid"] for i in got} - set(old)),
                             "idle": all(i["policy"] == SCHED_IDLE for i in got)}
    sh("rc-service", "idlespin", "stop")
    time.sleep(1)
    r["after_stop"] = leftovers()
    r["status_after_stop"] = sh("rc-service", "idlespin", "status",
                                check=False).returncode
    return r


def mode():
    return "hybrid" if V1 else "unified"


def measured(plan, r, row):
    """The checks and the placements of this boot's cgroup mode."""
    m = r.setdefault(mode(), {})
    with phase("checks of the service"):
        row.at(f"checks of the service, {mode()}")
        m["checks"] = checks()
    row.save()
    written = scripts()
    for path, text in written.items():
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    with phase("placements"):
        row.at(f"placements, {mode()}")
        measure.placements([p for p in plan["runs"]
                            if p["cgroup"] == (1 if V1 else 2)],
                           Designs(), Work, row.measure,
                           r.setdefault("shares", []), row.save)
    for path in written:
        os.remove(path)


def after_reboot():
    return {"instances": running(proc.NCPU, 60),
            "status": sh("rc-service", "idlespin", "status",
                         check=False).returncode}


def openrc(boot, plan, r, row):
    """Boot 1: installed, checked and measured; added to the default
    runlevel. Boot 2, in the other cgroup mode: started by the runlevel;
    checked and measured again. Boot 3, in the first mode: started by the
    runlevel; the CPUs come and go where the plan says; removed."""
    if boot == 1:
        keep_listing(BEFORE)
        step(r, "install", "dpkg", "-i", plan["deb"])
        # As the README says.
        step(r, "install_script", "install", "-m", "755", RC_SHIPPED, RC_SCRIPT)
        measured(plan, r, row)
        step(r, "add", "rc-update", "add", "idlespin", "default")
        return
    r.setdefault(mode(), {})["after_reboot"] = after_reboot()
    if boot == 2:
        sh("rc-service", "idlespin", "stop")
        measured(plan, r, row)
        return
    if plan.get("hotplug"):
        # Stopped, CPUs changed, started, CPUs changed, stopped; then
        # running again, for the removal.
        start = ["rc-service", "idlespin", "start"]
        stop = ["rc-service", "idlespin", "stop"]
        sh(*stop)
        with phase("hotplug"):
            row.at("hotplug")
            r["hotplug"] = hotplug.events(IN_GROUP, look, start, stop)
        if plan.get("per_core"):
            with phase("per core"):
                row.at("per core")
                r["per_core"] = hotplug.per_core(
                    IN_GROUP, pinned_look, start, stop, per_core_set,
                    per_core_unset)
        sh(*start)
    for name, argv in (("stop", ["rc-service", "idlespin", "stop"]),
                       ("del", ["rc-update", "del", "idlespin", "default"]),
                       ("rm", ["rm", RC_SCRIPT]),
                       ("purge", ["dpkg", "-P", "idlespin"])):
        step(r, "remove_" + name, *argv)
    time.sleep(1)
    gone = left(BEFORE, lambda p: "idlespin" in p or
                not p.startswith(BOOKS + RC_BOOKS) and not p.startswith("/run/"),
                wait=False)
    r["removed"] = {
        **leftovers(), "added": gone["added"], "gone": gone["removed"],
        "runlevels": sorted(p for p in glob.glob("/etc/runlevels/*/*")
                            if "idlespin" in p)}
