"""How much idle CPU idlespin harvests and how little it takes from real
work, beside what users would run instead, started in each way users start it.

usage: bench.py [--quick] [--rounds N] [--seconds S] --build DIR
                [--also-build DIR] [--size-build DIR] [--wine-build DIR]
                [--readme FILE] OUT
       bench.py --readme FILE RESULTS
DIR is a native build tree (idlespin and bench/ helpers); OUT gets
results.json, results.md and bench.png, and the tables go to standard
output.  With --readme, the tables also replace those in FILE, between its
markers, and the results are kept beside it as results.json; given only a
results file, the tables are made again from it.
"""
import argparse
import collections
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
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

    def cpu(self):
        return tree_cpu(self.proc.pid) if self.proc else 0.0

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
    raw = {}  # (neighbour, mode) -> [(share, rate, neighbour's share)]
    for r in range(args.rounds):
        for name, argv in hood.items():
            for mode, setup in (ways.items() if argv else [("baseline", None)]):
                if argv and setup is None:
                    continue
                n = Neighbour(argv, cpu, setup)
                try:
                    time.sleep(args.settle)
                    c0, t0 = n.cpu(), time.monotonic()
                    share, rate = worker(args.build, args.seconds, cpu)
                    own = (n.cpu() - c0) / (time.monotonic() - t0)
                    raw.setdefault((name, mode), []).append((share, rate, own))
                finally:
                    n.stop()
        log(f"interference round {r + 1}/{args.rounds} done")
    base = raw[("none", "baseline")]
    base_share = statistics.median(s for s, _, _ in base)
    base_rate = statistics.median(r for _, r, _ in base)
    table = {}
    for (name, mode), xs in raw.items():
        taken = [max(0.0, base_share - s) for s, _, _ in xs]
        rate = [r / base_rate for _, r, _ in xs]
        table.setdefault(name, {})[mode] = {
            "cpu_taken": statistics.median(taken), "cpu_taken_spread": spread(taken),
            "throughput": statistics.median(rate), "throughput_spread": spread(rate),
            # What the neighbour itself ran meanwhile: unlike the worker's
            # loss, not moved by other work on the machine.
            "neighbour_cpu": statistics.median(o for _, _, o in xs),
            "runs": len(xs)}
    return table


def whole_machine(args, hood, log):
    """One neighbour and one worker per logical processor this benchmark may
    use, unpinned."""
    n = len(os.sched_getaffinity(0))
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


# cyclictest's histogram, in microseconds; later wake-ups count as overflows.
HISTOGRAM_US = 20000


def wakeups(args, hood, cpu):
    """How late a normal thread wakes on the neighbour's CPU: cyclictest at
    SCHED_OTHER, every 1 ms, each neighbour in turn, rounds interleaved and
    their histograms added up."""
    names = ["none", "idlespin", "nice 19 loop"]
    loops = 100 if args.quick else 1000
    hist = {name: collections.Counter() for name in names}
    for _ in range(args.rounds):
        for name in names:
            n = Neighbour(hood[name], cpu)
            try:
                time.sleep(args.settle)
                out = subprocess.run(
                    ["cyclictest", "--policy=other", "-i", "1000",
                     "-l", str(loops), "-a", str(cpu), "-h", str(HISTOGRAM_US),
                     "-q"], check=True, capture_output=True, text=True,
                    timeout=60 + loops / 100).stdout
            finally:
                n.stop()
            for line in out.splitlines():
                if m := re.fullmatch(r"(\d+) (\d+)", line):
                    hist[name][int(m[1])] += int(m[2])
                elif m := re.match(r"# Histogram Overflows: (\d+)", line):
                    hist[name][HISTOGRAM_US] += int(m[1])

    def percentile(h, q):
        total, seen = sum(h.values()), 0
        for us in sorted(h):
            seen += h[us]
            if seen >= q * total:
                return us
    return {name: {"p50_us": percentile(h, 0.5), "p99_us": percentile(h, 0.99),
                   "samples": sum(h.values())} for name, h in hist.items()}


