"""Form "containers": the container image run by oci/README.md's lines:
podman by hand, then docker with its restart policy or podman's quadlets;
every container in idlespin.slice. Boot 1: the idle slice; podman by
hand: started, measured, a plain run measured, upgraded. Boot 2: podman's
did not come back; removed. Docker's or the quadlets' lines (the
quadlets started beside busy work), measured. Boot 3: those back;
upgraded. Boot 4: the upgraded back; stopped, they stay so until the
boot. Boot 5, docker: still stopped; removed, nothing is left. Quadlets:
started again by the boot; removed. Boot 6: nothing runs; the image and
the slice removed, nothing is left."""
import os
import re
import shutil
import time

import measure
import proc
from proc import (SCHED_IDLE, in_usr_etc, keep_listing, left, no_jobs, phase,
                  read, readme_step, sh, spinning, stat_fields, step, until)

BEFORE = "/root/before-containers.json"
# A start timeout for the quadlets' instances, for one start beside busy
# work: in /run, gone at the next boot.
SLOW_START = "/run/systemd/system/idlespin-container@.service.d/slow-start.conf"
IN_SLICE = re.compile(r"^0::/idlespin\.slice/")
# A plain run, as users try first: locked down as the README's, but in the
# engine's own slice.
PLAIN = ["--read-only", "--cap-drop=all", "--network=none",
         "--security-opt=no-new-privileges", "--user=65534:65534"]


def contained():
    """The image's program wherever it runs, from /proc: each process's
    cgroup, policy, user, capabilities and namespaces as the kernel holds
    them, whatever the engine says."""
    got = []
    for pid in spinning():
        d = f"/proc/{pid}"
        try:
            st = dict(line.split(":", 1) for line in
                      read(f"{d}/status").splitlines())
            # The last mount on / is the one the process sees.
            root = [f.split()[5] for f in read(f"{d}/mountinfo").splitlines()
                    if f.split()[4] == "/"][-1]
            got.append({
                "pid": pid, "cgroup": read(f"{d}/cgroup").strip(),
                "policy": int(stat_fields(pid)[38]),
                "uid": st["Uid"].split(), "gid": st["Gid"].split(),
                "groups": st["Groups"].strip(), "cap_eff": st["CapEff"].strip(),
                "cap_bnd": st["CapBnd"].strip(),
                "no_new_privs": st["NoNewPrivs"].strip(),
                "root": root.split(","),
                "net": sorted(line.split(":")[0].strip() for line in
                              read(f"{d}/net/dev").splitlines()[2:])})
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return got


def contained_idle(seconds=120):
    """Once one of the image's programs per CPU runs at SCHED_IDLE in the
    slice, and no other, or after SECONDS: all that run."""
    def idle(got):
        return [c for c in got if c["policy"] == SCHED_IDLE and
                IN_SLICE.match(c["cgroup"])]
    n = proc.NCPU
    got = until(contained, lambda got: len(idle(got)) == n and len(got) == n,
                seconds)
    return {"nproc": n, "idle": len(idle(got)), "other": len(got) - len(idle(got)),
            "found": got}


class Designs:
    """The containers the README's lines started, in the slice; or a plain
    run of the same image outside it, started here and removed after."""

    def __init__(self, image):
        self.image = image

    def start(self, design):
        plain = design.startswith("plain ")
        if plain:
            engine = design.split()[1]
            self.names = [f"plain-{i}" for i in range(proc.NCPU)]
            for name in self.names:
                sh(engine, "run", "-d", f"--name={name}", *PLAIN, self.image)
            until(contained, lambda got: len(
                [c for c in got if not IN_SLICE.match(c["cgroup"])]) >= proc.NCPU,
                60)
        found = [c for c in contained()
                 if bool(IN_SLICE.match(c["cgroup"])) != plain]
        return sorted({c["cgroup"].split("::", 1)[1] for c in found}), len(found)

    def stop(self, design):
        if design.startswith("plain "):
            sh(design.split()[1], "rm", "-f", *self.names)


