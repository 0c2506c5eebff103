"""How much idle CPU idlespin harvests and how little it takes from real
work, beside what users would run instead, started in each way users start it.

usage: bench.py [--quick] [--rounds N] [--seconds S] --build DIR
                [--wine-build DIR] OUT
DIR is a native build tree (idlespin and bench/ helpers); OUT gets
results.json and bench.png. The table goes to standard output.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
LOOP = "while :; do :; done"


def neighbours(build):
    spin = os.path.join(build, "idlespin")
    plain = os.path.join(build, "bench", "busyloop")
    return {
        "none": None,
        "idlespin": [spin],
        "nice 19 loop": ["nice", "-n", "19", plain],
        "chrt --idle shell loop": ["chrt", "--idle", "0", "sh", "-c", LOOP],
        "stress-ng --sched idle": ["stress-ng", "--cpu", "1", "--sched", "idle",
                                   "--timeout", "1h", "--quiet"],
        "normal loop": [plain],
    }


class Cgroup:
    """A CPU cgroup with cpu.idle set, v1 or v2, removed when done."""

    def __init__(self):
        self.path, self.why = None, None
        for root, parent_control in (("/sys/fs/cgroup/cpu", None),
                                     ("/sys/fs/cgroup", "cgroup.subtree_control")):
            if not os.path.isdir(root) or (parent_control and not os.path.exists(
                    os.path.join(root, "cgroup.controllers"))):
                continue
            path = os.path.join(root, f"idlespin-bench-{os.getpid()}")
            try:
                if parent_control:
                    with open(os.path.join(root, parent_control), "w") as f:
                        f.write("+cpu")
                os.mkdir(path)
                with open(os.path.join(path, "cpu.idle"), "w") as f:
                    f.write("1")
                self.path = path
                return
            except OSError as e:
                self.why = f"{path}: {e.strerror}"
                if os.path.isdir(path):
                    os.rmdir(path)
        self.why = self.why or "no CPU cgroup controller mounted"

    def join(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def remove(self):
        if self.path:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    return
                except OSError:
                    time.sleep(0.1)  # the last member is still exiting


def modes(cgroup):
    """Ways of starting a neighbour: name -> code run in the child, or None
    where the machine cannot. Each puts the neighbour in a process group of
    its own, so that it can be stopped with whatever it started."""
    def own_session():
        os.setsid()

    def autogroup_nice():
        os.setsid()
        with open("/proc/self/autogroup", "w") as f:
            f.write("19")

    def idle_cgroup():
        os.setsid()
        cgroup.join()

    result = {"same session": own_group, "own session": own_session,
              "own session, autogroup nice 19": autogroup_nice}
    result["own session, idle cgroup"] = idle_cgroup if cgroup.path else None
    return result


def tree_cpu(pid):
    """CPU seconds of pid and its descendants so far."""
    total = 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total = (int(fields[11]) + int(fields[12])) / TICK
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                total += sum(tree_cpu(int(c)) for c in f.read().split())
    except (FileNotFoundError, ProcessLookupError):
        pass
    return total


def own_group():
    os.setpgid(0, 0)


class Neighbour:
    def __init__(self, argv, cpu=None, setup=own_group):
        self.proc = None
        if argv:
            pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
            self.proc = subprocess.Popen([*pin, *argv], preexec_fn=setup,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def run(argv):
    return subprocess.run(argv, check=True, capture_output=True,
                          text=True).stdout.split()


def worker(build, seconds, cpu=None):
    """(CPU share, rounds per second) of one worker run."""
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    rounds, cpu_time, wall = map(float, run(
        [*pin, os.path.join(build, "bench", "worker"), str(seconds)]))
    return cpu_time / wall, rounds / wall


def spread(xs):
    return (max(xs) - min(xs)) if xs else 0.0


def interference(args, hood, ways, cpu, log):
    """Neighbour beside one worker pinned to one CPU, rounds interleaved."""
    raw = {}  # (neighbour, mode) -> [(share, rate)]
    for r in range(args.rounds):
        for name, argv in hood.items():
            for mode, setup in (ways.items() if argv else [("baseline", None)]):
                if argv and setup is None:
                    continue
                n = Neighbour(argv, cpu, setup)
                try:
                    time.sleep(args.settle)
                    raw.setdefault((name, mode), []).append(
                        worker(args.build, args.seconds, cpu))
                finally:
                    n.stop()
        log(f"interference round {r + 1}/{args.rounds} done")
    base = raw[("none", "baseline")]
    base_share = statistics.median(s for s, _ in base)
    base_rate = statistics.median(r for _, r in base)
    table = {}
    for (name, mode), xs in raw.items():
        taken = [max(0.0, base_share - s) for s, _ in xs]
        rate = [r / base_rate for _, r in xs]
        table.setdefault(name, {})[mode] = {
            "cpu_taken": statistics.median(taken), "cpu_taken_spread": spread(taken),
            "throughput": statistics.median(rate), "throughput_spread": spread(rate),
            "runs": len(xs)}
    return table


def whole_machine(args, hood, log):
    """One neighbour and one worker per logical processor, unpinned."""
    n = os.cpu_count()
    wanted = ["none", "idlespin", "nice 19 loop", "normal loop"]
    raw = {}
    for _ in range(args.rounds):
        for name in wanted:
            spinners = [Neighbour(hood[name]) for _ in range(n)] \
                if hood[name] else []
            try:
                time.sleep(args.settle)
                procs = [subprocess.Popen(
                    [os.path.join(args.build, "bench", "worker"), str(args.seconds)],
                    stdout=subprocess.PIPE, text=True) for _ in range(n)]
                rates = [float(p.communicate()[0].split()[0]) for p in procs]
                raw.setdefault(name, []).append(sum(rates))
            finally:
                for s in spinners:
                    s.stop()
    log("whole machine done")
    base = statistics.median(raw["none"])
    return {name: {"throughput": statistics.median(v) / base,
                   "throughput_spread": spread([x / base for x in v])}
            for name, v in raw.items()}


def idle_seconds(cpu):
    """Idle time of one CPU so far, from /proc/stat."""
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name == f"cpu{cpu}":
                return (int(fields[3]) + int(fields[4])) / TICK
    return 0.0


def harvest(args, hood, cpu, spare):
    """Each neighbour alone on a CPU: its CPU time over wall time.  Into
    spare, what the CPU had left beyond other work on the machine: the
    neighbour's own time and the CPU's idle time, over wall time."""
    result = {}
    for name, argv in hood.items():
        if not argv:
            continue
        n = Neighbour(argv, cpu)
        try:
            time.sleep(args.settle)
            c0, i0, t0 = tree_cpu(n.proc.pid), idle_seconds(cpu), time.monotonic()
            time.sleep(args.seconds)
            wall = time.monotonic() - t0
            result[name] = (tree_cpu(n.proc.pid) - c0) / wall
            spare[name] = result[name] + (idle_seconds(cpu) - i0) / wall
        finally:
            n.stop()
    return result


def latency(args, hood, cpu):
    """A periodic normal-priority sleeper on the neighbour's CPU."""
    raw = {}
    for _ in range(args.rounds):
        for name, argv in hood.items():
            n = Neighbour(argv, cpu)
            try:
                time.sleep(args.settle)
                raw.setdefault(name, []).append(list(map(float, run(
                    ["taskset", "-c", str(cpu),
                     os.path.join(args.build, "bench", "wakeup"),
                     str(args.seconds)]))))
            finally:
                n.stop()
    return {name: {key: statistics.median(v[i] for v in vs)
                   for i, key in enumerate(("p50_us", "p99_us", "max_us"))}
            | {"p99_spread_us": spread([v[1] for v in vs])}
            for name, vs in raw.items()}