# How many times the program is started to time its start-up: full, quick.
STARTUPS = {False: 200, True: 5}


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
                                        str(STARTUPS[args.quick]), spin]))
        result[name] = {"rss_kb": mem["Rss"], "pss_kb": mem["Pss"],
                        "bytes": stripped_size(tree, spin),
                        "start_to_idle_us_median": median,
                        "start_to_idle_us_max": worst}
    # Other machines' programs: their size alone.
    for tree in (args.size_build or []) + (args.wine_build or []):
        for program in ("idlespin", "idlespin.exe"):
            path = os.path.join(tree, program)
            if os.path.exists(path):
                result[os.path.basename(os.path.normpath(tree))] = {
                    "bytes": stripped_size(tree, path)}
    return result


def cache_entry(tree, key):
    """A value from a build tree's CMakeCache.txt, or None."""
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    return None


def stripped_size(tree, program):
    """The program's size as the packages ship it: stripped with its own
    build's strip."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "program")
        run([cache_entry(tree, "CMAKE_STRIP"), "-o", copy, program])
        return os.path.getsize(copy)


def wine(args):
    """Time from start until GetThreadPriority reads -15, under Wine."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from wineprefix import windows_path
    result = {}
    here = os.path.dirname(os.path.abspath(__file__))
    for tree in args.wine_build or []:
        # Without address randomization, as the tests run it (wineprefix.py).
        loader = ["setarch", "-R", cache_entry(tree, "WINE") or "wine"]
        # The x86 build's loader runs where the tests run it: through
        # qemu-i386, where this kernel runs no 32-bit code.
        qemu = cache_entry(tree, "QEMU_I386")
        if qemu and "NOTFOUND" not in qemu:
            loader[:0] = ["sh", os.path.join(here, "..", "tests", "i386-run"), qemu]
        env = {**os.environ, "WINEPREFIX": os.path.abspath(os.path.join(tree, "wineprefix")),
               "WINEDEBUG": "-all"}
        name = os.path.basename(tree)
        if subprocess.run([*loader, "--version"], env=env, capture_output=True,
                          timeout=60).returncode != 0:
            result[name] = "Wine cannot run here"
            continue
        subprocess.run([*loader, "wineboot", "-i"], env=env, capture_output=True,
                       timeout=600)
        times = []
        for _ in range(1 if args.quick else 5):
            out = subprocess.run(
                [*loader, os.path.join(tree, "tests", "winprobe.exe"),
                 windows_path(os.path.join(tree, "idlespin.exe")),
                 "none", "0", "0"], env=env, capture_output=True,
                text=True, timeout=120).stdout
            for line in out.splitlines():
                if line.startswith("ms_to_idle="):
                    times.append(int(line.split("=")[1]))
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        result[name] = {"ms_to_idle_median": statistics.median(times)} \
            if times else "no reading"
    return result


