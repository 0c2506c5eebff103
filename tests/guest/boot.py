"""Boot a Debian guest (made or reused by build-image), have it install
a .deb and run inside.py with a plan, and write what it found as JSON.

usage: boot.py [--release R] [--arch A] [--init I] [--kit K] [--cgroup G]
               [--boots N] [--cpus C] [--threads T]
               [--hotplug K [--hotplug-boot B]]
               [--file F]... [--seed S] [--controller]
               IMAGE-DIR [DEB PLAN-JSON OUT [SECONDS]]
R is bullseye, bookworm (the default) or trixie; A amd64 (the default) or
arm64; I systemd (the default) or openrc; --kit containers adds the
container engines to the image, --kit cloud cloud-init, --kit dnf
Debian's dnf, --kit ansible the release's Ansible (or several joined by
+, as ansible+dnf); --cgroup 1 boots
with the legacy hierarchy, or OpenRC in its hybrid mode (2, the
default: unified); a list such as 2,1,2 sets it boot by boot, the last
for the rest; each --file (a file or a folder) is shared too, as
/mnt/NAME; S is a drive read-only beside the disk (cloud-init's NoCloud
seed); --controller serves the guest's runs of the shared playbook
(see PLAY). Exit 77 where qemu cannot run at all or the Debian mirror cannot
be read. Every run starts from the same image: the disk is a snapshot,
kept across the N boots (--boots, 1 by default) of one run, each of
which runs inside.py again, with the other guest modules beside it;
SECONDS (900 by default) is the limit for them all, in the time the
guest had (see Clock): a busy host's stays out of it. The guest has C
vCPUs (2 by default; never more than this process may run on, or TCG
crawls), T of them to a core (1 by default; C and C+K must then be
multiples of T).
--hotplug leaves room for K more vCPUs in boot B (the first by default),
which the guest asks for one at a time (see HOTPLUG). With IMAGE-DIR
alone, the image is only made (or reused) and booted once (see warm).
"""
import argparse
import ctypes
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The guest boots on one CPU (maxcpus=1) and brings the others up once
# its devices are set up (see ONLINE below): in the run script, or earlier
# where the image does (OpenRC's, before its default runlevel).
ONLINE = "guest: devices settled, other CPUs going online"
CPUS_UP = """set -u
udevadm settle
%s
echo "%s" >/dev/console
for c in /sys/devices/system/cpu/cpu[0-9]*/online; do
	[ "$(cat $c)" = 1 ] || echo 1 >$c
done
n=$(ls -d /sys/devices/system/cpu/cpu[0-9]* | wc -l)
[ "$(nproc)" = "$n" ] || { echo "only $(nproc) of $n CPUs online"; exit 1; }
"""
# Container engines have systemd turn the cpuset controller on and off as
# their containers come and go. Its first cgroup switches a static key in
# the page allocator, and the kernel patches its own code with int3 to do
# it, under other CPUs' feet: multi-threaded TCG ran a stale int3 once
# ("Oops: int3" in __alloc_pages, Debian 13). One unit that needs the
# controller for the whole run switches it while one CPU runs.
CPUSET_ON = ("systemctl set-property --runtime guest-run.service "
             "AllowedMemoryNodes=0")
RUN = """set -u
# Under systemd the test runs in a slice of its own, out of system.slice:
# the kernel weighs a group there by what else in it ran lately, and the
# test's own bursts at each window's start starved a unit it measured.
own=
[ ! -d /run/systemd/system ] || own="systemd-run --quiet --scope --slice=guest.slice"
$own sh /mnt/watch </dev/null >/dev/null 2>&1 &
sh /mnt/online || exit 1
$own python3 -B /mnt/inside.py /mnt/plan.json /mnt/result.json && touch /mnt/done
"""

