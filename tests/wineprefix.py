"""What the Wine tests share: the loader and its environment, Windows paths,
and a prefix of the test's own (WINEPREFIX), copied from one that is booted
once per build (WINEPREFIX_TEMPLATE): booting takes a while, under
emulation most of a minute.

Wine's output goes to files, never to pipes: a wineserver or a spinner
that inherits a pipe holds it open, and whoever reads it waits for ever.

A prefix's Wine session must last the whole test.  A wineserver ends once
no Wine process has run for the time it was told to persist, and the next
command then starts a session anew: Wine boots it again (wineboot --init)
while that command runs, which sets NUMBER_OF_PROCESSORS back to the
machine's count and starts the session's services beside the command.  A
test that spends longer than that without a Wine process (making MSIs,
on a loaded machine) saw its commands fail, or the launcher start one
spinner per CPU of the machine.  So a Wine process of the test's own, the
keeper, runs from start() to stop(): it reads its standard input, a pipe
from the test, and ends when that closes, so also when the test is ended
from outside.

A command's exit code is read as Windows reports it, not from the status
Wine's loader ends with.  Once a process has ended, the wineserver gives
its Linux process half a second to be gone, then kills it (seen with
strace: kill(pid, 0) four times, then SIGKILL).  Under qemu-i386 on a busy
machine that is too short: a command that had finished, and said so, ended
with signal 9.  So every command runs under winprobe exec (WINPROBE), which
writes the code GetExitCodeProcess gives to a file.
"""
import fcntl
import os
import shutil
import subprocess
import tempfile

# Wine's loader, with the kernel's address randomization off, which every
# Wine process it starts inherits. Wine's 64-bit loader is not
# position-independent: it sits at 0x7d000000, and the kernel starts its
# heap at random up to 1 GB above. Now and then the heap covers 0x7ffe0000,
# where Wine must map the shared user data, and the loader exits 1 ("failed
# to map the shared user data", c0000018) before the program has run: by
# the sizes, about one start in 1,900, seen in one test run in seven. Not
# randomized, the heap starts right above the loader, 48 MB short of it.
WINE = ["setarch", "-R", os.environ["WINE"]] if os.environ.get("WINE") else None
# The CPUs this test may use: the launcher starts one spinner for each
# %NUMBER_OF_PROCESSORS%, which Wine sets at boot to the machine's count.
CPUS = len(os.sched_getaffinity(0))
ENV = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
# Wine's own programs and libraries, which no test writes to: linked into
# each copy, not copied (over a gigabyte).
LINKED = {os.path.join("drive_c", "windows", d) for d in ("system32", "syswow64", "winsxs")}


def windows_path(path):
    """The Windows name of a Linux path, through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(program, *args, check=True, timeout=300, debug=None):
    """Run a Windows program (a Linux path, or a name Windows finds) under
    Wine, with WINEDEBUG=debug if given; its output in .stdout and .stderr,
    as bytes, its exit code as Windows gives it in .returncode."""
    env = {**ENV, "WINEDEBUG": debug} if debug else ENV
    if program.startswith("/"):
        program = windows_path(program)
    with tempfile.TemporaryDirectory() as tmp, \
         tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = os.path.join(tmp, "exit-code")
        r = subprocess.run([*WINE, os.environ["WINPROBE"], "exec", windows_path(result),
                            subprocess.list2cmdline([program, *args])],
                           env=env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=err, timeout=timeout, check=False)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
        try:
            with open(result) as f:
                r.returncode = int(f.read())
        except FileNotFoundError:
            # It did not end as Windows sees it: what the loader says stands.
            r.returncode = r.returncode or -1
    args = (program, *args)
    if check and r.returncode:
        raise AssertionError(f"wine {' '.join(args)}: exit {r.returncode}: "
                             f"{r.stdout.decode(errors='replace')[-2000:]}"
                             f"{r.stderr.decode(errors='replace')[-2000:]}")
    return r


def server(*args, timeout=120):
    subprocess.run(["wineserver", *args], env=ENV, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout)


def _template():
    """The booted template, made again when Wine has changed."""
    template = os.environ["WINEPREFIX_TEMPLATE"]
    stamp = os.path.join(template, ".booted-by")
    version = subprocess.run([*WINE, "--version"], env=ENV, capture_output=True,
                             text=True, timeout=60, check=True).stdout.strip()
    with open(template + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp) as f:
                if f.read() == version:
                    return template
        except FileNotFoundError:
            pass
        env = {**ENV, "WINEPREFIX": template}
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(template, ignore_errors=True)
        subprocess.run([*WINE, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600, check=True)
        subprocess.run(["wineserver", "-w"], env=env, timeout=120, check=True)
        with open(stamp, "w") as f:
            f.write(version)
    return template


def _copy(src, dst):
    rel = os.path.relpath(os.path.dirname(src), TEMPLATE)
    if any(rel == d or rel.startswith(d + os.sep) for d in LINKED):
        os.link(src, dst)
    else:
        shutil.copy2(src, dst)


def start():
    """WINEPREFIX made anew from the template, and its wineserver started
    to stay for the whole test, with %NUMBER_OF_PROCESSORS% set to CPUS
    (a wineserver started later would boot and set it back)."""
    global TEMPLATE
    for name in ("WINE", "WINEPREFIX", "WINEPREFIX_TEMPLATE", "WINPROBE"):
        if not os.environ.get(name):
            raise SystemExit(f"{name} is not set")
    TEMPLATE = _template()
    prefix = os.environ["WINEPREFIX"]
    stop()
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.copytree(TEMPLATE, prefix, symlinks=True, copy_function=_copy)
    # It stays while the keeper runs, and half a minute after a test that
    # was ended from outside.
    global _keeper
    try:
        subprocess.run(["wineserver", "-p30"], env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60, check=True)
        _keeper = subprocess.Popen([*WINE, "cmd", "/q", "/k"], env=ENV,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        # Booting the session sets the count; this command starts only
        # once that boot is done.
        wine("reg", "add", ENVIRONMENT_KEY, "/v", "NUMBER_OF_PROCESSORS",
             "/d", str(CPUS), "/f")
    except BaseException:
        stop()
        raise


_keeper = None


def stop():
    """End the prefix's wineserver and every Wine process of it.  Fails
    if the session did not last since start(): what ran after it ended
    ran in another."""
    global _keeper
    keeper, _keeper = _keeper, None
    ended = keeper is not None and keeper.poll() is not None
    if keeper is not None:
        keeper.stdin.close()
    server("-k")
    server("-w")
    if keeper is not None:
        keeper.wait(60)
    if ended:
        raise AssertionError(f"the Wine session ended during the test (its "
                             f"keeper exited {keeper.returncode})")
