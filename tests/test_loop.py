"""Every build keeps its endless loop: its entry function ends in a jump to
its own address, and each Linux build, run, reaches SCHED_IDLE and spins.

C++ lets an optimiser delete an endless loop with no side effects and let
the function run on into whatever follows, so the disassembly is read back:
a run lasts seconds, the loop must last for ever.  The entry function is
main, or a clone of it that link-time optimisation made (main.constprop.0)
and main jumps to.  What the program calls, and with what, is for the runs
to show: here, under qemu-user off this machine's instruction set; every
.exe, under Wine (wine.run).

usage: test_loop.py OBJDUMP BINARY...
"""
import os
import re
import shlex
import subprocess
import sys
import time

from harness import SCHED_IDLE, cpu_seconds, stat

# "  1160:	48 89 e5   	mov    %rsp,%rbp": address, bytes, text.
INSN = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2,8} )+\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
ENTRY = re.compile(r"_?main(\.\w+)*")
# An unconditional direct jump, as objdump shows it on x86, arm64 and
# riscv64: the mnemonic, then the target's address.
JUMP = re.compile(r"(?:jmp[lq]?|b|j|c\.j)\s+([0-9a-f]+)\b")
# What a linker pads a function out with, which never runs.
PADDING = re.compile(r"(\S+ )?(nop|xchg\s+%ax,%ax|int3|udf|unimp|c\.unimp|"
                     r"\.byte|\.word|\.short|\.inst|\.[24]byte|\(bad\))")
# Another machine's programs run under this emulator (qemu-user), if any.
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))


def functions(objdump, path):
    """{name: [(address, text)]} in address order, padding included."""
    out = subprocess.run([objdump, "-d", "-w", path], capture_output=True,
                         text=True, check=True).stdout
    funcs, current = {}, None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = funcs.setdefault(m[1], [])
        elif (m := INSN.match(line)) and current is not None:
            current.append((int(m[1], 16), m[2].strip()))
    return funcs


def check(objdump, path):
    """What is wrong with the end of path's entry function, if anything."""
    funcs = functions(objdump, path)
    names = sorted((n for n in funcs if ENTRY.fullmatch(n)), key=len)
    if not names:
        return ["no main in the disassembly"]
    name = names[0]
    body = [i for i in funcs[name] if not PADDING.match(i[1])]
    # main may be only a jump to its clone.
    if len(body) == 1 and (m := JUMP.match(body[0][1])):
        clone = re.search(r"<(.+)>", body[0][1])
        if clone and ENTRY.fullmatch(clone[1]) and clone[1] in funcs:
            name = clone[1]
            body = [i for i in funcs[name] if not PADDING.match(i[1])]
    if not body:
        return [f"{name} is all padding"]
    address, text = body[-1]
    m = JUMP.match(text)
    if not m or int(m[1], 16) != address:
        return [f"{name} ends in {text!r} at {address:x}, not a jump to itself"]
    return []


def runs(path):
    """A Linux build run: it must reach SCHED_IDLE, then keep spinning.

    On a busy machine an idle thread gets little CPU time, so it is given
    seconds to show some.  Under qemu-user the program runs on the
    process's first thread, beside threads of the emulator's own.
    """
    proc = subprocess.Popen([*EMULATOR, path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    pid = proc.pid

    def wait_for(cond, seconds):
        deadline = time.monotonic() + seconds
        while proc.poll() is None and not cond() \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        return proc.poll() is None and cond()
    try:
        if not wait_for(lambda: int(stat(pid, thread=True)[41]) == SCHED_IDLE, 10):
            if proc.poll() is not None:
                return [f"ended by itself with status {proc.returncode}"]
            return [f"policy {stat(pid, thread=True)[41]}, not SCHED_IDLE"]
        before = cpu_seconds(pid, thread=True)
        if not wait_for(lambda: cpu_seconds(pid, thread=True) > before, 5):
            return ["not spinning"]
        return []
    finally:
        proc.kill()
        proc.communicate()


def main():
    objdump, paths = sys.argv[1], sys.argv[2:]
    failed = 0
    for path in paths:
        errors = check(objdump, path)
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF":
                errors += runs(path)
        for e in errors:
            print(f"FAIL {path}: {e}")
        if not errors:
            print(f"ok   {path}")
        failed += bool(errors)
    print(f"{len(paths) - failed} passed, {failed} failed")
    return 1 if failed or not paths else 0


if __name__ == "__main__":
    sys.exit(main())