def footprint(args):
    """Memory, size and start-up of each build's program: the glibc one the
    benchmark runs, and the static ones that ship."""
    result = {}
    for tree in [args.build] + (args.also_build or []):
        spin = os.path.join(tree, "idlespin")
        name = os.path.basename(os.path.normpath(tree))
        n = Neighbour([spin])
        try:
            time.sleep(0.3)
            with open(f"/proc/{n.proc.pid}/smaps_rollup") as f:
                mem = {k: int(v.split()[0]) for k, v in
                       (line.split(":", 1) for line in f if ":" in line)
                       if k in ("Rss", "Pss")}
        finally:
            n.stop()
        median, worst = map(float, run([os.path.join(args.build, "bench", "startup"),
                                        str(5 if args.quick else 200), spin]))
        result[name] = {"rss_kb": mem["Rss"], "pss_kb": mem["Pss"],
                        "bytes": os.path.getsize(spin),
                        "start_to_idle_us_median": median,
                        "start_to_idle_us_max": worst}
    for tree in args.wine_build or []:
        exe = os.path.join(tree, "idlespin.exe")
        if os.path.exists(exe):
            result[os.path.basename(tree)] = {"bytes": os.path.getsize(exe)}
    return result


def wine(args):
    """Time from start until GetThreadPriority reads -15, under Wine."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from wineprefix import windows_path
    result = {}
    for tree in args.wine_build or []:
        cache = os.path.join(tree, "CMakeCache.txt")
        loader = "wine"
        with open(cache) as f:
            for line in f:
                if line.startswith("WINE:"):
                    loader = line.split("=", 1)[1].strip()
        env = {**os.environ, "WINEPREFIX": os.path.abspath(os.path.join(tree, "wineprefix")),
               "WINEDEBUG": "-all"}
        name = os.path.basename(tree)
        if subprocess.run([loader, "--version"], env=env,
                          capture_output=True).returncode != 0:
            result[name] = "Wine cannot run here"
            continue
        subprocess.run([loader, "wineboot", "-i"], env=env, capture_output=True)
        times = []
        for _ in range(1 if args.quick else 5):
            out = subprocess.run(
                [loader, os.path.join(tree, "tests", "winprobe.exe"),
                 windows_path(os.path.join(tree, "idlespin.exe")),
                 "none", "0", "0"], env=env, capture_output=True,
                text=True).stdout
            for line in out.splitlines():
                if line.startswith("ms_to_idle="):
                    times.append(int(line.split("=")[1]))
        subprocess.run(["wineserver", "-k"], env=env)
        result[name] = {"ms_to_idle_median": statistics.median(times)} \
            if times else "no reading"
    return result


def markdown(res):
    lines = []
    inter = res["interference"]
    cols = [m for m in res["modes"] if res["modes"][m]]
    lines.append("CPU taken from a busy normal worker on the same CPU "
                 "(median of %d, spread in brackets); worker throughput "
                 "relative to running alone" % res["rounds"])
    lines.append("")
    lines.append("| neighbour | " + " | ".join(cols) + " | harvest of a free CPU |")
    lines.append("|---|" + "---|" * (len(cols) + 1))
    for name, by_mode in inter.items():
        if name == "none":
            continue
        cells = []
        for m in cols:
            x = by_mode.get(m)
            cells.append("—" if not x else
                         f"{100 * x['cpu_taken']:.1f}% ({100 * x['cpu_taken_spread']:.1f}), "
                         f"×{x['throughput']:.3f}")
        h = res["harvest"].get(name)
        harvest = f"{100 * h:.1f}%" if h is not None else "—"
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {harvest} |")
    skipped = [m for m in res["modes"] if not res["modes"][m]]
    for m in skipped:
        lines.append(f"\n{m}: skipped: {res['cgroup_skipped']}")
    lines.append("")
    lines.append("Whole machine, one neighbour and one worker per logical "
                 "processor: workers' throughput relative to alone")
    lines.append("")
    lines.append("| neighbour | throughput |")
    lines.append("|---|---|")
    for name, x in res["whole_machine"].items():
        lines.append(f"| {name} | ×{x['throughput']:.3f} "
                     f"(spread {x['throughput_spread']:.3f}) |")
    lines.append("")
    lines.append("Wake-up lateness of a 1 ms periodic normal thread on the "
                 "same CPU, microseconds")
    lines.append("")
    lines.append("| neighbour | p50 | p99 | max |")
    lines.append("|---|---|---|---|")
    for name, x in res["latency"].items():
        lines.append(f"| {name} | {x['p50_us']:.0f} | {x['p99_us']:.0f} "
                     f"(spread {x['p99_spread_us']:.0f}) | {x['max_us']:.0f} |")
    lines.append("")
    f = res["footprint"]
    for build, x in f.items():
        lines.append(f"Footprint, {build}: " + ", ".join(f"{k} {v}" for k, v in x.items()))
    lines.append("Wine: " + ", ".join(f"{k}: {v}" for k, v in res["wine"].items()))
    return "\n".join(lines)


def chart(res, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n in res["interference"] if n != "none"]
    cols = [m for m in res["modes"] if res["modes"][m]]
    fig, (a, b) = plt.subplots(1, 2, figsize=(13, 4.8),
                               gridspec_kw={"width_ratios": [3, 1]})
    width = 0.8 / len(cols)
    for i, m in enumerate(cols):
        ys = [100 * res["interference"][n].get(m, {}).get("cpu_taken", 0)
              for n in names]
        a.bar([j + i * width for j in range(len(names))], ys, width, label=m)
    a.set_xticks([j + 0.4 - width / 2 for j in range(len(names))], names,
                 rotation=15)
    a.set_ylabel("% of the worker's CPU taken")
    a.set_yscale("symlog", linthresh=1)
    a.set_ylim(0, 100)
    a.legend(fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0),
             ncol=len(cols))
    a.set_title("CPU taken from a busy worker on the same CPU", pad=28)
    b.bar(range(len(names)), [100 * res["harvest"].get(n, 0) for n in names])
    b.set_xticks(range(len(names)), names, rotation=60, fontsize=8)
    b.set_ylim(0, 105)
    b.set_ylabel("% of a free CPU used")
    b.set_title("Harvest")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2)
    ap.add_argument("--build", required=True)
    ap.add_argument("--wine-build", action="append")
    ap.add_argument("--also-build", action="append",
                    help="another build whose program's footprint to measure")
    ap.add_argument("out")
    args = ap.parse_args()
    args.settle = 0.3
    if args.quick:
        args.rounds, args.seconds, args.settle = 1, 0.2, 0.1
    os.makedirs(args.out, exist_ok=True)

    def log(msg):
        print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr)

    cpu = max(os.sched_getaffinity(0))
    hood = neighbours(args.build)
    cgroup = Cgroup()
    ways = modes(cgroup)
    try:
        res = {"rounds": args.rounds, "seconds": args.seconds, "cpu": cpu,
               "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release,
                           "autogroup": open("/proc/sys/kernel/sched_autogroup_enabled").read().strip()},
               "modes": {m: s is not None for m, s in ways.items()},
               "cgroup_skipped": cgroup.why}
        if not cgroup.path:
            log(f"idle cgroup column skipped: {cgroup.why}")
        res["interference"] = interference(args, hood, ways, cpu, log)
        res["whole_machine"] = whole_machine(args, hood, log)
        res["harvest_spare"] = {}
        res["harvest"] = harvest(args, hood, cpu, res["harvest_spare"])
        log("harvest done")
        res["latency"] = latency(args, hood, cpu)
        log("latency done")
        res["footprint"] = footprint(args)
        res["wine"] = wine(args)
    finally:
        cgroup.remove()
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=2)
    chart(res, os.path.join(args.out, "bench.png"))
    print(markdown(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
