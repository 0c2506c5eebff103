"""What spinners take from busy work, the same way for every form: the
work's CPU time and theirs from the kernel's accounting, in pairs of
windows with the spinners running and stopped."""
import glob
import os
import signal
import statistics
import subprocess
import time

import proc
from proc import CG, LOOP, V1, procs_dir, read, sh, stat_fields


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
    On v1 a group may have no cpu controller: the tasks' own run time then."""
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
    return {n: (u1[n] - u0[n]) / (t1 - t0) / proc.NCPU for n in groups}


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


def far_inside(got, early):
    """Whether one pair is so far inside every bound that more would not
    change the verdict."""
    return (got["spinners"][0] <= early["spun"] and
            got["taken"][0] is not None and got["taken"][0] <= early["taken"] and
            got["alone"][0] > early["alone"])


def paired(work, spinners, m, control=False):
    """What the spinners take from the work, in pairs of windows back to
    back: one with the spinners running beside the work, one with them
    stopped (SIGSTOP: not runnable, so as if gone). Whatever the host takes
    from the guest meanwhile weighs on both windows of a pair alike, which
    it would not on windows taken a minute apart. The order alternates, so
    that a steady drift cancels. Medians over the pairs. After the first
    pair, no more where it is far inside the bounds, or, for a CONTROL
    that must fail them, far outside."""
    got = {"running": [], "alone": [], "spinners": [], "taken": []}
    stopped = False
    early = m.get("early")
    for i in range(m["windows"]):
        for beside in ((True, False) if i % 2 == 0 else (False, True)):
            if beside:
                if stopped:
                    # The kernel weighs a group by its recent load, which
                    # decays while the spinners are stopped: let it come
                    # back, or the window starts them underweighted.
                    time.sleep(RESUMED)
                w = window({"work": [work], "spinners": spinners}, m["seconds"])
                got["running"].append(w["work"])
                got["spinners"].append(w["spinners"])
            else:
                pause(spinners, signal.SIGSTOP)
                try:
                    got["alone"].append(window({"work": [work]},
                                               m["seconds"])["work"])
                finally:
                    pause(spinners, signal.SIGCONT)
            stopped = not beside
        a, r = got["alone"][-1], got["running"][-1]
        got["taken"].append((a - r) / a if a else None)
        if early and i == 0 and (got["spinners"][0] > early["control"] if control
                                 else far_inside(got, early)):
            break
    return {**{k: statistics.median(v) if None not in v else None
               for k, v in got.items()}, "pairs": len(got["alone"])}


def per_cpu(group, seconds):
    """Each of the work's tasks with the CPUs it may run on and the share of
    a CPU it got over a window: which busy loop ran short, if one did."""
    def runtimes():
        got = {}
        for t in tasks(group):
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


def busy_script():
    """One busy normal thread pinned to each CPU."""
    return "".join(f"taskset -c {c} sh -c '{LOOP}' & " for c in range(proc.NCPU)) + "wait"


# Where the work runs under systemd: another system service, or a login
# session's scope.
WORK_SLICE = {"system": "system.slice", "user": "user-0.slice"}


class Work:
    """Busy work under systemd, as a system service or in a scope in
    user.slice with a session of its own; optionally beside a unit that
    makes systemd turn the cpu controller on for that slice."""

    def __init__(self, where, cpu_on):
        slice_ = WORK_SLICE[where]
        self.units = []
        if cpu_on:
            sh("systemd-run", "--quiet", "--unit=cpu-on", f"--slice={slice_}",
               "-p", "CPUWeight=100", "sleep", "infinity")
            self.units.append("cpu-on.service")
        if where == "system":
            sh("systemd-run", "--quiet", "--unit=work", f"--slice={slice_}",
               "sh", "-c", busy_script())
            self.unit = "work.service"
        else:
            self.proc = subprocess.Popen(
                ["systemd-run", "--quiet", "--scope", "--unit=work",
                 f"--slice={slice_}", "setsid", "sh", "-c", busy_script()])
            self.unit = "work.scope"
            for _ in range(100):
                if sh("systemctl", "is-active", self.unit, check=False).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError(f"{self.unit} did not start in 10 s")
        self.units.append(self.unit)
        self.group = sh("systemctl", "show", "-P", "ControlGroup",
                        self.unit).stdout.strip()
        if self.group in ("", "/") or not os.path.isdir(procs_dir(self.group)):
            raise RuntimeError(f"{self.unit} is not running")

    def stop(self):
        sh("systemctl", "stop", *self.units, check=False)
        if hasattr(self, "proc"):
            self.proc.wait(timeout=60)


def systemd_work(run):
    return Work(run["work"], run["cpu_on"])


def placements(runs, spinners, work, m, shares, save):
    """Each run of the plan measured: busy work placed as it says beside
    spinners of its design. SPINNERS starts a design (its cgroups or pids
    and how many run) and stops it; WORK starts the work of a run. The
    spinners keep running across runs next to each other of the same
    design and autogroup setting, each with work started afresh. Each
    goes into SHARES, and is saved, as soon as it is measured."""
    i = 0
    while i < len(runs):
        design, autogroup = runs[i]["design"], runs[i]["autogroup"]
        group = [runs[i]]
        while (i + len(group) < len(runs) and
               (runs[i + len(group)]["design"],
                runs[i + len(group)]["autogroup"]) == (design, autogroup)):
            group.append(runs[i + len(group)])
        i += len(group)
        sh("sysctl", "-q", f"kernel.sched_autogroup_enabled={int(autogroup)}")
        # The spinners first: an instance's sandbox is set up in its idle
        # cgroup, before the program runs, and beside busy work that takes
        # as long as the work lets it.
        groups, count = spinners.start(design)
        try:
            for run in group:
                w = work(run)
                try:
                    got = paired(w.group, groups, m, run.get("control", False))
                    r = {**run, "instances": count, "cpus": proc.NCPU, **got}
                    if got["alone"] < 0.8:
                        # Not enough to judge by: say which of the work's
                        # loops ran short, and what else ran.
                        r["work_per_cpu"] = per_cpu(w.group, m["seconds"])
                        pause(groups, signal.SIGSTOP)
                        try:
                            r["busiest"] = busiest(m["seconds"])
                        finally:
                            pause(groups, signal.SIGCONT)
                finally:
                    w.stop()
                shares.append(r)
                save()
        finally:
            spinners.stop(design)


def cpu_dir(cgroup):
    return f"{CG}/cpu,cpuacct{cgroup}" if V1 else CG + cgroup
