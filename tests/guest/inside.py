"""Run inside the guest, as root under systemd: install idlespin's .deb,
upgrade, remove, purge and install it again; start its units, look at them
from outside, and measure how much CPU they take from busy work placed here
and there; the same life cycle for the .rpm. Writes JSON to the file given,
with "error" and its traceback if something broke.

usage: inside.py PLAN OUT
PLAN is JSON: {"deb": path, "newer": {"deb": path, "rpm": path, "version":
v}, "rpm": path, "checks": bool, "windows": n, "seconds": s, "runs":
[[design, where, autogroup, cpu_on]...]}; with "newer" the life cycle runs
first, with "rpm" the .rpm's last; with "hotplug", CPUs come and go first
(and a second boot follows); with "sysext", the system extension's
README lines are run instead of the .deb's, across three boots.
Works on systemd 247 and later, with cgroup v2 or the legacy v1 hierarchy.
"""
import glob
import itertools
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import traceback

NCPU = os.cpu_count()
CG = "/sys/fs/cgroup"
# The legacy hierarchy: one tree per controller, systemd's own for processes.
V1 = not os.path.exists(f"{CG}/cgroup.controllers")
UNITS = "/etc/systemd/system"
LOOP = "while :; do :; done"
SPIN = "/usr/bin/idlespin"
SCHED_IDLE = 5

# Ways of running one spinner per CPU: the shipped units, the shipped units
# changed by a drop-in, and services users would write themselves.
# name -> (files to write, units to start)
TEMPLATE = "[Service]\nExecStart={}\n"
DESIGNS = {
    "shipped": ({}, ["idlespin.target"]),
    "slice only": ({"idlespin@.service.d/variant.conf":
                    "[Service]\nCPUWeight=\n"}, ["idlespin.target"]),
    "instance only": ({"idlespin@.service.d/variant.conf":
                       "[Service]\nSlice=system.slice\n"}, ["idlespin.target"]),
    "plain service": ({"alt@.service": TEMPLATE.format(SPIN)}, None),
    "nice 19 loop service": ({"alt@.service": TEMPLATE.format(
        f"/usr/bin/nice -n 19 /bin/sh -c '{LOOP}'")}, None),
    "chrt --idle loop service": ({"alt@.service": TEMPLATE.format(
        f"/usr/bin/chrt --idle 0 /bin/sh -c '{LOOP}'")}, None),
}

# Where the work runs: another system service, or a login session's scope.
WORK_SLICE = {"system": "system.slice", "user": "user-0.slice"}


# Where the guest's time goes: seconds and calls by command, and by phase.
SPENT = {"commands": {}, "phases": {}}


def spent(kind, name, seconds):
    n, t = SPENT[kind].get(name, (0, 0.0))
    SPENT[kind][name] = (n + 1, round(t + seconds, 2))


class phase:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.t = time.monotonic()

    def __exit__(self, *_):
        spent("phases", self.name, time.monotonic() - self.t)


def sh(*argv, check=True, timeout=300):
    t = time.monotonic()
    try:
        run = subprocess.run(argv, capture_output=True, text=True,
                             timeout=timeout)
        if check and run.returncode:
            raise RuntimeError(f"{' '.join(argv)}: exit {run.returncode}: "
                               f"{(run.stdout + run.stderr)[-1500:]}")
        return run
    finally:
        name = " ".join(argv[:2] if argv[0] == "systemctl" else argv[:1])
        spent("commands", name, time.monotonic() - t)


def read(path):
    with open(path) as f:
        return f.read().strip()


def stat_fields(pid):
    return read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()


def main_pid(unit):
    return int(sh("systemctl", "show", "-P", "MainPID", unit).stdout)


def shown(units, props):
    """Properties of several units, by unit, in one call: each call of
    systemctl costs a second or so under emulation."""
    if not units:
        return {}
    out = sh("systemctl", "show", "-p", "Id," + props, *units).stdout
    got = {}
    for block in out.strip().split("\n\n"):
        d = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        got[d.pop("Id")] = d
    return got


def instances():
    out = sh("systemctl", "list-units", "--plain", "--no-legend",
             "--state=active", "idlespin@*.service", "alt@*.service").stdout
    return sorted(line.split()[0] for line in out.splitlines())


def settle(seconds=1.0):
    # "degraded" or a job that never ends must not hold the run up.
    t = time.monotonic()
    try:
        sh("systemctl", "is-system-running", "--wait", check=False, timeout=60)
    except subprocess.TimeoutExpired:
        pass
    time.sleep(seconds)
    spent("commands", "settle()", time.monotonic() - t)


def start_design(name):
    files, units = DESIGNS[name]
    for rel, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(UNITS, rel)), exist_ok=True)
        with open(os.path.join(UNITS, rel), "w") as f:
            f.write(text)
    if files:
        sh("systemctl", "daemon-reload")
    sh("systemctl", "start", *(units or [f"alt@{i}.service" for i in range(NCPU)]))


def stop_design(name):
    files, units = DESIGNS[name]
    sh("systemctl", "stop", *(units or ["alt@*.service"]))


def forget_design(name):
    files, _ = DESIGNS[name]
    for rel in files:
        os.remove(os.path.join(UNITS, rel))
    sh("systemctl", "stop", "idlespin.slice")
    sh("systemctl", "daemon-reload")


def unit_cgroup(unit):
    """The unit's cgroup, as a path below each hierarchy's root."""
    return sh("systemctl", "show", "-P", "ControlGroup", unit).stdout.strip()


def procs_dir(cgroup):
    """A cgroup's folder: a path below systemd's hierarchy's root, or the
    folder itself."""
    if cgroup.startswith(CG + "/"):
        return cgroup
    return f"{CG}/systemd{cgroup}" if V1 else CG + cgroup


def cpu_dir(cgroup):
    return f"{CG}/cpu,cpuacct{cgroup}" if V1 else CG + cgroup


class Work:
    """One busy normal thread pinned to each CPU, as a system service or in
    a scope in user.slice with a session of its own; optionally beside a
    unit that makes systemd turn the cpu controller on for that slice."""

    def __init__(self, where, cpu_on):
        slice_ = WORK_SLICE[where]
        script = "".join(f"taskset -c {c} sh -c '{LOOP}' & "
                         for c in range(NCPU)) + "wait"
        self.units = []
        if cpu_on:
            sh("systemd-run", "--quiet", "--unit=cpu-on", f"--slice={slice_}",
               "-p", "CPUWeight=100", "sleep", "infinity")
            self.units.append("cpu-on.service")
        if where == "system":
            sh("systemd-run", "--quiet", "--unit=work", f"--slice={slice_}",
               "sh", "-c", script)
            self.units.append("work.service")
            self.unit = "work.service"
        else:
            self.proc = subprocess.Popen(
                ["systemd-run", "--quiet", "--scope", "--unit=work",
                 f"--slice={slice_}", "setsid", "sh", "-c", script])
            self.unit = "work.scope"
            for _ in range(100):
                if sh("systemctl", "is-active", self.unit, check=False).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError(f"{self.unit} did not start in 10 s")
            self.units.append(self.unit)
        self.cgroup = unit_cgroup(self.unit)
        if self.cgroup in ("", "/") or not os.path.isdir(procs_dir(self.cgroup)):
            raise RuntimeError(f"{self.unit} is not running")

    def stop(self):
        sh("systemctl", "stop", *self.units, check=False)
        if hasattr(self, "proc"):
            self.proc.wait(timeout=60)


