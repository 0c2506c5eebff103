"""Run idlespin for a while and watch that nothing about it drifts: memory,
threads, open descriptors, CPU share. Then end it at a random moment with
a random signal and check that it left nothing behind.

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


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {
        "rss": status["VmRSS"].strip(),
        "vsz": status["VmSize"].strip(),
        "threads": status["Threads"],
        "fds": sorted(os.listdir(f"/proc/{pid}/fd")),
        "cpu": (int(fields[11]) + int(fields[12])) / TICK,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--wine")
    ap.add_argument("binary")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as cwd, \
            tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home}
        argv = [os.path.abspath(args.binary)]
        # Ctrl+C is the console's business under Wine; end it from outside.
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]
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
        time.sleep(2 if args.wine else 0.5)  # past start-up
        samples, t = [sample(proc.pid)], [time.monotonic()]
        end = t[0] + args.seconds
        while time.monotonic() < end and proc.poll() is None:
            time.sleep(min(1, args.seconds / 10))
            samples.append(sample(proc.pid))
            t.append(time.monotonic())
        # End it at a random moment within one more interval.
        time.sleep(random.uniform(0, 1))
        sig = random.choice(signals)
        still_running = proc.poll() is None
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
        if args.wine:
            subprocess.run(["wineserver", "-k"], env=env)
        left = os.listdir(cwd) + ([] if args.wine else os.listdir(home))
        if left:
            print("left behind:", left)

    shares = [(b["cpu"] - a["cpu"]) / (tb - ta) for a, b, ta, tb
              in zip(samples, samples[1:], t, t[1:])]
    first = samples[0]
    checks = {
        "still running at the end": still_running,
        "resident memory steady": all(s["rss"] == first["rss"] for s in samples),
        "virtual memory steady": all(s["vsz"] == first["vsz"] for s in samples),
        "threads steady": all(s["threads"] == first["threads"] for s in samples),
        "descriptors steady": all(s["fds"] == first["fds"] for s in samples),
        "CPU share steady": bool(shares) and min(shares) > 0.5,
        f"ended by {sig.name}": proc.returncode == -sig,
        "no output": (out, err) == (b"", b""),
        "nothing left behind": left == [],
    }
    print(f"{len(samples)} samples over {t[-1] - t[0]:.0f} s: "
          f"RSS {first['rss']}, VSZ {first['vsz']}, "
          f"threads {first['threads']}, descriptors {len(first['fds'])}, "
          f"CPU share min {min(shares, default=0):.3f} "
          f"median {statistics.median(shares) if shares else 0:.3f}")
    for what, ok in checks.items():
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
    failed = list(checks.values()).count(False)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
