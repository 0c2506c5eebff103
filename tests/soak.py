"""Run idlespin for a while on a machine that may be shared and watch it:
one thread at the idle policy all along; memory, threads and descriptors
that do not drift; CPU time that keeps growing; the CPU taken whenever the
machine has some spare, and given up to busy work of the same session.
Then end it at a random moment and check that it left nothing behind.

usage: soak.py [--seconds N] [--wine] BINARY
A short run is part of the tests; a long one is, say, --seconds 1800.
--wine: BINARY is a Windows program, run with WINE in a prefix of its own
(see wineprefix.py).  Exits 77, skipped, where the machine had too little
spare CPU to judge whether it takes what is spare, all else having passed.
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

import wineprefix
from harness import SCHED_IDLE, cpu_seconds, idle_seconds, stat

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
SKIP = 77


def sample(pid, cpus):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
    return {
        "t": time.monotonic(),
        "rss": int(status["VmRSS"].split()[0]),
        "vsz": status["VmSize"].strip(),
        "threads": sorted(os.listdir(f"/proc/{pid}/task")),
        "policy": int(stat(pid)[41]),
        "fds": sorted(os.listdir(f"/proc/{pid}/fd")),
        "cpu": cpu_seconds(pid),
        "idle": idle_seconds(cpus),
    }


def windows(samples):
    """Per window between samples: (CPU it took, CPU its CPUs had spare),
    as shares of one CPU, and the window's length; spare is its own time
    plus their idle time, at most one CPU."""
    for a, b in zip(samples, samples[1:]):
        wall = b["t"] - a["t"]
        took = (b["cpu"] - a["cpu"]) / wall
        yield took, min(1, took + (b["idle"] - a["idle"]) / wall), wall


# CPU-seconds spare, in windows with a CPU's worth spare, needed to judge
# whether it took them: idle time is counted in ticks, and a thread
# migrates, so a short sample says little.
SPARE_NEEDED = 3


def spare_seconds(samples):
    return sum(spare * wall for _, spare, wall in windows(samples) if spare > 0.5)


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
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("binary")
    args = ap.parse_args()
    interval = min(1, args.seconds / 10)
    # How often the spinner is made to give way: a few times a long run.
    probe_every = max(args.seconds / 3, min(300, args.seconds / 2))

    with tempfile.TemporaryDirectory() as cwd, \
            tempfile.TemporaryDirectory() as home, \
            tempfile.TemporaryFile() as out_file, \
            tempfile.TemporaryFile() as err_file:
        env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home}
        argv = [os.path.abspath(args.binary)]
        # Ctrl+C, as from a terminal; under Wine that is the console's
        # business, so there it is ended from outside.
        signals = [signal.SIGINT]
        if args.wine:
            # Wine keeps files of its own in HOME, TMPDIR and its prefix;
            # there only the working directory must stay empty.
            wineprefix.start()
            env = wineprefix.ENV
            argv = [*wineprefix.WINE, wineprefix.windows_path(argv[0])]
            signals = [signal.SIGTERM, signal.SIGKILL]
        # Its output to files: a pipe could be held open by what it starts.
        proc = subprocess.Popen(argv, cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL,
                                stdout=out_file, stderr=err_file,
                                preexec_fn=lambda: signal.signal(
                                    signal.SIGINT, signal.SIG_DFL))
        workers, yields = [], []
        try:
            cpus = os.sched_getaffinity(proc.pid)
            # Past start-up: natively, once at the idle policy; under Wine,
            # where the priority is not Linux's, once the Windows API reads
            # its thread at the idle priority.  (CPU time says nothing
            # there: under emulation Wine's own start-up is CPU-bound, and
            # on a busy machine it still maps memory and opens descriptors
            # after many seconds of it.)
            def started():
                if not args.wine:
                    return sample(proc.pid, cpus)["policy"] == SCHED_IDLE
                seen = wineprefix.wine(os.environ["WINPROBE"], "list",
                                       os.path.basename(argv[-1].replace("\\", "/")))
                return b"thread_priority=-15" in seen.stdout
            deadline = time.monotonic() + 300
            while not started():
                if proc.poll() is not None or time.monotonic() > deadline:
                    print(f"FAIL not spinning within 300 s (exit {proc.poll()})")
                    return 1
                time.sleep(0.1)
            samples = [sample(proc.pid, cpus)]
            end = samples[0]["t"] + args.seconds
            # Longer, up to three times, until it has had some spare CPU.
            last = samples[0]["t"] + 3 * args.seconds
            next_probe = samples[0]["t"] + probe_every / 2
            while proc.poll() is None and (
                    time.monotonic() < end or
                    time.monotonic() < last and spare_seconds(samples) < SPARE_NEEDED):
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
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:  # not ended by it: judged below
                proc.kill()
                proc.wait()
        finally:
            stop(workers)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if args.wine:
                wineprefix.stop()
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
        left = os.listdir(cwd) + ([] if args.wine else os.listdir(home))
        if left:
            print("left behind:", left)

    # Over all windows with a CPU's worth spare: a single thread cannot be
    # on every CPU that goes idle for a moment, so not window by window.
    shares = list(windows(samples))
    free = [(took, spare, wall) for took, spare, wall in shares if spare > 0.5]
    spare_total = spare_seconds(samples)
    harvest = sum(t * w for t, _, w in free) / spare_total if free else None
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
    # Tick-based idle time and migration make this loose.
    judged = spare_total >= SPARE_NEEDED
    if judged:
        checks["takes what the CPUs have spare"] = harvest > 0.8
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
          f"{min((t / s for t, s, _ in free), default=0):.3f}); "
          f"CPU share median {statistics.median(t for t, _, _ in shares):.3f}"
          f", least {min(t for t, _, _ in shares):.4f}; share beside busy "
          f"work {', '.join(f'{y:.4f}' for y in yields) or '-'}")
    for what, ok in checks.items():
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
    failed = list(checks.values()).count(False)
    print(f"{len(checks) - failed} passed, {failed} failed")
    if failed:
        return 1
    if not judged:
        print(f"skipped: whether it takes what the CPUs have spare: they had "
              f"only {spare_total:.1f} CPU-seconds spare in "
              f"{samples[-1]['t'] - first['t']:.0f} s")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
