"""Boot the Debian guest (made or reused by build-image), have it install
a .deb and run inside.py with a plan, and write what it found as JSON.

usage: boot.py IMAGE-DIR DEB PLAN-JSON OUT [SECONDS]
Exit 77 where qemu cannot run at all or the Debian mirror cannot be read.
The disk is opened as a snapshot: every boot starts from the same image.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = """set -u
python3 /mnt/inside.py /mnt/plan.json /mnt/result.json && touch /mnt/done
"""


def tail(path, n=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except FileNotFoundError:
        return "(none)\n"


def main():
    image, deb, plan, out = sys.argv[1:5]
    limit = int(sys.argv[5]) if len(sys.argv) > 5 else 900
    try:
        probe = subprocess.run(["qemu-system-x86_64", "-accel", "help"],
                               capture_output=True, text=True)
    except OSError as e:
        probe = None
        why = str(e)
    if probe is None or probe.returncode or "tcg" not in probe.stdout:
        why = probe.stderr if probe else why
        print(f"SKIP: qemu-system-x86_64 cannot run here: {why}", file=sys.stderr)
        return 77
    built = subprocess.run([os.path.join(HERE, "build-image"), image])
    if built.returncode == 77:
        print("SKIP: the Debian mirror cannot be read", file=sys.stderr)
        return 77
    if built.returncode:
        return built.returncode
    with tempfile.TemporaryDirectory(prefix="guest-") as share:
        shutil.copy(deb, os.path.join(share, "idlespin.deb"))
        shutil.copy(os.path.join(HERE, "inside.py"), share)
        with open(os.path.join(share, "plan.json"), "w") as f:
            f.write(plan)
        with open(os.path.join(share, "run"), "w") as f:
            f.write(RUN)
        # TCG: no hardware virtualisation on these machines.
        argv = [
            "qemu-system-x86_64", "-accel", "tcg,thread=multi",
            "-smp", "4", "-m", "1024",
            "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
            "-serial", f"file:{share}/console.log",
            "-kernel", f"{image}/vmlinuz", "-initrd", f"{image}/initrd.img",
            "-append", "root=/dev/vda rw console=ttyS0 quiet "
                       "systemd.unified_cgroup_hierarchy=1",
            "-drive", f"file={image}/disk.ext4,format=raw,if=virtio,snapshot=on",
            "-virtfs", f"local,path={share},mount_tag=share,security_model=none",
        ]
        try:
            qemu = subprocess.run(argv, capture_output=True, text=True,
                                  timeout=limit)
        except subprocess.TimeoutExpired:
            qemu = subprocess.CompletedProcess(argv, "timeout", "", "")
        result = os.path.join(share, "result.json")
        if qemu.returncode or not os.path.exists(os.path.join(share, "done")):
            print(f"qemu exit {qemu.returncode}: {qemu.stderr}", file=sys.stderr)
            print("console:\n" + tail(os.path.join(share, "console.log")) +
                  "script:\n" + tail(os.path.join(share, "run.log")),
                  file=sys.stderr)
            return 1
        shutil.copy(result, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
