"""The .deb and its systemd units: installed, upgraded while running,
removed, purged and installed again; the units looked at from outside;
one idlespin per CPU beside busy work placed as services and login
sessions are placed. Form "deb"; form "rpm", the .rpm's life cycle under
Debian's rpm. Each ends with nothing of idlespin's left."""
import glob
import os
import signal
import time

import measure
import proc
from proc import (CG, SCHED_IDLE, SPIN, idle_in, kill, left, listing, no_jobs,
                  outside_books, phase, procs_dir, read, sh, settled,
                  spinning, stat_fields, step, until)

UNITS = "/etc/systemd/system"
TEMPLATE = "[Service]\nExecStart={}\n"
# Ways of running one spinner per CPU: the shipped units, the shipped units
# changed by a drop-in, and services users would write themselves.
# name -> (files to write, units to start)
DESIGNS = {
    "shipped": ({}, ["idlespin.target"]),
    "slice only": ({"idlespin@.service.d/variant.conf":
                    "[Service]\nCPUWeight=\n"}, ["idlespin.target"]),
    "instance only": ({"idlespin@.service.d/variant.conf":
                       "[Service]\nSlice=system.slice\n"}, ["idlespin.target"]),
    "plain service": ({"alt@.service": TEMPLATE.format(SPIN)}, None),
    "nice 19 loop service": ({"alt@.service": TEMPLATE.format(
        f"/usr/bin/nice -n 19 /bin/sh -c '{measure.LOOP}'")}, None),
    "chrt --idle loop service": ({"alt@.service": TEMPLATE.format(
        f"/usr/bin/chrt --idle 0 /bin/sh -c '{measure.LOOP}'")}, None),
}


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
    try:
        sh("systemctl", "is-system-running", "--wait", check=False, timeout=60)
    except Exception:
        pass
    time.sleep(seconds)


def show(unit, props):
    return dict(line.split("=", 1) for line in sh(
        "systemctl", "show", "-p", props, unit).stdout.splitlines())


def status(unit):
    return sh("systemctl", "status", "--no-pager", "-n", "20", unit,
              check=False).stdout[-2000:]


def cpu_files(cgroup):
    """The group's CPU weight as the kernel holds it: cpu.weight and cpu.idle
    (kernel 5.15 and later) on v2, cpu.shares on v1."""
    d = measure.cpu_dir(cgroup)
    names = ("cpu.shares",) if not os.path.exists(f"{CG}/cgroup.controllers") \
        else ("cpu.weight", "cpu.idle")
    return {n: int(read(f"{d}/{n}")) for n in names
            if os.path.exists(f"{d}/{n}")}


def running():
    """Each instance's program and policy, after its units settled. A
    simple service's start is done once it is forked: under emulation its
    sandbox takes a while more before the program runs (systemd's own
    executable until then), so wait for that, 30 s at most; that wait
    is the settling, with no fixed pause of its own. Read from /proc, with
    one systemctl call for the pids."""
    settle(0)

    def look():
        got = []
        for unit, props in sorted(shown(instances(), "MainPID").items()):
            pid = int(props["MainPID"])
            try:
                got.append({"unit": unit, "pid": pid,
                            "exe": os.readlink(f"/proc/{pid}/exe"),
                            "policy": int(stat_fields(pid)[38])})
            except (FileNotFoundError, ProcessLookupError):
                got.append({"unit": unit, "pid": pid, "dead": None})
        return got

    def done(got):
        # Exec'd is not yet idle: the program's first call makes it so.
        return all(i.get("exe") == SPIN and i.get("policy") == SCHED_IDLE
                   for i in got)
    got = until(look, done, 30)
    for i in got:
        if "dead" in i:
            i["dead"] = status(i["unit"])
    return got


class Designs:
    """The spinners of each design, for the placements: started, and
    stopped; a design's files stay until another design comes."""

    def __init__(self):
        self.current = None

    def start(self, name):
        if self.current not in (None, name):
            forget_design(self.current)
        self.current = name
        files, units = DESIGNS[name]
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(UNITS, rel)), exist_ok=True)
            with open(os.path.join(UNITS, rel), "w") as f:
                f.write(text)
        if files:
            sh("systemctl", "daemon-reload")
        sh("systemctl", "start",
           *(units or [f"alt@{i}.service" for i in range(proc.NCPU)]))
        spinners = [i["unit"] for i in running() if i.get("exe") == SPIN]
        return ([p["ControlGroup"] for p in
                 shown(spinners, "ControlGroup").values()], len(spinners))

    def stop(self, name):
        files, units = DESIGNS[name]
        sh("systemctl", "stop", *(units or ["alt@*.service"]))


def forget_design(name):
    files, _ = DESIGNS[name]
    for rel in files:
        os.remove(os.path.join(UNITS, rel))
    sh("systemctl", "stop", "idlespin.slice")
    sh("systemctl", "daemon-reload")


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


def checks():
    r = {}
    units = [p for p in sh("dpkg", "-L", "idlespin").stdout.split()
             if "/systemd/system/" in p]
    r["unit_files"] = units
    v = sh("systemd-analyze", "verify", *units, check=False)
    r["verify"] = {"rc": v.returncode, "output": v.stdout + v.stderr}
    r["nproc"] = proc.NCPU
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

def wanted():
    """Links that would start anything of idlespin's at boot."""
    return sorted(p for p in glob.glob("/etc/systemd/system/*.wants/*")
                  if "idlespin" in p)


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


def all_idle(seconds=90):
    """Once one idle instance runs per CPU in idlespin.slice, or after
    SECONDS: what ran."""
    pattern = r":/idlespin\.slice/idlespin@[0-9]+\.service$"
    until(lambda: idle_in(pattern)[0], lambda good: len(good) == proc.NCPU,
          seconds, every=0.2)
    no_jobs()
    good, other = idle_in(pattern)
    return {"nproc": proc.NCPU, "idle": len(good), "other": len(other),
            "units": instances()}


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
    r["left"] = left(before, outside_books)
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


def placed(plan, r, row):
    """The plan's placements beside the units' spinners, into r["shares"]."""
    r["shares"] = []
    with phase("placements"):
        row.at("placements")
        measure.placements(plan["runs"], Designs(), measure.systemd_work,
                           row.measure, r["shares"], row.save)


def deb(boot, plan, r, row):
    """The .deb's life cycle where there is a newer one to upgrade to, the
    checks of the units, the placements; then purged, with nothing left."""
    before = listing()
    newer = plan.get("newer")
    if newer:
        r["deb_cycle"] = {}
        with phase(".deb life cycle"):
            row.at(".deb life cycle")
            r["deb_cycle"] = life_cycle("deb", plan["deb"], newer["deb"], before)
        row.save()
    else:
        step(r, "dpkg", "dpkg", "-i", plan["deb"])
    if plan.get("checks"):
        with phase("checks of the units"):
            row.at("checks of the units")
            r["checks"] = checks()
        row.save()
    placed(plan, r, row)
    clean_up()
    step(r, "purge", "dpkg", "-P", "idlespin")
    r["ended"] = left(before, outside_books)


def rpm(boot, plan, r, row):
    """The .rpm's life cycle, on a system the .deb has left."""
    # The image leaves out /usr/share/doc, which every system has and no
    # .rpm owns.
    os.makedirs("/usr/share/doc", exist_ok=True)
    before = settled()
    r["rpm"] = sh("rpm", "--version").stdout.strip()
    with phase(".rpm life cycle"):
        row.at(".rpm life cycle")
        r.update(life_cycle("rpm", plan["rpm"], plan["newer_rpm"], before))