# A run that overruns its limit: what the guest was doing. The host asks
# by making STALL in the share; a guest whose kernel still schedules
# anything answers in STALL.txt. Each command has its own limit, so that
# one stuck reader of /proc costs only its part.
STALL = "stall"
WATCH = """set -u
while [ ! -e /mnt/%(stall)s ]; do sleep 5; done
t() { timeout 20 "$@"; }
{
echo "== uptime $(cat /proc/uptime), load $(cat /proc/loadavg), clock \
$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
t ps --ppid 2 -p 2 --deselect \
	-o pid,ppid,stat,cls,ni,pcpu,time,wchan:28,cgroup:64,args --sort=-pcpu
todo=$(pgrep -f /mnt/inside.py)
while [ -n "$todo" ]; do
	set -- $todo; p=$1; shift
	todo=$(echo "$@" $(pgrep -P "$p"))
	echo "== stack of $p: $(tr '\\0' ' ' </proc/$p/cmdline | cut -c1-200)"
	t cat /proc/$p/stack
done
for f in /sys/fs/cgroup/idlespin.slice /sys/fs/cgroup/cpu,cpuacct/idlespin.slice; do
	for g in cpu.max cpu.stat cpu.cfs_quota_us cpu.cfs_period_us; do
		[ -e $f/$g ] && echo "== $f/$g" && t cat $f/$g
	done
done
echo w >/proc/sysrq-trigger
echo "== kernel log"; t dmesg | tail -150
echo "== scheduler"; t cat /sys/kernel/debug/sched/debug | head -400
} >/mnt/%(stall)s.txt 2>&1
touch /mnt/%(stall)s.done
""" % {"stall": STALL}


