"""What a host's monitoring reads with idlespin running: one spinner per CPU
this process may use (run it under taskset), idle and beside a busy loop on
the first of them, the spinners at nice 19 in an idle CPU cgroup, as the
units run them in their idle slice (without it they would take from
other sessions' work).  Read
over a window each: /proc/stat's lines of those CPUs by mode, the load
average, and a real node_exporter's node_cpu_seconds_total of those CPUs,
node_load1 and the harvest's idlespin_cpu_seconds_total, written by the
harvest script itself from the spinners' own CPU count (a cpuacct group,
the count systemd reads for a slice on cgroup v1).

usage: measure.py [--seconds S] PROGRAM RESULTS.json
       measure.py --readme README.md RESULTS.json   (its table only)
"""
import argparse
import json
import os
import platform
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
HARVEST = os.path.join(HERE, "..", "systemd", "idlespin-harvest.in")
MODES = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
ACCT = "/sys/fs/cgroup/cpuacct"
CPU = "/sys/fs/cgroup/cpu"
# systemctl as the harvest asks it, answered from the spinners' group.
SYSTEMCTL = """#!/bin/sh
cat "$IDLESPIN_ACCT/cpuacct.usage"
"""


def proc_stat(cpus):
    """{mode: seconds} summed over CPUS, from /proc/stat."""
    tick = os.sysconf("SC_CLK_TCK")
    got = dict.fromkeys(MODES, 0.0)
    with open("/proc/stat") as f:
        for line in f:
            name, *v = line.split()
            if re.fullmatch(r"cpu\d+", name) and int(name[3:]) in cpus:
                for mode, x in zip(MODES, v):
                    got[mode] += int(x) / tick
    return got


def scrape(port, cpus):
    """node_exporter's figures: {mode: seconds} over CPUS, load1, harvest."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics") as r:
        text = r.read().decode()
    got = {"modes": dict.fromkeys(MODES, 0.0), "load1": None, "harvest": None}
    for line in text.splitlines():
        m = re.fullmatch(r'node_cpu_seconds_total\{cpu="(\d+)",mode="(\w+)"\} (\S+)',
                         line)
        if m and int(m[1]) in cpus and m[2] in got["modes"]:
            got["modes"][m[2]] += float(m[3])
        elif line.startswith("node_load1 "):
            got["load1"] = float(line.split()[1])
        elif line.startswith("idlespin_cpu_seconds_total "):
            got["harvest"] = float(line.split()[1])
    return got


def cpu_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(argv, cpu, nice=0):
    def pin():
        os.sched_setaffinity(0, {cpu})
        os.nice(nice)
    return subprocess.Popen(argv, preexec_fn=pin)


def stop(procs):
    for p in procs:
        p.send_signal(signal.SIGTERM)
    for p in procs:
        p.wait()


class Host:
    """Spinners as the units run them, the harvest's file written from
    their count, and a real node_exporter reading it on the loopback;
    gone, with every process it started, when done."""
    BUSY = [sys.executable, "-c", "while True: pass"]

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory()
        tmp = self.tmp.name
        self.acct = os.path.join(ACCT, f"idlespin-measure-{os.getpid()}")
        self.group = os.path.join(CPU, f"idlespin-measure-{os.getpid()}")
        os.mkdir(self.acct)
        os.mkdir(self.group)
        with open(os.path.join(self.group, "cpu.idle"), "w") as f:
            f.write("1")
        self.prom, bindir = os.path.join(tmp, "prom"), os.path.join(tmp, "bin")
        os.mkdir(self.prom)
        os.mkdir(bindir)
        with open(os.path.join(bindir, "systemctl"), "w") as f:
            f.write(SYSTEMCTL)
        os.chmod(os.path.join(bindir, "systemctl"), 0o755)
        self.env = {**os.environ, "PATH": bindir + ":" + os.environ["PATH"],
                    "IDLESPIN_ACCT": self.acct}
        self.procs = []
        self.harvest()
        self.port = free_port()
        self.exporter = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.port}",
             "--collector.disable-defaults", "--collector.cpu",
             "--collector.loadavg", "--collector.textfile",
             f"--collector.textfile.directory={self.prom}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def spin(self, program, cpus):
        """One spinner on each of CPUS, at nice 19 in the idle group."""
        procs = [start([program], c, 19) for c in cpus]
        self.procs += procs
        for p in procs:
            for g in (self.acct, self.group):
                with open(os.path.join(g, "cgroup.procs"), "w") as f:
                    f.write(str(p.pid))
        return procs

    def work(self, cpu):
        """A busy loop at normal priority on CPU."""
        p = start(self.BUSY, cpu)
        self.procs.append(p)
        return p

    def stop(self):
        stop(self.procs)
        self.procs = []

    def harvest(self):
        subprocess.run(["sh", HARVEST, self.prom], env=self.env, check=True)

    def harvested(self):
        """The spinners' CPU time, in seconds."""
        with open(os.path.join(self.acct, "cpuacct.usage")) as f:
            return int(f.read()) / 1e9

    def __exit__(self, *exc):
        try:
            self.stop()
            self.exporter.terminate()
            self.exporter.wait()
        finally:
            os.rmdir(self.acct)
            os.rmdir(self.group)
            self.tmp.cleanup()