def markdown(res):
    """The tables of bench/README.md, with the conditions they were taken
    under."""
    m = res["machine"]
    lines = [
        f"Measured {res['date']} on a machine of {m['cpus']} CPUs (kernel "
        f"{m['kernel']}, autogroups {'on' if m['autogroup'] == '1' else 'off'}, "
        f"load average {m['loadavg']} at the start); the benchmark ran on "
        f"CPUs {res['cpus_used']}, the pinned work on CPU {res['cpu']}; "
        f"{res['rounds']} interleaved rounds of {res['seconds']:g} s.", "",
        "The share of a busy normal worker's CPU taken by each neighbour "
        "pinned beside it (median, spread in brackets), the worker's "
        "throughput relative to alone, and the neighbour's share of a free "
        "CPU:", ""]
    inter = res["interference"]
    cols = [m for m in res["modes"] if res["modes"][m]]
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
    for m in res["modes"]:
        if not res["modes"][m]:
            lines += ["", f"{m}: not measured: {res['cgroup_skipped']}"]
    lines += ["", "One neighbour and one worker per CPU, unpinned: the workers' "
              "throughput relative to alone", "",
              "| neighbour | throughput |", "|---|---|"]
    for name, x in res["whole_machine"].items():
        lines.append(f"| {name} | ×{x['throughput']:.3f} "
                     f"(spread {x['throughput_spread']:.3f}) |")
    lines += ["", "How late a normal thread wakes on the neighbour's CPU "
              "(cyclictest --policy=other, every 1 ms, all rounds' wake-ups "
              "together), in microseconds:", "",
              "| beside it | median | 99th percentile | wake-ups |",
              "|---|---|---|---|"]
    for name, x in res["wakeups"].items():
        lines.append(f"| {'nothing' if name == 'none' else name} | "
                     f"{x['p50_us']} | {x['p99_us']} | {x['samples']} |")
    lines += ["", "The program itself: its size as shipped (stripped), memory of a "
              "running instance (/proc/PID/smaps_rollup), and spawn to "
              f"SCHED_IDLE (bench/startup, median of {res['startups']} "
              "starts, and the slowest):", "",
              "| build | bytes | RSS | PSS | spawn to idle |", "|---|---|---|---|---|"]
    for build, x in res["footprint"].items():
        if "rss_kb" in x:
            lines.append(
                f"| {build} | {x['bytes']:,} | {x['rss_kb']} kB | {x['pss_kb']} kB | "
                f"{x['start_to_idle_us_median'] / 1000:.1f} ms "
                f"({x['start_to_idle_us_max'] / 1000:.1f}) |")
        else:
            lines.append(f"| {build} | {x['bytes']:,} | | | |")
    for build, x in res["wine"].items():
        lines += ["", f"{build} under Wine: " + (
            f"thread priority -15 read {x['ms_to_idle_median']} ms after "
            "start (median)" if isinstance(x, dict) else x)]
    return "\n".join(lines)


BEGIN = "<!-- tables: made by bench.py from results.json; do not edit -->"
END = "<!-- end of tables -->"


def write_readme(path, res):
    """The tables into path between its markers, the results beside it."""
    with open(path) as f:
        text = f.read()
    head, rest = text.split(BEGIN + "\n", 1)
    _, tail = rest.split(END, 1)
    with open(path, "w") as f:
        f.write(f"{head}{BEGIN}\n{markdown(res)}\n{END}{tail}")
    with open(os.path.join(os.path.dirname(path), "results.json"), "w") as f:
        json.dump(res, f, indent=2)
        f.write("\n")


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
    ap.add_argument("--build")
    ap.add_argument("--wine-build", action="append")
    ap.add_argument("--also-build", action="append",
                    help="another build whose program's footprint to measure")
    ap.add_argument("--size-build", action="append",
                    help="another machine's build whose program's size to read")
    ap.add_argument("--readme", help="a README whose tables to replace")
    ap.add_argument("out", help="the folder to write to, or a results file")
    args = ap.parse_args()
    if args.readme and args.out.endswith(".json"):
        with open(args.out) as f:
            write_readme(args.readme, json.load(f))
        return 0
    if not args.build:
        ap.error("--build is needed for a run")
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
        res = {"date": time.strftime("%Y-%m-%d"),
               "rounds": args.rounds, "seconds": args.seconds, "cpu": cpu,
               "cpus_used": ",".join(map(str, sorted(os.sched_getaffinity(0)))),
               "startups": STARTUPS[args.quick],
               "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release,
                           "autogroup": open("/proc/sys/kernel/sched_autogroup_enabled").read().strip(),
                           "loadavg": open("/proc/loadavg").read().split()[0]},
               "modes": {m: s is not None for m, s in ways.items()},
               "cgroup_skipped": cgroup.why}
        if not cgroup.path:
            log(f"idle cgroup column skipped: {cgroup.why}")
        res["interference"] = interference(args, hood, ways, cpu, log)
        res["whole_machine"] = whole_machine(args, hood, log)
        res["harvest_spare"] = {}
        res["harvest"] = harvest(args, hood, cpu, res["harvest_spare"])
        log("harvest done")
        res["wakeups"] = wakeups(args, hood, cpu)
        log("wake-ups done")
        res["footprint"] = footprint(args)
        res["wine"] = wine(args)
    finally:
        cgroup.remove()
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(res, f, indent=2)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(markdown(res) + "\n")
    chart(res, os.path.join(args.out, "bench.png"))
    if args.readme:
        write_readme(args.readme, res)
    print(markdown(res))
    return 0


if __name__ == "__main__":
    sys.exit(main())