def tail(path, n=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except FileNotFoundError:
        return "(none)\n"


def build(release, image, arch, init, kit):
    """Make or reuse the image, booted once. 0, 77 (mirror out of reach) or
    an error."""
    rc = subprocess.run([os.path.join(HERE, "build-image"), release,
                         image, arch, init, kit]).returncode
    if rc:
        return rc
    with open(os.path.join(image, ".lock")) as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return warm(image, arch, init)


def warm(image, arch, init, seconds=600):
    """Boot a new image once, on its own disk: what a system does at its
    first boot (the library cache, AppArmor's compiled profiles, the
    machine id) is then done, as on any host idlespin is installed on, and
    every run's boots are spared it. Once per image made."""
    marker = os.path.join(image, "warm")
    with open(os.path.join(image, "recipe")) as f:
        recipe = f.read()
    if os.path.exists(marker) and open(marker).read() == recipe:
        return 0
    qemu, machine, console = MACHINES[arch]
    mode = {"systemd": "", "openrc": "guest.rc_cgroup_mode=unified"}[init]
    with tempfile.TemporaryDirectory(prefix="warm-") as share:
        for name in ("run", "online"):
            with open(os.path.join(share, name), "w") as f:
                f.write("exit 0\n")
        log = os.path.join(share, "console.log")
        t = time.monotonic()
        try:
            subprocess.run([
                qemu, *machine, "-accel", "tcg", "-smp", "1", "-m", "1024",
                "-display", "none", "-monitor", "none", "-no-reboot",
                "-nic", "none", "-serial", f"file:{log}",
                "-kernel", f"{image}/vmlinuz", "-initrd", f"{image}/initrd.img",
                "-append", f"{CMDLINE} console={console} {mode}",
                "-drive", f"file={image}/disk.ext4,format=raw,if=virtio",
                "-virtfs", f"local,path={share},mount_tag=share,"
                           "security_model=none"],
                capture_output=True, timeout=seconds)
        except subprocess.TimeoutExpired:
            pass
        if "guest-run: exit 0" not in tail(log, 400):
            print(f"the first boot of {image} did not finish:\n{tail(log)}",
                  file=sys.stderr)
            return 1
    print(f"image {image}: first boot {time.monotonic() - t:.0f} s",
          file=sys.stderr)
    with open(marker, "w") as f:
        f.write(recipe)
    return 0


# Every boot as the slowest could be: udev never loads the shared folder's
# transport, so the image's mount must load it itself.
# A panic ends qemu (-no-reboot) at once, not at the limit.
CMDLINE = "root=/dev/vda rw quiet panic=-1 modprobe.blacklist=9pnet_virtio"

# How each machine boots: qemu, its machine and processor, and its console.
MACHINES = {
    # RDRAND, so that the kernel's random generator is ready before the
    # other CPUs start. Without it, it becomes ready once they run, and the
    # kernel patches its own code then, with int3, under its callers'
    # feet: multi-threaded TCG can run the stale int3 on another CPU, and
    # Debian 13's kernel panicked in crng_make_state ("Oops: int3").
    # No default devices: a floppy, a DVD drive, a parallel port and a VGA
    # card are only drivers for udev to load and probe while the test
    # waits for it to settle. The clock stays as the kernel picks it: TCG
    # hands the guest the host's own TSC, and this host's is unstable (a
    # guest with tsc=reliable leapt 9,870 s in one boot here).
    "amd64": ("qemu-system-x86_64",
              ["-cpu", "qemu64,+rdrand", "-nodefaults"], "ttyS0"),
    # The virt machine boots a kernel directly, with no firmware.
    "arm64": ("qemu-system-aarch64", ["-machine", "virt", "-cpu", "cortex-a57"],
              "ttyAMA0"),
}


# The guest asks for a vCPU by writing HOTPLUG.N in the share; the answer,
# qemu's own, comes back in REPLY.N. Both stay until the next boot.
HOTPLUG, REPLY = "hotplug-request", "hotplug-reply"


class Qmp:
    """qemu's machine protocol, on a Unix socket."""

    def __init__(self, path, seconds=60):
        end = time.monotonic() + seconds
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        self.f = self.sock.makefile("rw")
        json.loads(self.f.readline())
        self.ask("qmp_capabilities")

    def ask(self, command, **arguments):
        self.f.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.f.flush()
        while True:
            got = json.loads(self.f.readline())
            # Events may come in between.
            if "return" in got or "error" in got:
                return got

    def add_cpu(self):
        """device_add the lowest empty vCPU slot, with every vCPU stopped:
        the new vCPU's address spaces change the memory map (see
        changed_while_smp). qemu lists the highest first; the lowest keeps
        APIC IDs in the guest's order of CPUs, as on hardware."""
        free = sorted((c for c in self.ask("query-hotpluggable-cpus")["return"]
                       if "qom-path" not in c),
                      key=lambda c: sorted(c["props"].items()))
        if not free:
            return {"error": "no free vCPU slot"}
        props = free[0]["props"]
        self.ask("stop")
        try:
            return self.ask("device_add", driver=free[0]["type"],
                            id="hot-" + "-".join(map(str, props.values())),
                            **props)
        finally:
            self.ask("cont")


def serve(share, asked, answer, qemu):
    """Answer the guest's requests while qemu runs: ASKED[0].N in the share,
    answered with ANSWER(request)'s JSON in ASKED[1].N."""
    answered = set()
    while qemu.poll() is None:
        for request in sorted(glob.glob(os.path.join(share, asked[0] + ".*"))):
            # Never removed here: the guest's open() of a request it makes
            # looks the name up again once the file is made, and fails
            # with ENOENT if it is gone by then.
            if request in answered:
                continue
            answered.add(request)
            reply = os.path.join(share, asked[1] + request[request.rindex("."):])
            got = answer(request)
            with open(reply + ".new", "w") as f:
                json.dump(got, f)
            os.rename(reply + ".new", reply)
        time.sleep(0.1)


def hotplug(qmp_path):
    """The answer to a request for a vCPU: qemu's own."""
    qmp = None

    def answer(request):
        nonlocal qmp
        try:
            qmp = qmp or Qmp(qmp_path)
            return qmp.add_cpu()
        except (OSError, ValueError) as e:
            return {"error": f"qmp: {e}"}
    return answer


# The ansible form's runs of the playbook: the guest asks for one by
# writing PLAY.N in the share, and the host runs it with the image's own
# Ansible, natively, against the guest over ssh; what it said comes back
# in PLAYED.N. Under emulation Ansible's controller took a third of each
# run (a process forked for every task); its modules run in the guest as
# they do from any controller.
PLAY, PLAYED = "play-request", "play-reply"
CONTROLLER = r"""set -eu
image=$1 root=$2 work=$3 roles=$4; shift 4
mount -o loop,ro,noload "$image" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$work" "$root/tmp"
mount --bind "$roles" "$root/tmp/ansible"
HOME=/tmp/home ANSIBLE_HOME=/tmp/home chroot "$root" ansible --version \
	>"$work/version"
chroot "$root" "$@"
"""


def port(mon_path):
    """The loopback port qemu took for the guest's sshd."""
    mon = Qmp(mon_path)
    try:
        usernet = mon.ask("human-monitor-command",
                          **{"command-line": "info usernet"})["return"]
    finally:
        mon.f.close()
        mon.sock.close()
    return next(int(line.split()[3]) for line in usernet.splitlines()
                if "HOST_FORWARD" in line)


def play(image, share, work, port, request):
    """One ansible-playbook run of the shared playbook, by this image's
    Ansible from its own disk, mounted read-only in a namespace of its own
    (gone, with ssh's master connection, when the run ends)."""
    with open(os.path.join(work, "hosts"), "w") as f:
        # In site.yml's group.
        f.write(f"[idlespin]\nguest ansible_host=127.0.0.1 ansible_port={port} "
                "ansible_user=root ansible_ssh_private_key_file=/tmp/key\n")
    with open(os.path.join(work, "vars.json"), "w") as f:
        json.dump(request["variables"], f)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/tmp/home",
           "LC_ALL": "C.UTF-8", "ANSIBLE_HOME": "/tmp/home",
           "ANSIBLE_LOCAL_TEMP": "/tmp/tmp", "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_SSH_CONTROL_PATH_DIR": "/tmp/cp", "ANSIBLE_PIPELINING": "1",
           "ANSIBLE_TIMEOUT": "120", "ANSIBLE_HOST_KEY_CHECKING": "False",
           "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=300s "
                               "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
           "ANSIBLE_PYTHON_INTERPRETER": "/usr/bin/python3",
           # The guest's own folder for the form, removed with it.
           "ANSIBLE_REMOTE_TMP": "/root/ansible/tmp"}
    try:
        run = subprocess.run(
            ["unshare", "--mount", "--pid", "--fork", "--kill-child",
             "--propagation", "private",
             "sh", "-c", CONTROLLER, "sh", os.path.join(image, "disk.ext4"),
             os.path.join(work, "root"), work, os.path.join(share, "ansible"),
             "env", "-i", *[f"{k}={v}" for k, v in env.items()],
             "ansible-playbook", "-i", "/tmp/hosts", "-e", "@/tmp/vars.json",
             *request["flags"], "/tmp/ansible/site.yml"],
            capture_output=True, text=True, timeout=600,
            preexec_fn=die_with_parent)
        rc, out = run.returncode, run.stdout + run.stderr
    except subprocess.TimeoutExpired as e:
        rc, out = "timeout", f"{e.stdout or ''}{e.stderr or ''}"
    version = ""
    if os.path.exists(os.path.join(work, "version")):
        with open(os.path.join(work, "version")) as f:
            version = f.readline().strip()
    return {"rc": rc, "output": out, "version": version}


