"""The entry function, as built: the priority call, then a jump to itself.

C++ compilers may delete an endless loop with no side effects and let the
function run on into whatever follows, so every build is read back here,
and every Linux build is run too.

usage: test_loop.py OBJDUMP BINARY...
"""
import os
import re
import subprocess
import sys
import time

import pe

INSN = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$")
PADDING = re.compile(r"^(nop|xchg\s+%ax,%ax|int3|data16|cs nop|\.byte|\(bad\))")


def disassemble(objdump, path, symbol):
    """[(address, bytes, text)] of symbol, through trailing padding."""
    out = subprocess.run([objdump, "-d", "-w",
                          f"--disassemble={symbol}", path],
                         capture_output=True, text=True, check=True).stdout
    insns, inside = [], False
    for line in out.splitlines():
        if line.endswith(f"<{symbol}>:"):
            inside = True
        elif inside and line.strip() == "":
            break
        elif inside:
            m = INSN.match(line)
            if m:
                insns.append((int(m[1], 16), bytes.fromhex(m[2]),
                              m[3].strip()))
    return insns


def call_target(texts, i):
    """What the call at texts[i] calls; through a register, what was loaded.

    Addresses relative to %rip are given as objdump's "# 0x..." comment.
    """
    target = texts[i].split(None, 1)[1]
    m = re.fullmatch(r"\*\S+\(%rip\)\s+# (?:0x)?([0-9a-f]+).*", target)
    if m:
        return "*0x" + m[1]
    reg = re.fullmatch(r"\*(%\w+)", target)
    if reg:
        for t in reversed(texts[:i]):
            m = re.fullmatch(rf"mov\s+0x([0-9a-f]+),{reg[1]}", t) or \
                re.fullmatch(rf"mov\s+\S+\(%rip\),{reg[1]}\s+# (?:0x)?([0-9a-f]+).*", t)
            if m:
                return "*0x" + m[1]
    return target


def check(objdump, path):
    """A list of what is wrong with path's entry function."""
    with open(path, "rb") as f:
        is_pe = f.read(2) == b"MZ"
    if is_pe:
        exe = pe.PE(path)
        symbol = "main" if exe.thunk == 8 else "_main"
        slots = exe.imports()["KERNEL32.dll"]
        get = f"*0x{slots['GetCurrentThread']:x}"
        put = f"*0x{slots['SetThreadPriority']:x}"
        priority = ("movl   $0xfffffff1,", "push   $0xfffffff1",
                    "mov    $0xfffffff1,%edx")
    else:
        symbol = "main"
        get = "<_Z16GetCurrentThreadv>"
        # Link-time optimisation may inline our Linux layer.
        put = ("<_Z17SetThreadPriorityPvi>", "<sched_setscheduler@plt>")
        priority = None
    insns = disassemble(objdump, path, symbol)
    if not insns:
        return [f"no {symbol} in the disassembly"]
    body = list(insns)
    while body and PADDING.match(body[-1][2]):
        body.pop()
    if not body:
        return [f"{symbol} is all padding"]
    errors = []
    addr, code, text = body[-1]
    if code != b"\xeb\xfe":
        errors.append(f"{symbol} ends in {code.hex(' ')} ({text}), "
                      "not eb fe, a jump to itself")
    texts = [t for _, _, t in body]
    calls = [call_target(texts, i) for i, t in enumerate(texts)
             if t.startswith("call")]
    if not calls:
        return errors + ["no call before the loop"]
    if not calls[-1].endswith(put):
        errors.append(f"last call is to {calls[-1]!r}, not SetThreadPriority")
    if is_pe:
        if not any(c.endswith(get) for c in calls[:-1]):
            errors.append("no call to GetCurrentThread before it")
        if not any(t.startswith(priority) for t in texts):
            errors.append("no -15 passed as the priority")
    for a, _, t in body:
        if t.startswith(("ret", "leave")) or ("jmp" in t and a != addr):
            errors.append(f"{symbol} has a way out: {t}")
    return errors


def runs(path):
    """Run a Linux build: it must reach SCHED_IDLE and then keep spinning."""
    proc = subprocess.Popen([path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

    def stat():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[38]), int(fields[11]) + int(fields[12])
    try:
        deadline = time.monotonic() + 5
        while proc.poll() is None and stat()[0] != 5 \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        if proc.poll() is None:
            ticks = stat()[1]
            time.sleep(0.3)
        if proc.poll() is not None:
            return [f"ended by itself with status {proc.returncode}"]
        policy, later = stat()
        errors = [] if policy == 5 else [f"policy {policy}, not SCHED_IDLE"]
        return errors + ([] if later > ticks else ["not spinning"])
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def main():
    objdump, paths = sys.argv[1], sys.argv[2:]
    failed = 0
    for path in paths:
        errors = check(objdump, path)
        with open(path, "rb") as f:
            if f.read(4) == b"\x7fELF" and os.uname().sysname == "Linux":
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
