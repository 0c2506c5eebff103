"""Run idlespin for a while on a machine that may be shared and watch it:
one thread at the idle policy all along; memory, threads and descriptors
that do not drift; CPU time that keeps growing; the CPU taken whenever the
machine has some spare, and given up to busy work of the same session.
Then end it at a random moment and check that it left nothing behind.

usage: soak.py [--seconds N] [--wine LOADER] BINARY
A short run is part of the tests; a long one is, say, --seconds 1800.
Under Wine it exits 77, skipped, where Wine cannot run here.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
SCHED_IDLE = 5
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def cpu_ns(pid):
    """CPU time of all the process's threads, in ns, from the scheduler."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def idle_seconds(cpus):
    """Idle time so far of the given CPUs together, from /proc/stat."""
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() \
                    and int(name[3:]) in cpus:
                total += int(fields[3]) + int(fields[4])  # idle, iowait
    return total / TICK


def sample(pid, cpus):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {
        "t": time.monotonic(),
        "rss": int(status["VmRSS"].split()[0]),
        "vsz": status["VmSize"].strip(),
        "threads": sorted(os.listdir(f"/proc/{pid}/task")),
        "policy": int(fields[38]),
        "fds": sorted(os.listdir(f"/proc/{pid}/fd")),
        "cpu": cpu_ns(pid) / 1e9,
        "idle": idle_seconds(cpus),
    }


