"""Run inside the guest, as root under systemd: install idlespin's .deb,
upgrade, remove, purge and install it again; start its units, look at them
from outside, and measure how much CPU they take from busy work placed here
and there; the same life cycle for the .rpm. Writes JSON to the file given,
with "error" and its traceback if something broke.

usage: inside.py PLAN OUT
PLAN is JSON: {"deb": path, "newer": {"deb": path, "rpm": path, "version":
v}, "rpm": path, "checks": bool, "windows": n, "seconds": s, "runs":
[[design, where, autogroup, cpu_on]...]}; with "newer" the life cycle runs
first, with "rpm" the .rpm's last.
Works on systemd 247 and later, with cgroup v2 or the legacy v1 hierarchy.
"""
import glob
import json
import os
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
        return subprocess.run(argv, check=check, capture_output=True, text=True,
                              timeout=timeout)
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


def tasks(cgroup):
    """The thread ids in the cgroup and below it."""
    for d, _, _ in os.walk(procs_dir(cgroup)):
        yield from read(os.path.join(d, "tasks" if V1 else
                                     "cgroup.threads")).split()


def usage(cgroups):
    """CPU seconds used so far by these cgroups together. On v1 a group of
    the work's may have no cpu controller: the tasks' own run time then."""
    total = 0
    for cg in cgroups:
        if V1:
            for t in tasks(cg):
                try:
                    total += int(read(f"/proc/{t}/schedstat").split()[0]) / 1e3
                except FileNotFoundError:
                    pass
            continue
        stat = dict(line.split() for line in
                    read(os.path.join(CG + cg, "cpu.stat")).splitlines())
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


def spinning():
    """The idlespin processes on the system, by pid."""
    pids = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if read(f"{d}/comm") == "idlespin":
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


def run(plan, result, out):
    def save():
        with open(out, "w") as f:
            json.dump(result, f, indent=1)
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
    result = {"kernel": os.uname().release,
              "systemd": sh("systemctl", "--version").stdout.split("\n")[0],
              "cgroup": 1 if V1 else 2, "nproc": NCPU}
    try:
        run(plan, result, out)
    except Exception:
        result["error"] = traceback.format_exc()
    SPENT["phases"]["boot, to the test's start"] = (1, booted)
    result["spent"] = SPENT
    with open(out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