def tasks(group):
    """The thread ids in a cgroup and below it; for a pid, in that process
    and its descendants."""
    if isinstance(group, int):
        # All of them before any is yielded: the caller may kill each.
        found, pids = [], [group]
        while pids:
            pid = pids.pop()
            for t in glob.glob(f"/proc/{pid}/task/*"):
                found.append(os.path.basename(t))
                try:
                    pids += [int(c) for c in read(f"{t}/children").split()]
                except FileNotFoundError:
                    pass
        yield from found
        return
    for d, _, _ in os.walk(procs_dir(group)):
        yield from read(os.path.join(d, "tasks" if V1 else
                                     "cgroup.threads")).split()


def usage(cgroups):
    """CPU seconds used so far by these cgroups (or process trees) together.
    On v1 a group of the work's may have no cpu controller: the tasks' own
    run time then."""
    total = 0
    for cg in cgroups:
        if V1 or isinstance(cg, int):
            for t in tasks(cg):
                try:
                    total += int(read(f"/proc/{t}/schedstat").split()[0]) / 1e3
                except FileNotFoundError:
                    pass
            continue
        stat = dict(line.split() for line in
                    read(os.path.join(procs_dir(cg), "cpu.stat")).splitlines())
        total += int(stat["usage_usec"])
    return total / 1e6


def window(groups, seconds):
    """Each named list of cgroups' CPU time per CPU and second, over one
    window."""
    u0, t0 = {n: usage(g) for n, g in groups.items()}, time.monotonic()
    time.sleep(seconds)
    u1, t1 = {n: usage(g) for n, g in groups.items()}, time.monotonic()
    return {n: (u1[n] - u0[n]) / (t1 - t0) / NCPU for n in groups}


def pause(cgroups, sig):
    """SIGSTOP or SIGCONT to every task of these cgroups."""
    for cg in cgroups:
        for t in tasks(cg):
            try:
                os.kill(int(t), sig)
            except ProcessLookupError:
                pass


# Seconds for a group's load to come back once its tasks run again: the
# kernel's load average halves every 32 ms.
RESUMED = 0.25


def paired(work, spinners, windows, seconds):
    """What the spinners take from the work, in pairs of windows back to
    back: one with the spinners running beside the work, one with them
    stopped (SIGSTOP: not runnable, so as if gone). Whatever the host takes
    from the guest meanwhile weighs on both windows of a pair alike, which
    it would not on windows taken a minute apart. The order alternates, so
    that a steady drift cancels. Medians over the pairs."""
    got = {"running": [], "alone": [], "spinners": [], "taken": []}
    stopped = False
    for i in range(windows):
        for beside in ((True, False) if i % 2 == 0 else (False, True)):
            if beside:
                if stopped:
                    # The kernel weighs a group by its recent load, which
                    # decays while the spinners are stopped: let it come
                    # back, or the window starts them underweighted.
                    time.sleep(RESUMED)
                w = window({"work": [work], "spinners": spinners}, seconds)
                got["running"].append(w["work"])
                got["spinners"].append(w["spinners"])
            else:
                pause(spinners, signal.SIGSTOP)
                try:
                    got["alone"].append(window({"work": [work]}, seconds)["work"])
                finally:
                    pause(spinners, signal.SIGCONT)
            stopped = not beside
        a, r = got["alone"][-1], got["running"][-1]
        got["taken"].append((a - r) / a if a else None)
    return {k: statistics.median(v) if None not in v else None
            for k, v in got.items()}


def cpu_files(cgroup):
    """The group's CPU weight as the kernel holds it: cpu.weight and cpu.idle
    (kernel 5.15 and later) on v2, cpu.shares on v1."""
    d = cpu_dir(cgroup)
    names = ("cpu.shares",) if V1 else ("cpu.weight", "cpu.idle")
    return {n: int(read(f"{d}/{n}")) for n in names
            if os.path.exists(f"{d}/{n}")}


def per_cpu(cgroup, seconds):
    """Each of the work's tasks with the CPUs it may run on and the share of
    a CPU it got over a window: which busy loop ran short, if one did."""
    def runtimes():
        got = {}
        for t in tasks(cgroup):
            try:
                ns = int(read(f"/proc/{t}/schedstat").split()[0])
                cpus = [l.split(":", 1)[1].strip() for l in
                        read(f"/proc/{t}/status").splitlines()
                        if l.startswith("Cpus_allowed_list:")]
                got[t] = (cpus[0] if cpus else "?", ns)
            except (FileNotFoundError, ProcessLookupError):
                pass
        return got
    a, t0 = runtimes(), time.monotonic()
    time.sleep(seconds)
    b, t1 = runtimes(), time.monotonic()
    return sorted((b[t][0], round((b[t][1] - a[t][1]) / 1e9 / (t1 - t0), 2))
                  for t in a.keys() & b.keys())


def placement(design, where, autogroup, cpu_on, windows, seconds):
    sh("sysctl", "-q", f"kernel.sched_autogroup_enabled={int(autogroup)}")
    # The spinners first: an instance's sandbox is set up in its idle
    # cgroup, before the program runs, and beside busy work that takes as
    # long as the work lets it.
    start_design(design)
    spinners = [i["unit"] for i in running() if i.get("exe") == SPIN]
    work = Work(where, cpu_on)
    got = paired(work.cgroup, [p["ControlGroup"] for p in
                               shown(spinners, "ControlGroup").values()],
                 windows, seconds)
    stop_design(design)
    r = {"design": design, "work": where, "autogroup": autogroup,
         "cpu_on": cpu_on, "instances": len(spinners), **got}
    if got["alone"] < 0.8:
        # Not enough to judge by: say which of the work's loops ran short.
        r["work_per_cpu"] = per_cpu(work.cgroup, seconds)
    work.stop()
    return r


def show(unit, props):
    return dict(line.split("=", 1) for line in sh(
        "systemctl", "show", "-p", props, unit).stdout.splitlines())


def status(unit):
    return sh("systemctl", "status", "--no-pager", "-n", "20", unit,
              check=False).stdout[-2000:]


def describe(unit, props):
    """An instance as seen from outside it, given its unit's properties; a
    dead or missing one with its unit's status."""
    pid = int(props.pop("MainPID"))
    try:
        if not pid:
            raise FileNotFoundError
        f = stat_fields(pid)
        status_ = dict(line.split(":\t", 1) for line in
                       read(f"/proc/{pid}/status").splitlines() if ":\t" in line)
        # The systemd hierarchy on v1, the one tree on v2.
        cgroup = [line.split(":", 2)[2] for line in
                  read(f"/proc/{pid}/cgroup").splitlines()
                  if line.split(":")[1] in ("", "name=systemd")][0]
        comm = read(f"/proc/{pid}/comm")
    except FileNotFoundError:
        return {"unit": unit, "pid": pid, "dead": status(unit), "props": props}
    return {"unit": unit, "pid": pid, "policy": int(f[38]), "nice": int(f[16]),
            "threads": int(f[17]), "cpus": status_["Cpus_allowed_list"].strip(),
            "cgroup": cgroup, "cpu": cpu_files(cgroup),
            "unit_nice": props.get("Nice"), "unit_affinity": props.get("CPUAffinity"),
            "props": props, "comm": comm}