def busy_workers(cpus):
    """Busy loops of normal priority in this session, one pinned to each
    CPU, so that no CPU is left to the spinner by uneven balancing."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"],
                             preexec_fn=lambda c=c: os.sched_setaffinity(0, {c}))
            for c in sorted(cpus)]


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def trend_kb(values):
    """How much the last third of the values lies above the first third."""
    third = max(1, len(values) // 3)
    return statistics.median(values[-third:]) - statistics.median(values[:third])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--wine")
    ap.add_argument("binary")
    args = ap.parse_args()
    interval = min(1, args.seconds / 10)
    # How often the spinner is made to give way: a few times a long run.
    probe_every = max(args.seconds / 3, min(300, args.seconds / 2))

    with tempfile.TemporaryDirectory() as cwd, \
            tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home}
        argv = [os.path.abspath(args.binary)]
        # Ctrl+C, as from a terminal; under Wine that is the console's
        # business, so there it is ended from outside.
        signals = [signal.SIGINT]
        if args.wine:
            version = subprocess.run([args.wine, "--version"],
                                     capture_output=True, text=True)
            if version.returncode != 0:
                print("skipped: Wine cannot run here: " + version.stderr.strip())
                return 77
            # Wine keeps files of its own in HOME, TMPDIR and its prefix;
            # there only the working directory must stay empty.
            env = {**os.environ, "WINEDEBUG": "-all"}
            argv = [args.wine, "Z:" + argv[0].replace("/", "\\")]
            signals = [signal.SIGTERM, signal.SIGKILL]
            subprocess.run([args.wine, "wineboot", "-i"], env=env, check=True,
                           capture_output=True, timeout=600)
        proc = subprocess.Popen(argv, cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(
                                    signal.SIGINT, signal.SIG_DFL))
        workers, yields = [], []
        try:
            cpus = os.sched_getaffinity(proc.pid)
            # Past start-up: natively, once at the idle policy; under Wine,
            # where start-up on a busy machine is long and the priority
            # is not Linux's, once it has spun a while.
            def starting():
                if args.wine:
                    return cpu_ns(proc.pid) < 0.5e9
                return sample(proc.pid, cpus)["policy"] != SCHED_IDLE
            deadline = time.monotonic() + 120
            while proc.poll() is None and time.monotonic() < deadline \
                    and starting():
                time.sleep(0.1)
            samples = [sample(proc.pid, cpus)]
            end = samples[0]["t"] + args.seconds
            next_probe = samples[0]["t"] + probe_every / 2
            while time.monotonic() < end and proc.poll() is None:
                # Busy work beside it: the Linux program must give way.
                # (Wine does not map Windows priorities to Linux ones.)
                if not args.wine and time.monotonic() >= next_probe:
                    next_probe += probe_every
                    workers = busy_workers(cpus)
                    time.sleep(0.5)
                    before = sample(proc.pid, cpus)
                    time.sleep(2)
                    after = sample(proc.pid, cpus)
                    stop(workers)
                    yields.append((after["cpu"] - before["cpu"])
                                  / (after["t"] - before["t"]))
                    samples.append(sample(proc.pid, cpus))
                    continue
                time.sleep(interval)
                samples.append(sample(proc.pid, cpus))
            # End it at a random moment within one more interval.
            time.sleep(random.uniform(0, interval))
            sig = random.choice(signals)
            still_running = proc.poll() is None
            proc.send_signal(sig)
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:  # not ended by it: judged below
                proc.kill()
                out, err = proc.communicate()
        finally:
            stop(workers)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if args.wine:
                subprocess.run(["wineserver", "-k"], env=env)
        left = os.listdir(cwd) + ([] if args.wine else os.listdir(home))
        if left:
            print("left behind:", left)

    # Per window: the spinner's CPU time, and what the CPUs it may use had
    # spare, that is its own time plus their idle time, at most one CPU.
    windows = []
    for a, b in zip(samples, samples[1:]):
        wall = b["t"] - a["t"]
        took = (b["cpu"] - a["cpu"]) / wall
        spare = min(1, took + (b["idle"] - a["idle"]) / wall)
        windows.append((took, spare))
    # Over all windows with a CPU's worth spare: a single thread cannot be
    # on every CPU that goes idle for a moment, so not window by window.
    free = [(took, spare) for took, spare in windows if spare > 0.5]
    harvest = (sum(t for t, _ in free) / sum(s for _, s in free)) if free \
        else None
    # Beside busy work an idle thread may wait a second or more for a turn.
    spans, at = [], samples[0]
    for s in samples[1:]:
        if s["t"] - at["t"] >= 10 or s is samples[-1]:
            spans.append(s["cpu"] - at["cpu"])
            at = s
    first, rss = samples[0], [s["rss"] for s in samples]
    for key in ("rss", "vsz", "threads", "fds"):
        moved = [i for i, s in enumerate(samples) if s[key] != first[key]]
        if moved:
            i = moved[0]
            print(f"{key} moved at {samples[i]['t'] - first['t']:.0f} s "
                  f"(sample {i}): {first[key]} -> {samples[i][key]}, "
                  f"last {samples[-1][key]}")
    checks = {
        "still running at the end": still_running,
        "CPU time growing over every 10 s":
            bool(spans) and all(grew > 0 for grew in spans),
        "resident memory within 16 pages":
            max(rss) - min(rss) <= 16 * PAGE_KB,
        "resident memory not growing": trend_kb(rss) <= PAGE_KB,
        "virtual memory steady": all(s["vsz"] == first["vsz"] for s in samples),
        "threads steady": all(s["threads"] == first["threads"] for s in samples),
        "descriptors steady": all(s["fds"] == first["fds"] for s in samples),
        f"ended by {sig.name}": proc.returncode == -sig,
        "no output": (out, err) == (b"", b""),
        "nothing left behind": left == [],
    }
    # Tick-based idle time and migration make this loose, and a few
    # seconds' worth of spare CPU are needed to judge it at all.
    spare_total = sum(s for _, s in free) * interval
    if spare_total >= 3:
        checks["takes what the CPUs have spare"] = harvest > 0.8
    else:
        print(f"skip takes what the CPUs have spare: the machine had only "
              f"{spare_total:.1f} CPU-seconds spare")
    if not args.wine:
        checks.update({
            "one thread": all(len(s["threads"]) == 1 for s in samples),
            "idle policy all along":
                all(s["policy"] == SCHED_IDLE for s in samples),
            "gives way to busy work": bool(yields) and max(yields) < 0.05,
        })
    print(f"{len(samples)} samples over {samples[-1]['t'] - first['t']:.0f} s: "
          f"RSS {min(rss)}-{max(rss)} kB, VSZ {first['vsz']}, "
          f"threads {len(first['threads'])}, "
          f"descriptors {len(first['fds'])}; "
          f"{len(free)} windows with a spare CPU, harvest "
          f"{'-' if harvest is None else f'{harvest:.3f}'} (worst window "
          f"{min((t / s for t, s in free), default=0):.3f}); "
          f"CPU share median {statistics.median(t for t, _ in windows):.3f}"
          f", least {min(t for t, _ in windows):.4f}; share beside busy "
          f"work {', '.join(f'{y:.4f}' for y in yields) or '-'}")
    for what, ok in checks.items():
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
    failed = list(checks.values()).count(False)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