def die_with_parent():
    """prctl(PR_SET_PDEATHSIG, SIGKILL): a run still going when this
    process ends ends with it (unshare's --kill-child takes the rest)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def plays(image, share, work, mon_path):
    """The answer to a request for a run of the playbook: what it said."""
    forwarded = None

    def answer(request):
        nonlocal forwarded
        try:
            forwarded = forwarded or port(mon_path)
            with open(request) as f:
                return play(image, share, work, forwarded, json.load(f))
        except (OSError, ValueError, StopIteration) as e:
            return {"rc": "host", "output": f"the host's controller: {e!r}"}
    return answer


def vcpus(qemu, mon):
    """Each vCPU's share of a host CPU over a second, halted or not, and
    where it was: a guest that stopped whole shows as every vCPU halted
    and idle; one stuck in its kernel as a busy vCPU at the same place."""
    tids = {c["cpu-index"]: c["thread-id"]
            for c in mon.ask("query-cpus-fast")["return"]}

    def ticks():
        got = {}
        for i, tid in tids.items():
            try:
                with open(f"/proc/{qemu.pid}/task/{tid}/stat") as f:
                    got[i] = sum(map(int, f.read().rsplit(")", 1)[1].split()[11:13]))
            except OSError:
                got[i] = 0
        return got

    a, t = ticks(), time.monotonic()
    time.sleep(1)
    b, hz = ticks(), os.sysconf("SC_CLK_TCK")
    at = where(mon.ask("human-monitor-command",
                       **{"command-line": "info registers -a"}).get("return", ""))
    return [f"vCPU {i}: {100 * (b[i] - a[i]) / hz / (time.monotonic() - t):.0f}% "
            f"of a host CPU" + (f", at {at[i]}" if i < len(at) else "")
            for i in sorted(tids)]


def where(registers):
    """Each vCPU's instruction address from qemu's "info registers -a",
    and on x86 whether it waits in HLT."""
    return [" ".join(filter(None, m)) for m in
            re.findall(r"^ *(?:RIP|EIP|PC)=(\S+).*?(HLT=\d)?$", registers, re.M)]


def stalled(share, mon_path, qemu, keep):
    """Before a run over its limit is killed: the guest's own account (see
    WATCH), if it still gives one, and qemu's of its vCPUs; all of it kept
    in KEEP, its head printed."""
    open(os.path.join(share, STALL), "w").close()
    lines = []
    try:
        mon = Qmp(mon_path, seconds=5)
        lines.append(f"qemu: {mon.ask('query-status').get('return')}")
        lines += vcpus(qemu, mon)
    except (OSError, ValueError, KeyError) as e:
        lines.append(f"qemu's monitor: {e}")
    done = os.path.join(share, STALL + ".done")
    end = time.monotonic() + 60
    while not os.path.exists(done) and time.monotonic() < end:
        time.sleep(1)
    guest = tail(os.path.join(share, STALL + ".txt"), 2000)
    lines.append("the guest's account:" if os.path.exists(done) else
                 "the guest gave no account in 60 s (partial, if any):")
    with open(keep, "w") as f:
        f.write("\n".join(lines) + "\n" + guest)
    # The processes and the test's stacks; the rest in KEEP.
    head = guest.split("== kernel log")[0].splitlines()
    print("\n".join(lines + head[:120]) + f"\n(all of it in {keep})",
          file=sys.stderr)


def changed_while_smp(trace):
    """How often qemu's memory map changed from the moment the guest said
    it would bring up its other CPUs, from qemu's trace of the map and of
    the console.

    Multi-threaded TCG can crash when the map changes while one vCPU
    changes it and another reads or writes a device: qemu 7.2 died with
    SIGSEGV, 10.0 on an assertion, when a guest switched a PCI device's
    memory decoding on and off beside CPUs that took timer interrupts.
    Linux does that to every device as it sizes their BARs at boot, so
    the guest boots on one CPU; this checks that nothing changes the map
    once the others run, except while Qmp has every vCPU stopped."""
    said, changes, stopped = [], None, False
    with open(trace, errors="replace") as f:
        for line in f:
            m = STOP_CONT.search(line)
            if m:
                stopped = m.group(1) == "stop"
            elif changes is None:
                m = CONSOLE_BYTE.search(line)
                if m:
                    said.append(chr(int(m.group(1), 16) & 0xff))
                    if "".join(said[-len(ONLINE):]) == ONLINE:
                        changes = 0
            elif "flatview_new" in line and not stopped:
                changes += 1
    return changes


# The machine protocol's stop and cont, which Qmp sends around a change of
# its own: no vCPU runs in between.
STOP_CONT = re.compile(r'handle_qmp_command .*"execute": *"(stop|cont)"')
# A byte written to the console: the 16550's or the PL011's data register.
CONSOLE_BYTE = re.compile(
    r"(?:serial_write write addr 0x0+ val|pl011_write addr 0x0+ value) "
    r"0x([0-9a-f]+)")


def waits(pid):
    """How long each of PID's threads has waited, ready to run, for a host
    CPU, in seconds (the kernel's schedstat)."""
    got = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return got
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                got[tid] = int(f.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            pass
    return got


class Clock:
    """A run's time as its guest had it: the host's seconds, less those in
    which a vCPU that could run waited for a host CPU that other work held.
    A quiet host's guest has them all, stalled or not; one beside other
    work is given only what it could use, and its limit waits for it."""

    def __init__(self):
        self.spent, self.waited, self.at, self.seen = 0.0, 0.0, None, {}

    def tick(self, now, got):
        if self.at is not None:
            dt = now - self.at
            # A thread born since the last tick waited all its life then.
            held = min(dt, max([w - self.seen.get(t, 0.0)
                                for t, w in got.items()], default=0.0))
            self.spent += dt - max(0.0, held)
            self.waited += max(0.0, held)
        self.at, self.seen = now, got

    def pause(self, now):
        """Host-side work between boots: all of it counts."""
        if self.at is not None:
            self.spent += now - self.at
        self.at, self.seen = now, {}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--release", default="bookworm")
    ap.add_argument("--arch", choices=sorted(MACHINES), default="amd64")
    ap.add_argument("--init", choices=("systemd", "openrc"), default="systemd")
    ap.add_argument("--kit", default="")
    ap.add_argument("--cgroup", default="2")
    ap.add_argument("--boots", type=int, default=1)
    ap.add_argument("--cpus", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--hotplug", type=int, default=0)
    ap.add_argument("--hotplug-boot", type=int, default=1)
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--seed")
    ap.add_argument("--controller", action="store_true")
    ap.add_argument("image")
    ap.add_argument("deb", nargs="?")
    ap.add_argument("plan", nargs="?")
    ap.add_argument("out", nargs="?")
    ap.add_argument("seconds", type=int, nargs="?", default=900)
    args = ap.parse_args()
    image, deb, plan, out, limit = (args.image, args.deb, args.plan,
                                    args.out, args.seconds)
    cpus = max(1, min(args.cpus, len(os.sched_getaffinity(0))))
    if cpus % args.threads or (cpus + args.hotplug) % args.threads:
        ap.error(f"--threads {args.threads}: {cpus} vCPUs and "
                 f"{cpus + args.hotplug} at most are not whole cores")
    kits = set(args.kit.split("+")) - {""}
    if not kits <= {"containers", "cloud", "dnf", "ansible"}:
        ap.error("--kit: containers, cloud, dnf or ansible, joined by +")
    cgroups = [int(c) for c in args.cgroup.split(",")]
    if not set(cgroups) <= {1, 2}:
        ap.error("--cgroup: 1 or 2, or a list of them, boot by boot")
    qemu, machine, console = MACHINES[args.arch]
    if args.threads > 1:
        # qemu64 is an AMD part, whose threads Linux finds only through
        # TOPOEXT, which it lacks: each vCPU read as a core of its own. As
        # an Intel part, its threads come from CPUID leaf 0xB.
        machine = [a + ",vendor=GenuineIntel" if a.startswith("qemu64") else a
                   for a in machine]
    traced = ["-trace", "flatview_new", "-trace", "handle_qmp_command", "-trace",
              "pl011_write" if console == "ttyAMA0" else "serial_write"]
    try:
        probe = subprocess.run([qemu, "-accel", "help"],
                               capture_output=True, text=True)
    except OSError as e:
        probe = None
        why = str(e)
    if probe is None or probe.returncode or "tcg" not in probe.stdout:
        why = probe.stderr if probe else why
        print(f"SKIP: {qemu} cannot run here: {why}", file=sys.stderr)
        return 77
    built = build(args.release, image, args.arch, args.init, args.kit)
    if built == 77:
        print("SKIP: the Debian mirror cannot be read", file=sys.stderr)
        return 77
    if built or not out:
        return built
    # Beside the share, not in it: the controller's key and its root.
    with tempfile.TemporaryDirectory(prefix="guest-") as share, \
            tempfile.TemporaryDirectory(prefix="controller-") as work:
        # Readable by the guest's unprivileged users too: apt's downloader
        # reads a file:// repository there as _apt.
        os.chmod(share, 0o755)
        shutil.copy(deb, os.path.join(share, "idlespin.deb"))
        # The guest's side of the forms; forms.py is the host's.
        for f in glob.glob(os.path.join(HERE, "*.py")):
            if os.path.basename(f) not in ("boot.py", "forms.py"):
                shutil.copy(f, share)
        for f in args.file:
            if os.path.isdir(f):
                shutil.copytree(f, os.path.join(share, os.path.basename(f)))
            else:
                shutil.copy(f, share)
        with open(os.path.join(share, "plan.json"), "w") as f:
            f.write(plan)
        online = CPUS_UP % (CPUSET_ON if "containers" in kits else "",
                            ONLINE)
        for name, text in (("run", RUN), ("online", online),
                           ("watch", WATCH)):
            with open(os.path.join(share, name), "w") as f:
                f.write(text)
        def mode(cgroup):
            return {"systemd": f"systemd.unified_cgroup_hierarchy={cgroup - 1}",
                    "openrc": "guest.rc_cgroup_mode="
                              f"{'unified' if cgroup == 2 else 'hybrid'}"}[args.init]
        # Kept across the boots, thrown away with the share.
        disk = os.path.join(share, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw",
                        "-b", os.path.abspath(f"{image}/disk.ext4"), disk],
                       check=True)
        # TCG: no hardware virtualisation on these machines.
        argv = [
            qemu, *machine, "-m", "1024",
            "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
            "-serial", f"file:{share}/console.log",
            *traced, "-D", f"{share}/qemu.trace",
            "-kernel", f"{image}/vmlinuz", "-initrd", f"{image}/initrd.img",
            "-drive", f"file={disk},format=qcow2,if=virtio",
            "-virtfs", f"local,path={share},mount_tag=share,security_model=none",
        ]
        if args.seed:
            argv += ["-drive", f"file={os.path.abspath(args.seed)},format=raw,"
                     "if=virtio,readonly=on"]
        if args.controller:
            # The guest reaches nothing; its sshd is reached from this
            # machine's loopback alone, at a port qemu picks.
            argv[argv.index("-nic") + 1] = (
                "user,model=virtio-net-pci,restrict=on,"
                "hostfwd=tcp:127.0.0.1:0-:22")
            os.makedirs(os.path.join(work, "root"))
            os.makedirs(os.path.join(work, "ansible"))
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                            "-C", "idlespin-test", "-f",
                            os.path.join(work, "key")], check=True)
            shutil.copy(os.path.join(work, "key.pub"),
                        os.path.join(share, "controller.pub"))
        # Beside the share, not in it: the guest has no business there.
        qmp_path, mon_path = share + ".qmp", share + ".mon"
        result = os.path.join(share, "result.json")
        # The whole run's limit, over its boots, in the guest's time.
        clock = Clock()
        clock.pause(time.monotonic())
        for boot in range(1, args.boots + 1):
            room = args.hotplug if boot == args.hotplug_boot else 0
            # A vCPU added to a running guest changes the whole memory map;
            # under multi-threaded TCG the guest then hung once (soft
            # lockups) and reset once in four tries, stopped around the
            # change or not. Where vCPUs come and go, one thread runs every
            # vCPU in turn.
            machine_argv = [
                "-accel", f"tcg,thread={'single' if room else 'multi'}",
                "-smp", f"{cpus},maxcpus={cpus + room}" + (
                    f",threads={args.threads}" if args.threads > 1 else ""),
                "-qmp", f"unix:{mon_path},server=on,wait=off"]
            if room:
                machine_argv += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
            cgroup = cgroups[min(boot, len(cgroups)) - 1]
            machine_argv += ["-append", f"{CMDLINE} console={console} "
                             f"maxcpus=1 {mode(cgroup)}"]
            for f in ("done", "qemu.trace", HOTPLUG + ".*", REPLY + ".*",
                      PLAY + ".*", PLAYED + ".*", STALL + "*"):
                for path in glob.glob(os.path.join(share, f)):
                    os.remove(path)
            proc = subprocess.Popen(argv[:1] + machine_argv + argv[1:],
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            if room:
                threading.Thread(target=serve, daemon=True, args=(
                    share, (HOTPLUG, REPLY), hotplug(qmp_path), proc)).start()
            if args.controller:
                threading.Thread(target=serve, daemon=True, args=(
                    share, (PLAY, PLAYED), plays(image, share, work, mon_path),
                    proc)).start()
            clock.pause(time.monotonic())
            while True:
                try:
                    stdout, stderr = proc.communicate(timeout=1)
                    qemu = subprocess.CompletedProcess(argv, proc.returncode,
                                                       stdout, stderr)
                    break
                except subprocess.TimeoutExpired:
                    clock.tick(time.monotonic(), waits(proc.pid))
                if clock.spent > limit:
                    stalled(share, mon_path, proc, f"{out}.stall-{boot}.txt")
                    proc.kill()
                    proc.communicate()
                    qemu = subprocess.CompletedProcess(
                        argv, f"timeout: the run's {limit} s are up (and "
                        f"{clock.waited:.0f} s more its vCPUs waited for the "
                        "host's)", "", "")
                    break
            clock.pause(time.monotonic())
            # Each boot's console beside the result, for whoever reads it.
            shutil.copy(os.path.join(share, "console.log"),
                        f"{out}.console-{boot}.log")
            if qemu.returncode or not os.path.exists(os.path.join(share, "done")):
                print(f"boot {boot}: qemu exit {qemu.returncode}: {qemu.stderr}",
                      file=sys.stderr)
                print("console:\n" + tail(os.path.join(share, "console.log")) +
                      "script:\n" + tail(os.path.join(share, "run.log")),
                      file=sys.stderr)
                # What the guest found before it stopped, for the caller to say.
                if os.path.exists(result):
                    shutil.copy(result, out)
                return 1
            changes = changed_while_smp(os.path.join(share, "qemu.trace"))
            if changes is None or changes:
                shutil.copy(os.path.join(share, "qemu.trace"), f"{out}.trace")
                if os.path.exists(result):
                    shutil.copy(result, out)
                print(f"boot {boot}: qemu's memory map changed while more than "
                      f"one vCPU ran ({changes} times; None: the guest never "
                      "said it would bring them up)", file=sys.stderr)
                return 1
        shutil.copy(result, out)
        print(f"limit: {clock.spent:.0f} s of {limit} counted; its vCPUs "
              f"waited {clock.waited:.0f} s more for the host's", file=sys.stderr)
        for path in (qmp_path, mon_path):
            if os.path.exists(path):
                os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