def exposure(*args):
    """systemd-analyze security's overall score, or None with its output."""
    run = sh("systemd-analyze", "security", "--no-pager", *args, check=False)
    for line in run.stdout.splitlines():
        if "Overall exposure level" in line:
            return float(line.split(":")[1].split()[0]), None
    return None, (run.stdout + run.stderr)[-400:]


def warnings():
    """What systemd logged about idlespin's units at warning or worse."""
    out = sh("journalctl", "-b", "-o", "cat", "-p", "warning", "--no-pager",
             check=False).stdout
    seen = []
    for line in out.splitlines():
        if "idlespin" in line and line not in seen:
            seen.append(line)
    return seen


def wait_new_pid(unit, old, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        pid = main_pid(unit)
        if pid and pid != old and sh("systemctl", "is-active", unit,
                                     check=False).returncode == 0:
            return pid
        time.sleep(0.2)
    return None


def kill(pid, sig):
    """Signal one process; never 0, 1 or this process's own group, which
    a MainPID of 0 would make of kill."""
    if pid <= 1 or pid in (os.getpid(), os.getpgrp()):
        return False
    os.kill(pid, sig)
    return True


def checks():
    r = {}
    units = [p for p in sh("dpkg", "-L", "idlespin").stdout.split()
             if "/systemd/system/" in p]
    r["unit_files"] = units
    v = sh("systemd-analyze", "verify", *units, check=False)
    r["verify"] = {"rc": v.returncode, "output": v.stdout + v.stderr}
    r["nproc"] = NCPU
    r["enabled_on_install"] = sh("systemctl", "is-enabled", "idlespin.target",
                                 check=False).stdout.strip()
    r["active_on_install"] = instances()

    sh("systemctl", "start", "idlespin.target")
    settle()
    up = instances()
    props = shown(up, "Nice,CPUAffinity,CPUWeight,NRestarts,MainPID")
    r["instances"] = [describe(u, props[u]) for u in up]
    # Before the kills below, which systemd logs too.
    r["warnings"] = warnings()
    r["slice"] = {"props": show("idlespin.slice", "CPUWeight"),
                  "cpu": cpu_files("/idlespin.slice")}
    score, why = exposure("idlespin@0.service")
    r["security"] = {"online": score, "online_output": why}
    service = [u for u in units if u.endswith("idlespin@.service")][0]
    score, why = exposure("--offline=yes", service)
    r["security"].update(offline=score)
    r["address_families"] = address_families(service)

    # Killed from outside, not by systemctl: systemd starts it again.
    r["restart"] = {}
    for sig in ("KILL", "TERM"):
        unit = "idlespin@0.service"
        old = main_pid(unit)
        if not kill(old, getattr(signal, "SIG" + sig)):
            r["restart"][sig] = {"old": old, "new": None, "old_alive": None,
                                 "status": status(unit)}
            continue
        new = wait_new_pid(unit, old)
        r["restart"][sig] = {"old": old, "new": new,
                             "old_alive": os.path.exists(f"/proc/{old}"),
                             "status": None if new else status(unit)}
    settle()
    pids = [int(p["MainPID"]) for p in shown(instances(), "MainPID").values()]
    r["instances_after_kills"] = len(pids)

    sh("systemctl", "stop", "idlespin.target")
    time.sleep(1)
    r["after_stop"] = {
        "alive": [p for p in pids if p and os.path.exists(f"/proc/{p}")],
        "units": instances(),
        "cgroups": glob.glob(f"{CG}/**/idlespin@*", recursive=True),
        "slice_tasks": read(procs_dir("/idlespin.slice") + "/cgroup.procs")
        if os.path.exists(procs_dir("/idlespin.slice")) else None,
        "processes": spinning(),
    }
    return r


AF_PROBE = """import socket
for name in ("AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK"):
    try:
        socket.socket(getattr(socket, name), socket.SOCK_DGRAM).close()
        print(name)
    except OSError:
        pass
"""
PROBE = "/usr/local/bin/af-probe"


def address_families(service):
    """Which address families a program gets under the unit's own
    RestrictAddressFamilies= lines, whatever this systemd makes of them."""
    with open(service) as f:
        lines = [l for l in f if l.startswith("RestrictAddressFamilies=")]
    with open(PROBE, "w") as f:
        f.write(AF_PROBE)
    unit = f"[Service]\nType=oneshot\nExecStart=/usr/bin/python3 {PROBE}\n"
    # Without the lines too: the probe must see the families it may use.
    got = probes({"families": unit + "".join(lines), "unrestricted": unit})
    os.remove(PROBE)
    return {k: [l for l in got[v] if l.startswith("AF_")]
            for k, v in (("allowed", "families"), ("unrestricted", "unrestricted"))}


def probes(plan):
    """Units given by the plan, each started once and then removed: how a
    program fares under them, from its log."""
    units = {name: f"probe-{name}.service" for name in plan}
    for name, text in plan.items():
        with open(os.path.join(UNITS, units[name]), "w") as f:
            f.write(text)
    sh("systemctl", "daemon-reload")
    sh("systemctl", "start", *units.values(), check=False)
    # Oneshot: started is ended; the journal may lag a moment.
    time.sleep(1)
    r = {}
    for name, unit in units.items():
        r[name] = sh("journalctl", "-b", "-o", "cat", "--no-pager", "-u", unit,
                     check=False).stdout.splitlines()[-20:]
    sh("systemctl", "stop", *units.values(), check=False)
    for unit in units.values():
        os.remove(os.path.join(UNITS, unit))
    sh("systemctl", "daemon-reload")
    return r


# --- The life cycle of the packages.

# What a package may touch, and so what is compared before and after.
LISTED = ("/etc", "/usr", "/var/lib", "/run")
# The package managers' own books, not the package's files: dpkg's journal
# of what it did; the rpm database, which Debian's rpm makes on first use;
# systemd's runtime state, which comes and goes with every unit, and
# udev's, still settling from the boot.
BOOKS = ("/var/lib/dpkg/", "/var/lib/rpm/", "/run/systemd/", "/run/udev/")


def listing():
    """Every file, folder and link under LISTED, links with their targets."""
    seen = set()
    for top in LISTED:
        for d, dirs, files in os.walk(top):
            for n in dirs + files:
                p = os.path.join(d, n)
                if os.path.islink(p):
                    seen.add(f"{p} -> {os.readlink(p)}")
                else:
                    seen.add(p)
    return seen


def settled(seconds=30):
    """The listing once nothing named for idlespin is in it, or as it is
    after SECONDS: systemd lets go of a dynamic user's name a moment after
    the last unit that used it is gone."""
    deadline = time.monotonic() + seconds
    while True:
        seen = listing()
        if (not any("idlespin" in p for p in seen)
                or time.monotonic() > deadline):
            return seen
        time.sleep(0.5)


def left(before):
    """What a purge left or took away: anything named for idlespin, and
    anything else outside BOOKS."""
    after = settled()

    def counts(p):
        return "idlespin" in p or not p.startswith(BOOKS)
    return {"added": sorted(p for p in after - before if counts(p)),
            "removed": sorted(p for p in before - after if counts(p))}


def alive(pid):
    """Whether the process runs: not gone, and not ended and waiting for its
    parent to reap it."""
    try:
        return stat_fields(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def spinning():
    """The idlespin processes on the system, by pid."""
    pids = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if read(f"{d}/comm") == "idlespin" and alive(int(os.path.basename(d))):
                pids.append(int(os.path.basename(d)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sorted(pids)


def wanted():
    """Links that would start anything of idlespin's at boot."""
    return sorted(p for p in glob.glob("/etc/systemd/system/*.wants/*")
                  if "idlespin" in p)


def running():
    """Each instance's program and policy, after its units settled. A
    simple service's start is done once it is forked: under emulation its
    sandbox takes a while more before the program runs (systemd's own
    executable until then), so wait for that, 30 s at most; that wait
    is the settling, with no fixed pause of its own."""
    settle(0)
    end = time.monotonic() + 30
    while True:
        got = []
        for unit, props in sorted(shown(instances(), "MainPID").items()):
            pid = int(props["MainPID"])
            try:
                got.append({"unit": unit, "pid": pid,
                            "exe": os.readlink(f"/proc/{pid}/exe"),
                            "policy": int(stat_fields(pid)[38])})
            except (FileNotFoundError, ProcessLookupError):
                got.append({"unit": unit, "pid": pid, "dead": status(unit)})
        # Exec'd is not yet idle: the program's first call makes it so.
        if time.monotonic() > end or all(
                i.get("exe") == SPIN and i.get("policy") == SCHED_IDLE
                for i in got):
            return got
        time.sleep(0.5)


def fresh():
    """What a fresh install started or enabled: nothing, if it is right."""
    return {"active": instances(), "wanted": wanted(), "spinning": spinning(),
            "enabled": sh("systemctl", "is-enabled", "idlespin.target",
                          check=False).stdout.strip()}


def gone():
    """After removal: no process, no unit, nothing in the slice."""
    procs = procs_dir("/idlespin.slice") + "/cgroup.procs"
    return {"spinning": spinning(),
            "units": sh("systemctl", "list-unit-files", "--no-legend",
                        "idlespin*", check=False).stdout.split(),
            "loaded": sh("systemctl", "list-units", "--all", "--no-legend",
                         "--plain", "idlespin@*", check=False).stdout.split(),
            "slice_tasks": read(procs).split() if os.path.exists(procs) else []}


def step(r, name, *argv):
    run = sh(*argv, check=False)
    r[name] = {"rc": run.returncode, "output": (run.stdout + run.stderr)[-2000:]}
    if run.returncode:
        raise RuntimeError(f"{' '.join(argv)}: exit {run.returncode}: "
                           f"{r[name]['output']}")


def life_cycle(kind, old, new, before):
    """Install, start, upgrade while running, enable, remove (and purge),
    install again and start: each step's outcome."""
    install, upgrade, remove = {
        "deb": (["dpkg", "-i"], ["dpkg", "-i"], ["dpkg", "-r", "idlespin"]),
        # The guest's rpm database is empty: nothing provides /bin/sh there.
        "rpm": (["rpm", "-i", "--nodeps"], ["rpm", "-U", "--nodeps"],
                ["rpm", "-e", "idlespin"]),
    }[kind]
    r = {}
    step(r, "install", *install, old)
    r["fresh"] = fresh()
    step(r, "start", "systemctl", "start", "idlespin.target")
    r["before_upgrade"] = running()
    step(r, "upgrade", *upgrade, new)
    r["after_upgrade"] = running()
    step(r, "enable", "systemctl", "enable", "idlespin.target")
    r["enabled"] = wanted()
    step(r, "remove", *remove)
    time.sleep(1)
    r["removed"] = gone()
    if kind == "deb":
        step(r, "purge", "dpkg", "-P", "idlespin")
    r["left"] = left(before)
    r["wanted_after"] = wanted()
    if kind == "deb":
        step(r, "reinstall", "dpkg", "-i", new)
        r["fresh_again"] = fresh()
        step(r, "restart", "systemctl", "start", "idlespin.target")
        r["reinstalled"] = running()
        sh("systemctl", "stop", "idlespin.target")
    return r


def clean_up():
    """Take away what the measurements wrote, so that the package leaves
    the system as it found it."""
    sh("systemctl", "stop", "idlespin.target", "idlespin.slice", "alt@*.service",
       check=False)
    for rel in [r for files, _ in DESIGNS.values() for r in files]:
        path = os.path.join(UNITS, rel)
        if os.path.exists(path):
            os.remove(path)
    d = os.path.join(UNITS, "idlespin@.service.d")
    if os.path.isdir(d):
        os.rmdir(d)
    sh("systemctl", "daemon-reload")


# --- CPUs that come and go: while idlespin.target is active, one instance
# per online CPU; while it is not, none.

CPUS = "/sys/devices/system/cpu"
HOTPLUG, REPLY = "/mnt/hotplug-request", "/mnt/hotplug-reply"
# Each request and its answer under names of their own (see boot.py).
requests = itertools.count(1)


def cpus_online():
    n = 0
    for part in read(f"{CPUS}/online").split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def cpus_present():
    return {int(os.path.basename(d)[3:]) for d in glob.glob(f"{CPUS}/cpu[0-9]*")}


def set_online(cpu, on):
    with open(f"{CPUS}/cpu{cpu}/online", "w") as f:
        f.write("1" if on else "0")


def add_cpu(seconds=60):
    """One more vCPU from the host (device_add, through boot.py), as the
    guest sees it: its number, not yet online."""
    before = cpus_present()
    n = next(requests)
    with open(f"{HOTPLUG}.{n}", "w") as f:
        f.write("cpu\n")
    end = time.monotonic() + seconds
    while not os.path.exists(f"{REPLY}.{n}"):
        if time.monotonic() > end:
            raise RuntimeError("the host did not answer the request for a vCPU")
        time.sleep(0.1)
    with open(f"{REPLY}.{n}") as f:
        reply = json.load(f)
    if "error" in reply:
        raise RuntimeError(f"device_add: {reply['error']}")
    while True:
        new = cpus_present() - before
        if new:
            return new.pop()
        if time.monotonic() > end:
            raise RuntimeError("the added vCPU did not show in the guest")
        time.sleep(0.1)


def idle_in_slice():
    """The idlespin processes running at SCHED_IDLE in idlespin.slice, and
    the others, by pid: read from /proc, which costs nothing beside
    systemctl under emulation."""
    return idle_in(LOOKS["systemd"][0])


def all_idle(seconds=90):
    """Once one idle instance runs per CPU, or after SECONDS: what ran."""
    end = time.monotonic() + seconds
    while len(idle_in_slice()[0]) != NCPU and time.monotonic() < end:
        time.sleep(0.2)
    no_jobs()
    good, other = idle_in_slice()
    return {"nproc": NCPU, "idle": len(good), "other": len(other),
            "units": instances()}


def idle_in(cgroup):
    """The idlespin processes at SCHED_IDLE in a cgroup that matches, and
    the others, by pid."""
    good, other = [], []
    for pid in spinning():
        try:
            ok = (int(stat_fields(pid)[38]) == SCHED_IDLE and
                  re.search(cgroup, read(f"/proc/{pid}/cgroup"), re.M))
        except (FileNotFoundError, ProcessLookupError):
            continue
        (good if ok else other).append(pid)
    return good, other


def no_jobs(seconds=60):
    """Once udev has run its rules, and systemd, if it runs, has no job left."""
    sh("udevadm", "settle")
    if not os.path.isdir("/run/systemd/system"):
        return
    end = time.monotonic() + seconds
    while sh("systemctl", "list-jobs", "--no-legend").stdout.strip():
        if time.monotonic() > end:
            break
        time.sleep(0.2)


def sd_look():
    return {"units": sorted(instances()),
            "follower": sh("systemctl", "is-active", "idlespin-cpus.service",
                           check=False).stdout.strip()}


def rc_look():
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


# How each init's instances are told apart: the cgroup an idle one is in,
# and what else to note of them.
LOOKS = {"systemd": (r":/idlespin\.slice/idlespin@[0-9]+\.service$", sd_look),
         "openrc": (r":/idlespin\.idle$", rc_look)}


def say(text):
    """A line on the console, for whoever reads it after a guest that hung."""
    with open("/dev/console", "w") as f:
        f.write(f"guest: {text}\n")


def follow(init, event, act, want, seconds=30):
    """Do ACT, then wait for WANT idle instances (all of them idle, none
    other): the time it took, and what ran once the rules and jobs were done
    (a moment later, so that one too many would show)."""
    cgroup, look = LOOKS[init]
    say(f"{event}, {want} instances wanted")
    t = time.monotonic()
    act()
    end = t + seconds
    while True:
        good, other = idle_in(cgroup)
        took = time.monotonic() - t
        if (len(good) == want and not other) or time.monotonic() > end:
            break
        time.sleep(0.05)
    no_jobs()
    time.sleep(1)
    good, other = idle_in(cgroup)
    return {"event": event, "online": cpus_online(), "want": want,
            "seconds": round(took, 2), "idle": len(good), "other": len(other),
            **look()}


def hotplug(init, start, stop):
    """Each event with the service inactive, then active; stopped last.
    Then NCPU is what is online, for the placements that follow."""
    global NCPU
    n = cpus_online()
    got = {"boot_cpus": n, "added": [], "inactive": [], "active": []}
    trigger = ["udevadm", "trigger", "--subsystem-match=cpu"]
    # Inactive: nothing may start, however the CPUs change.
    for event, act in (
            ("coldplug", lambda: sh(*trigger, "--action=add")),
            ("cpu1 offline", lambda: set_online(1, False)),
            ("cpu1 online", lambda: set_online(1, True)),
            ("vCPU added", lambda: got["added"].append(add_cpu())),
            ("added vCPU online", lambda: set_online(got["added"][-1], True))):
        got["inactive"].append(follow(init, event, act, 0, seconds=0))
    n = cpus_online()
    # Active: one instance per online CPU, within seconds.
    got["active"].append(follow(init, "started", lambda: sh(*start), n))
    for event, act, want in (
            ("vCPU added", lambda: got["added"].append(add_cpu()), n),
            ("added vCPU online", lambda: set_online(got["added"][-1], True), n + 1),
            ("cpu1 offline", lambda: set_online(1, False), n),
            ("cpu1 online", lambda: set_online(1, True), n + 1),
            ("coldplug", lambda: sh(*trigger, "--action=add"), n + 1)):
        got["active"].append(follow(init, event, act, want))
    got["stopped"] = follow(init, "stopped", lambda: sh(*stop), 0, seconds=0)
    got["stopped"]["spinning"] = spinning()
    NCPU = cpus_online()
    return got


# --- OpenRC: the service script from the package, placed as its README
# says, with sysvinit as PID 1 and OpenRC's cgroups, hybrid or unified.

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


def rc_cpu_root():
    """The top of the cpu controller's hierarchy: the one tree in unified
    mode, its own v1 tree in hybrid mode."""
    if not V1:
        return CG
    for line in read("/proc/self/mounts").splitlines():
        _, where, kind, opts = line.split()[:4]
        if kind == "cgroup" and "cpu" in opts.split(","):
            return where
    raise RuntimeError("no cpu controller mounted")


def rc_group(service):
    """The cgroup OpenRC puts a service's processes in."""
    return f"{CG}/{service}" if not V1 else f"{CG}/openrc/{service}"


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


def rc_instance(pid):
    """An instance as seen from outside it."""
    f = stat_fields(pid)
    st = dict(line.split(":\t", 1) for line in
              read(f"/proc/{pid}/status").splitlines() if ":\t" in line)
    cpu_cg = [line.split(":", 2)[2] for line in
              read(f"/proc/{pid}/cgroup").splitlines()
              if (line.split(":")[1] == "" and not V1) or
              "cpu" in line.split(":")[1].split(",")][0]
    group = rc_cpu_root() + cpu_cg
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


def rc_running(want, seconds=30):
    """The instances once WANT of them run the program at SCHED_IDLE, or as
    they are after SECONDS."""
    end = time.monotonic() + seconds
    while True:
        got = []
        for pid in spinning():
            try:
                got.append(rc_instance(pid))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
        if (len(got) == want and all(i["policy"] == SCHED_IDLE for i in got)
                or time.monotonic() > end):
            return got
        time.sleep(0.5)


def rc_idle_group():
    return rc_cpu_root() + "/idlespin.idle"


def rc_leftovers():
    """What of idlespin's runs or exists after a stop: processes, their
    supervisors, the idle group."""
    return {"spinning": spinning(), "supervisors": supervisors(),
            "group": os.path.exists(rc_idle_group())}


def rc_start_design(design):
    if design == "shipped":
        sh("rc-service", "idlespin", "start")
    elif design == "by hand":
        sh("sh", BY_HAND)
    else:
        sh("rc-service", "idlespin-unmoved", "start")
    got = rc_running(NCPU)
    if design == "not moved":
        return [i["pid"] for i in got]
    return [rc_idle_group()]


def rc_stop_design(design):
    if design == "shipped":
        sh("rc-service", "idlespin", "stop")
    elif design == "by hand":
        sh("sh", BY_HAND_STOP, timeout=60)
    else:
        sh("rc-service", "idlespin-unmoved", "stop")


# Every script the placements start, written once: OpenRC works out its
# services' dependencies again whenever /etc/init.d changes (seconds).
def rc_scripts():
    with open(RC_SCRIPT) as f:
        text = f.read()
    if UNMOVED not in text:
        raise RuntimeError("the script no longer has the line to take out")
    return {"/etc/init.d/idlespin-unmoved": text.replace(UNMOVED, ""),
            "/etc/init.d/work": WORK_SERVICE,
            WORK_LOOPS: "#!/bin/sh\n" + "".join(
                f"taskset -c {c} sh -c '{LOOP}' &\n" for c in range(NCPU))
            + "wait\n"}


class RcWork:
    """One busy normal thread pinned to each CPU, as an OpenRC service, or
    as a login session of its own at the top of the cpu hierarchy, where a
    shell started by getty runs."""

    def __init__(self, where):
        if where == "service":
            sh("rc-service", "work", "start")
            self.group = rc_group("work")
        else:
            top = rc_cpu_root() + "/cgroup.procs"

            def login():
                with open(top, "w") as f:
                    f.write(str(os.getpid()))
            self.proc = subprocess.Popen(["setsid", WORK_LOOPS],
                                         preexec_fn=login)
            self.group = self.proc.pid
        for _ in range(100):
            if len(list(tasks(self.group))) > NCPU:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError(f"the work did not start: {list(tasks(self.group))}")

    def stop(self):
        pause([self.group], signal.SIGKILL)
        if isinstance(self.group, int):
            self.proc.wait(timeout=60)
        else:
            sh("rc-service", "work", "stop", check=False)
            sh("rc-service", "work", "zap", check=False)


def busiest(seconds, n=6):
    """The processes that ran most over a window: name, pid, cgroup and
    share of one CPU."""
    def times():
        got = {}
        for d in glob.glob("/proc/[0-9]*"):
            try:
                f = stat_fields(int(os.path.basename(d)))
                got[int(os.path.basename(d))] = (
                    read(f"{d}/comm"), read(f"{d}/cgroup").splitlines()[-1],
                    int(f[11]) + int(f[12]))
            except (FileNotFoundError, ProcessLookupError):
                pass
        return got
    a, t0 = times(), time.monotonic()
    time.sleep(seconds)
    b, t1 = times(), time.monotonic()
    tick = os.sysconf("SC_CLK_TCK")
    top = sorted(((b[p][2] - a[p][2]) / tick / (t1 - t0), b[p][0], p, b[p][1])
                 for p in a.keys() & b.keys())[::-1][:n]
    return [[name, pid, cg, round(share, 2)] for share, name, pid, cg in top]


def rc_placement(design, where, autogroup, windows, seconds):
    sh("sysctl", "-q", f"kernel.sched_autogroup_enabled={int(autogroup)}")
    spinners = rc_start_design(design)
    work = RcWork(where)
    got = paired(work.group, spinners, windows, seconds)
    r = {"design": design, "work": where, "autogroup": autogroup,
         "cpu_on": None, "instances": len(spinning()), **got}
    if got["alone"] < 0.8:
        # Not enough to judge by: say what else ran.
        pause(spinners, signal.SIGSTOP)
        try:
            r["busiest"] = busiest(seconds)
        finally:
            pause(spinners, signal.SIGCONT)
    rc_stop_design(design)
    work.stop()
    return r


def rc_checks():
    """The shipped script started, looked at, its instances killed, stopped."""
    r = {"nproc": NCPU, "on_install": spinning()}
    sh("rc-service", "idlespin", "start")
    r["instances"] = rc_running(NCPU)
    r["supervisors"] = len(supervisors())
    r["status"] = sh("rc-service", "idlespin", "status", check=False).returncode
    # Killed from outside: the supervisor starts it again.
    r["restart"] = {}
    for sig in ("KILL", "TERM"):
        old = spinning()
        kill(old[0], getattr(signal, "SIG" + sig))
        # Until the killed one is gone (it shows as idlespin until its
        # supervisor reaps it) and the count is back, 30 s at most.
        end = time.monotonic() + 30
        while True:
            got = rc_running(NCPU, 0)
            if (old[0] not in {i["pid"] for i in got} and len(got) == NCPU
                    and all(i["policy"] == SCHED_IDLE for i in got)
                    or time.monotonic() > end):
                break
            time.sleep(0.2)
        r["restart"][sig] = {"old": old[0],
                             "old_alive": alive(old[0]),
                             "count": len(got),
                             "new": sorted({i["pid"] for i in got} - set(old)),
                             "idle": all(i["policy"] == SCHED_IDLE for i in got)}
    sh("rc-service", "idlespin", "stop")
    time.sleep(1)
    r["after_stop"] = rc_leftovers()
    r["status_after_stop"] = sh("rc-service", "idlespin", "status",
                                check=False).returncode
    return r


# Where OpenRC keeps its own books, which change with every service added
# or removed: the dependency cache.
RC_BOOKS = ("/usr/lib/rc/cache/",)
BEFORE = "/mnt/before.json"


def run_openrc(plan, result, out):
    def save():
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
    if result.get("boot", 0) == 0:
        result["boot"] = 1
        with open(BEFORE, "w") as f:
            json.dump(sorted(listing()), f)
        step(result, "install", "dpkg", "-i", plan["deb"])
        # As the README says.
        step(result, "install_script", "install", "-m", "755", RC_SHIPPED,
             RC_SCRIPT)
        with phase("checks of the service"):
            result["checks"] = rc_checks()
        save()
        result["shares"] = []
        scripts = rc_scripts()
        for path, text in scripts.items():
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        for design, where, autogroup in plan["runs"]:
            with phase("placements"):
                result["shares"].append(rc_placement(
                    design, where, autogroup, plan["windows"], plan["seconds"]))
            save()
        for path in scripts:
            os.remove(path)
        step(result, "add", "rc-update", "add", "idlespin", "default")
        return
    # The next boot: started by its runlevel; then removed as the README
    # says.
    result["boot"] = 2
    result["after_reboot"] = {"instances": rc_running(NCPU, 60),
                              "status": sh("rc-service", "idlespin", "status",
                                           check=False).returncode}
    if plan.get("hotplug"):
        # Stopped, CPUs changed, started, CPUs changed, stopped; then
        # running again, for the removal.
        start = ["rc-service", "idlespin", "start"]
        stop = ["rc-service", "idlespin", "stop"]
        sh(*stop)
        with phase("hotplug"):
            result["hotplug"] = hotplug("openrc", start, stop)
        sh(*start)
    for name, argv in (("stop", ["rc-service", "idlespin", "stop"]),
                       ("del", ["rc-update", "del", "idlespin", "default"]),
                       ("rm", ["rm", RC_SCRIPT]),
                       ("purge", ["dpkg", "-P", "idlespin"])):
        step(result, "remove_" + name, *argv)
    time.sleep(1)
    with open(BEFORE) as f:
        before = set(json.load(f))
    after = listing()

    def counts(p):
        return ("idlespin" in p or
                not p.startswith(BOOKS + RC_BOOKS) and not p.startswith("/run/"))
    result["removed"] = {
        **rc_leftovers(),
        "added": sorted(p for p in after - before if counts(p)),
        "gone": sorted(p for p in before - after if counts(p)),
        "runlevels": sorted(p for p in glob.glob("/etc/runlevels/*/*")
                            if "idlespin" in p)}


def run_hotplug(plan, result, out):
    """CPUs added, switched off and on, with the target inactive and active;
    the shipped units measured beside busy work on every CPU there is then;
    the target enabled, and the next boot, which brings the CPUs online
    after systemd has started, has one instance per CPU."""
    if result.get("boot", 0) == 0:
        result["boot"] = 1
        step(result, "install", "dpkg", "-i", plan["deb"])
        with phase("hotplug"):
            result["hotplug"] = hotplug("systemd",
                                        ["systemctl", "start", "idlespin.target"],
                                        ["systemctl", "stop", "idlespin.target"])
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
        result["shares"] = [placement("shipped", *p, plan["windows"],
                                      plan["seconds"]) for p in plan["runs"]]
        step(result, "enable", "systemctl", "enable", "idlespin.target")
        return
    result["boot"] = 2
    after = all_idle(60)
    wants = shown(["idlespin.target"], "Wants")["idlespin.target"]["Wants"]
    result["after_reboot"] = {
        **after,
        # What the generator found as systemd started: the CPU it boots on.
        "generated": sorted(w for w in wants.split() if w.startswith("idlespin@"))}


# --- The system extension: merged, started, upgraded, enabled across a
# reboot, disabled across another and removed, by the README's lines.

SYSEXT_BEFORE = "/root/before-sysext.json"


def left_since(saved):
    """What of idlespin's, or in /usr and /etc, differs from the listing
    saved before: across reboots /run, /var/lib and an engine's storage
    move by themselves."""
    with open(saved) as f:
        before = set(json.load(f))
    after = settled()

    def counts(p):
        return "idlespin" in p or p.startswith(("/usr/", "/etc/"))
    return {"added": sorted(p for p in after - before if counts(p)),
            "removed": sorted(p for p in before - after if counts(p))}


def readme_lines(text, seconds=300):
    """A README's lines, run as written in the share, where the files they
    name are."""
    run = subprocess.run(["sh", "-eux"], input=text, cwd="/mnt",
                         capture_output=True, text=True, timeout=seconds)
    return {"rc": run.returncode, "output": (run.stdout + run.stderr)[-2000:]}


def sysext_lines(plan, name, image=None):
    """The README's lines NAME; IMAGE in place of the one they name."""
    text = plan["sysext"][name]
    if image:
        text = re.sub(r"idlespin-[0-9.]+-[a-z0-9_-]+\.raw", image, text)
    return readme_lines(text)


def on_new_program(got):
    """Whether each instance runs the program /usr has now: the merged image
    that the kernel maps for it, not an older one."""
    now = os.stat(SPIN)
    same = []
    for i in got:
        try:
            st = os.stat(f"/proc/{i['pid']}/exe")
            same.append((st.st_dev, st.st_ino) == (now.st_dev, now.st_ino))
        except (FileNotFoundError, ProcessLookupError):
            same.append(False)
    return same


def run_sysext(plan, result, out):
    """Boot 1: merged as the README says; started, measured, upgraded while
    running, enabled. Boot 2: the instances run; stopped, they stay so;
    disabled. Boot 3: nothing runs; removed, nothing is left."""
    boot = result.get("boot", 0) + 1
    result["boot"] = boot
    r = result.setdefault("sysext", {})

    def lines(name, image=None):
        r[name] = sysext_lines(plan, name, image)
        if r[name]["rc"]:
            raise RuntimeError(f"the README's {name} lines: exit "
                               f"{r[name]['rc']}: {r[name]['output']}")
    if boot == 1:
        with open(SYSEXT_BEFORE, "w") as f:
            json.dump(sorted(listing()), f)
        lines("install", os.path.basename(plan["image"]))
        r["merged"] = sh("systemd-sysext", "status", check=False).stdout
        r["fresh"] = fresh()
        lines("boot")
        step(r, "start", "systemctl", "start", "idlespin.target")
        r["started"] = all_idle()
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
        result["shares"] = [placement("shipped", *p, plan["windows"],
                                      plan["seconds"]) for p in plan["runs"]]
        step(r, "restart", "systemctl", "start", "idlespin.target")
        r["before_upgrade"] = running()
        lines("upgrade", os.path.basename(plan["newer_image"]))
        r["after_upgrade"] = running()
        r["new_program"] = on_new_program(r["after_upgrade"])
        r["release"] = read("/usr/lib/extension-release.d/"
                            "extension-release.idlespin")
        step(r, "enable", "systemctl", "enable", "idlespin.target")
        r["enabled"] = wanted()
    elif boot == 2:
        r["after_enable"] = all_idle()
        step(r, "stop", "systemctl", "stop", "idlespin.target")
        # Nothing of the boot's may bring them back: not a reload, not
        # another merge.
        sh("systemd-sysext", "refresh")
        sh("systemctl", "daemon-reload")
        no_jobs()
        time.sleep(5)
        r["stopped"] = {"spinning": spinning(), "units": instances()}
        step(r, "disable", "systemctl", "disable", "idlespin.target")
        r["disabled"] = wanted()
    else:
        no_jobs()
        time.sleep(5)
        r["after_disable"] = {"spinning": spinning(), "units": instances(),
                              "target": sh("systemctl", "is-active",
                                           "idlespin.target",
                                           check=False).stdout.strip()}
        lines("remove")
        time.sleep(1)
        r["removed"] = gone()
        r["left"] = left_since(SYSEXT_BEFORE)
        r["merged_after"] = sh("systemd-sysext", "status", check=False).stdout


# --- The container image, run by oci/README.md's lines: podman by hand,
# then docker with its restart policy or podman's quadlets, over three
# boots; every container in idlespin.slice.

CONTAINERS_BEFORE = "/root/before-containers.json"
IN_SLICE = re.compile(r"^0::/idlespin\.slice/")
# A plain run, as users try first: locked down as the README's, but in the
# engine's own slice.
PLAIN = ["--read-only", "--cap-drop=all", "--network=none",
         "--security-opt=no-new-privileges", "--user=65534:65534"]


def contained():
    """The image's program wherever it runs, from /proc: each process's
    cgroup, policy, user, capabilities and namespaces as the kernel holds
    them, whatever the engine says."""
    got = []
    for pid in spinning():
        d = f"/proc/{pid}"
        try:
            st = dict(line.split(":", 1) for line in
                      read(f"{d}/status").splitlines())
            # The last mount on / is the one the process sees.
            root = [f.split()[5] for f in read(f"{d}/mountinfo").splitlines()
                    if f.split()[4] == "/"][-1]
            got.append({
                "pid": pid, "cgroup": read(f"{d}/cgroup").strip(),
                "policy": int(stat_fields(pid)[38]),
                "uid": st["Uid"].split(), "gid": st["Gid"].split(),
                "groups": st["Groups"].strip(), "cap_eff": st["CapEff"].strip(),
                "cap_bnd": st["CapBnd"].strip(),
                "no_new_privs": st["NoNewPrivs"].strip(),
                "root": root.split(","),
                "net": sorted(line.split(":")[0].strip() for line in
                              read(f"{d}/net/dev").splitlines()[2:])})
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return got


def contained_idle(want=NCPU, seconds=120):
    """Once WANT of the image's programs run at SCHED_IDLE in the slice, or
    after SECONDS: all that run."""
    end = time.monotonic() + seconds
    while True:
        got = contained()
        idle = [c for c in got if c["policy"] == SCHED_IDLE and
                IN_SLICE.match(c["cgroup"])]
        if len(idle) == want and len(got) == want or time.monotonic() > end:
            return {"nproc": NCPU, "idle": len(idle),
                    "other": len(got) - len(idle), "found": got}
        time.sleep(0.5)


def container_share(design, where, autogroup, cpu_on, windows, seconds,
                    in_slice=True):
    """What the containers' programs in the slice (or, IN_SLICE false, those
    outside it) take from busy work."""
    sh("sysctl", "-q", f"kernel.sched_autogroup_enabled={int(autogroup)}")
    found = [c for c in contained()
             if bool(IN_SLICE.match(c["cgroup"])) == in_slice]
    work = Work(where, cpu_on)
    got = paired(work.cgroup, sorted({c["cgroup"].split("::", 1)[1]
                                      for c in found}), windows, seconds)
    r = {"design": design, "work": where, "autogroup": autogroup,
         "cpu_on": cpu_on, "instances": len(found), **got}
    if got["alone"] < 0.8:
        r["work_per_cpu"] = per_cpu(work.cgroup, seconds)
    work.stop()
    return r


def plain_run(engine, image, plan):
    """The image run the usual way, outside the slice: what it takes."""
    names = [f"plain-{i}" for i in range(NCPU)]
    for name in names:
        sh(engine, "run", "-d", f"--name={name}", *PLAIN, image)
    end = time.monotonic() + 60
    while (len([c for c in contained() if not IN_SLICE.match(c["cgroup"])])
           < NCPU and time.monotonic() < end):
        time.sleep(0.5)
    try:
        return container_share(f"plain {engine} run", "system", False, True,
                               plan["windows"], plan["seconds"], in_slice=False)
    finally:
        sh(engine, "rm", "-f", *names)


def run_containers(plan, result, out):
    """Boot 1: the idle slice; podman by hand: started, measured, a plain
    run measured, upgraded, removed; then docker's or the quadlets' lines
    (the quadlets started beside busy work), measured and upgraded. Boot 2:
    those run again; stopped, they stay so; the quadlets removed. Boot 3:
    nothing runs; removed, nothing is left."""
    boot = result.get("boot", 0) + 1
    result["boot"] = boot
    c = plan["containers"]
    later = c["engines"][-1]
    r = result.setdefault("containers", {})

    def lines(name, seconds=600):
        text = c["lines"][name]
        if name.endswith("_upgrade"):
            text = f"old={c['version']} new={c['newer']}\n" + text
        elif name.endswith("_remove") and r.get("upgraded"):
            # What the README says of its removal lines after an upgrade.
            text = text.replace(f"idlespin:{c['version']}",
                                f"idlespin:{c['newer']}")
        r[name] = readme_lines(text, seconds)
        if r[name]["rc"]:
            raise RuntimeError(f"the README's {name} lines: exit "
                               f"{r[name]['rc']}: {r[name]['output']}")

    def save():
        with open(out, "w") as f:
            json.dump(result, f, indent=1)

    def measure(design):
        return [container_share(design, *p, plan["windows"], plan["seconds"])
                for p in plan["runs"]]

    def upgrade(how, engine):
        """The README's upgrade lines: every container made anew, from the
        newer image, and the older one gone."""
        lines(f"{how}_upgrade")
        r["upgraded"] = True
        r[f"{how}_upgraded"] = contained_idle()
        r[f"{how}_images"] = sorted(
            i for i in sh(engine, "images", "--format",
                          "{{.Repository}}:{{.Tag}}").stdout.split()
            if "idlespin" in i)
    if boot == 1:
        if later == "docker":
            # As Debian's package leaves it: the daemon on at boot. Its first
            # start writes its own state, before what the test compares.
            step(r, "daemon", "systemctl", "enable", "--now", "docker.service")
        with open(CONTAINERS_BEFORE, "w") as f:
            json.dump(sorted(listing()), f)
        r["versions"] = {e: sh(e, "--version").stdout.splitlines()[0]
                         for e in ("podman", "crun", "docker", "runc")
                         if shutil.which(e)}
        lines("slice")
        with phase("podman"):
            lines("podman")
            r["podman"] = contained_idle()
            save()
            result["shares"] = measure("podman")
            result["shares"].append(plain_run("podman", c["image"], plan))
            upgrade("podman", "podman")
            lines("podman_remove")
            r["podman_removed"] = contained()
        save()
        with phase(later):
            if later == "docker":
                lines("docker")
                r["docker"] = contained_idle()
                save()
                result["shares"] += measure("docker")
                result["shares"].append(plain_run("docker", c["image"], plan))
                upgrade("docker", "docker")
            else:
                # By hand beside busy work, which takes every CPU: podman
                # itself must not wait in the idle slice.
                work = Work("system", True)
                t = time.monotonic()
                try:
                    lines("quadlet")
                finally:
                    r["quadlet_start_seconds"] = round(time.monotonic() - t, 1)
                    r["quadlet"] = contained_idle()
                    work.stop()
                save()
                result["shares"] += measure("quadlet")
                upgrade("quadlet", "podman")
    elif boot == 2:
        no_jobs()
        r["after_reboot"] = contained_idle()
        if later == "docker":
            lines("docker_stop")
        else:
            step(r, "stop", "systemctl", "stop", c["units"])
        # Nothing may bring them back: not a reload.
        sh("systemctl", "daemon-reload")
        no_jobs()
        time.sleep(5)
        r["stopped"] = contained()
        if later == "quadlet":
            lines("quadlet_remove")
    else:
        no_jobs()
        time.sleep(5)
        r["after_stop_reboot"] = contained()
        lines("docker_remove" if later == "docker" else "podman_remove")
        lines("slice_remove")
        r["removed"] = contained()
        r["left"] = left_since(CONTAINERS_BEFORE)
        r["slice"] = sh("systemctl", "list-units", "--all", "--no-legend",
                        "--plain", "idlespin*", check=False).stdout.split()


def run(plan, result, out):
    def save():
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
    if plan.get("hotplug"):
        return run_hotplug(plan, result, out)
    if plan.get("sysext"):
        return run_sysext(plan, result, out)
    if plan.get("containers"):
        return run_containers(plan, result, out)
    newer = plan.get("newer")
    before = listing()
    if newer:
        result["deb_cycle"] = {}
        try:
            with phase(".deb life cycle"):
                result["deb_cycle"] = life_cycle("deb", plan["deb"],
                                                 newer["deb"], before)
        finally:
            save()
        deb = newer["deb"]
        # Installed again by the life cycle: what follows runs on it.
        result["dpkg"] = {"rc": 0, "output": ""}
    else:
        deb = plan["deb"]
        dpkg = sh("dpkg", "-i", deb, check=False)
        result["dpkg"] = {"rc": dpkg.returncode,
                          "output": dpkg.stdout + dpkg.stderr}
        if dpkg.returncode:
            return
    if plan.get("checks"):
        with phase("checks of the units"):
            result["checks"] = checks()
        save()
    result["shares"] = []
    current = None
    for design, where, autogroup, cpu_on in plan.get("runs", []):
        if current not in (None, design):
            forget_design(current)
        current = design
        with phase("placements"):
            result["shares"].append(placement(
                design, where, autogroup, cpu_on,
                plan["windows"], plan["seconds"]))
        save()
    if plan.get("rpm"):
        with phase(".rpm life cycle"):
            rpm_cycle(plan, result)


def rpm_cycle(plan, result):
    clean_up()
    sh("dpkg", "-P", "idlespin")
    # The image leaves out /usr/share/doc, which every system has and no
    # .rpm owns.
    os.makedirs("/usr/share/doc", exist_ok=True)
    before = settled()
    result["rpm_cycle"] = {"rpm": sh("rpm", "--version").stdout.strip()}
    result["rpm_cycle"].update(life_cycle("rpm", plan["rpm"],
                                          plan["newer"]["rpm"], before))


def main():
    plan_path, out = sys.argv[1:3]
    with open(plan_path) as f:
        plan = json.load(f)
    with open("/proc/uptime") as f:
        booted = float(f.read().split()[0])
    openrc = plan.get("init") == "openrc"
    if os.path.exists(out):
        # A boot after the first: go on from what that found, unless it
        # broke.
        with open(out) as f:
            result = json.load(f)
        if "error" in result:
            return
    else:
        result = {"kernel": os.uname().release, "cgroup": 1 if V1 else 2,
                  "nproc": NCPU}
        if openrc:
            result["openrc"] = sh("openrc", "--version").stdout.strip()
        else:
            result["systemd"] = sh("systemctl", "--version").stdout.split("\n")[0]
    try:
        (run_openrc if openrc else run)(plan, result, out)
    except Exception:
        result["error"] = traceback.format_exc()
    spent("phases", "boot, to the test's start", booted)
    # With the boots before this one's.
    for kind, times in result.get("spent", {}).items():
        for name, (n, t) in times.items():
            now = SPENT[kind].get(name, (0, 0.0))
            SPENT[kind][name] = (n + now[0], round(t + now[1], 2))
    result["spent"] = SPENT
    with open(out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