def window(cpus, host, seconds, work):
    def harvest_now():
        host.harvest()
        return scrape(host.port, cpus)
    a_stat, a_load, a_t = proc_stat(cpus), loadavg(), time.monotonic()
    a, a_work = harvest_now(), [cpu_time(p.pid) for p in work]
    time.sleep(seconds)
    b_stat, b_load = proc_stat(cpus), loadavg()
    b, b_work = harvest_now(), [cpu_time(p.pid) for p in work]
    t = time.monotonic() - a_t
    share = len(cpus) * t
    return {
        "seconds": round(t, 1),
        "proc_stat": {m: round(100 * (b_stat[m] - a_stat[m]) / share, 1)
                      for m in MODES},
        "node_cpu": {m: round(100 * (b["modes"][m] - a["modes"][m]) / share, 1)
                     for m in MODES},
        "loadavg": [a_load, b_load],
        "node_load1": b["load1"],
        # in CPUs
        "harvest": round((b["harvest"] - a["harvest"]) / t, 3),
        "busy": round(sum(b["modes"][m] - a["modes"][m] for m in MODES
                          if m not in ("idle", "iowait", "steal")) / t, 3),
        "work_own": round(sum(y - x for x, y in zip(a_work, b_work)) / t, 3),
    }


def measure(program, seconds):
    cpus = sorted(os.sched_getaffinity(0))
    res = {"date": time.strftime("%Y-%m-%d"), "cpus": cpus,
           "machine_cpus": os.cpu_count(), "kernel": platform.release(),
           "seconds": seconds, "conditions": {}}
    with Host() as host:
        time.sleep(1)
        for name, spin, work in (("nothing", False, False),
                                 ("a busy loop on one CPU", False, True),
                                 ("spinners", True, False),
                                 ("spinners and a busy loop on one CPU", True, True)):
            procs = host.spin(program, cpus) if spin else []
            loops = [host.work(cpus[0])] if work else []
            try:
                time.sleep(2)
                idle = sum(os.sched_getscheduler(p.pid) == os.SCHED_IDLE
                           for p in procs)
                r = window(cpus, host, seconds, loops)
                r["spinners"], r["at_sched_idle"] = len(procs), idle
                res["conditions"][name] = r
                print(name, r, file=sys.stderr)
            finally:
                host.stop()
    return res


def table(res):
    cpus = res["cpus"]
    span = f"{cpus[0]}-{cpus[-1]}" if cpus == list(range(cpus[0], cpus[-1] + 1)) \
        else ",".join(map(str, cpus))
    lines = [
        f"Measured {res['date']} on this project's machine ({res['machine_cpus']} "
        f"CPUs, kernel {res['kernel']}), on CPUs {span}, {res['beside']}: "
        f"one spinner per CPU at nice 19 in an idle CPU cgroup, the busy loop "
        f"at normal priority on CPU {cpus[0]}, windows of {res['seconds']:g} s. "
        f"Shares are of CPUs {span}; load averages are the whole machine's; "
        f"CPUs are CPUs' worth of time.", "",
        "| running | `/proc/stat` user / nice / system / idle | node_exporter user / nice / system / idle | load average, start → end (`node_load1`) | harvest | busy − harvest | the loop's own CPU time |",
        "|---|---|---|---|---|---|---|"]
    for name, r in res["conditions"].items():
        def modes(d):
            return " / ".join(f"{d[m]:.1f}%" for m in ("user", "nice", "system", "idle"))
        if r["spinners"]:
            name += f" ({r['at_sched_idle']} of {r['spinners']} at `SCHED_IDLE`)"
        lines.append(
            f"| {name} | {modes(r['proc_stat'])} | {modes(r['node_cpu'])} | "
            f"{r['loadavg'][0]:.2f} → {r['loadavg'][1]:.2f} ({r['node_load1']:.2f}) | "
            f"{r['harvest']:.3f} | {r['busy'] - r['harvest']:.3f} | "
            f"{r['work_own']:.3f} |")
    return "\n".join(lines)


BEGIN = "<!-- table: made by measure.py from results.json; do not edit -->"
END = "<!-- end of table -->"


def readme(path, res):
    with open(path) as f:
        text = f.read()
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(f"{head}{BEGIN}\n{table(res)}\n{END}{tail}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--beside", default="nothing else running",
                    help="what else ran on the machine meanwhile, for the table")
    ap.add_argument("--readme", help="a README whose table to replace")
    ap.add_argument("program", nargs="?")
    ap.add_argument("results")
    a = ap.parse_args()
    if a.program:
        res = measure(a.program, a.seconds)
        res["beside"] = a.beside
        with open(a.results, "w") as f:
            json.dump(res, f, indent=1)
            f.write("\n")
    else:
        with open(a.results) as f:
            res = json.load(f)
    if a.readme:
        readme(a.readme, res)


if __name__ == "__main__":
    main()