def containers(boot, plan, r, row):
    """Each README block's claims shown on what that block made, a reboot
    after each that says what a boot does with it."""
    later = plan["engines"][-1]

    def lines(name, seconds=600):
        text = plan["lines"][name]
        if name.endswith("_upgrade"):
            text = f"old={plan['version']} new={plan['newer']}\n" + text
        elif name.endswith("_remove") and r.get(f"{name[:-7]}_upgraded"):
            # What the README says of its removal lines after an upgrade.
            text = text.replace(f"idlespin:{plan['version']}",
                                f"idlespin:{plan['newer']}")
        readme_step(r, name, text, seconds)

    def measured(engine):
        with phase("placements"):
            row.at(f"placements, {engine}")
            measure.placements(plan["runs"][engine], Designs(plan["image"]),
                               measure.systemd_work, row.measure,
                               r.setdefault("shares", []), row.save)

    def upgrade(how, engine):
        """The README's upgrade lines: every container made anew, from the
        newer image, and the older one gone."""
        lines(f"{how}_upgrade")
        r[f"{how}_upgraded"] = contained_idle()
        r[f"{how}_images"] = sorted(
            i for i in sh(engine, "images", "--format",
                          "{{.Repository}}:{{.Tag}}").stdout.split()
            if "idlespin" in i)

    def settled():
        no_jobs()
        time.sleep(5)
        return contained()
    if boot > 1:
        no_jobs()
    if boot == 1:
        if later == "docker":
            # As Debian's package leaves it: the daemon on at boot. Its first
            # start writes its own state, before what the test compares.
            step(r, "daemon", "systemctl", "enable", "--now", "docker.service")
        keep_listing(BEFORE)
        r["versions"] = {e: sh(e, "--version").stdout.splitlines()[0]
                         for e in ("podman", "crun", "docker", "runc")
                         if shutil.which(e)}
        lines("slice")
        with phase("podman"):
            row.at("podman")
            lines("podman")
            r["podman"] = contained_idle()
            row.save()
            measured("podman")
            upgrade("podman", "podman")
    elif boot == 2:
        # podman's, by hand, do not come back.
        r["podman_after_reboot"] = settled()
        lines("podman_remove")
        r["podman_removed"] = contained()
        row.save()
        with phase(later):
            row.at(later)
            if later == "docker":
                lines("docker")
                r["docker"] = contained_idle()
            else:
                # By hand beside busy work, which takes every CPU: podman
                # itself must not wait in the idle slice. systemd's 90 s
                # to start is a machine's: emulated, beside that work, the
                # start took 17-65 s on a quiet host, and timed out on one
                # whose every CPU was busy. Until the next boot only.
                os.makedirs(os.path.dirname(SLOW_START), exist_ok=True)
                with open(SLOW_START, "w") as f:
                    f.write("[Service]\nTimeoutStartSec=600\n")
                work = measure.Work("system", True)
                t = time.monotonic()
                try:
                    lines("quadlet")
                finally:
                    r["quadlet_start_seconds"] = round(time.monotonic() - t, 1)
                    r["quadlet"] = contained_idle()
                    work.stop()
                    os.remove(SLOW_START)
            row.save()
            measured(later)
    elif boot == 3:
        # What the install lines made, back at boot.
        r["install_reboot"] = contained_idle()
        upgrade(later, "docker" if later == "docker" else "podman")
    elif boot == 4:
        # What the upgrade lines made, back at boot.
        r["after_reboot"] = contained_idle()
        if later == "docker":
            lines("docker_stop")
        else:
            step(r, "stop", "systemctl", "stop", plan["units"])
        # Nothing may bring them back: not a reload.
        sh("systemctl", "daemon-reload")
        r["stopped"] = settled()
    elif boot == 5 and later == "quadlet":
        # Stopped quadlets start again at the next boot, as the README says.
        r["after_stop_reboot"] = contained_idle()
        lines("quadlet_remove")
        r["quadlet_removed"] = contained()
    else:
        if later == "docker":
            # Stopped, they stay stopped.
            r["after_stop_reboot"] = settled()
            lines("docker_remove")
        else:
            r["after_remove_reboot"] = settled()
            lines("podman_remove")
        lines("slice_remove")
        r["removed"] = contained()
        r["left"] = left(BEFORE, in_usr_etc)
        r["slice"] = sh("systemctl", "list-units", "--all", "--no-legend",
                        "--plain", "idlespin*", check=False).stdout.split()
