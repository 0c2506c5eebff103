"""The entry function, as built: the two thread calls, then a jump to itself.

C++ compilers may delete an endless loop with no side effects and let the
function run on into whatever follows, or add code of their own around it,
so every build is read back here, and every Linux build is run too.  What
is required does not depend on the instruction set:

- the entry function (main, or a clone of it that link-time optimisation
  made, such as main.constprop.0) calls GetCurrentThread and then
  SetThreadPriority, each exactly once, and nothing else but the platform's
  start-up hook; on Linux the layer may be inlined, leaving one
  syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, ...);
- the priority passed is -15;
- it ends in a jump to itself, and has no other backward jump, no jump out
  of itself and no return.

Each instruction set the builds target is described once, in ISAS.

usage: test_loop.py OBJDUMP BINARY...
"""
import os
import re
import shlex
import struct
import subprocess
import sys
import time
from dataclasses import dataclass

import pe

# objdump shows x86 code byte by byte, arm64 and riscv64 code as whole
# instruction words (e.g. 14000000, a001); either is kept as it is shown.
INSN = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2}(?:[0-9a-f]{2}){0,3} )+)\s*(.*)$")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
# The entry function, or a clone of it (main.constprop.0, main.isra.0).
ENTRY = re.compile(r"_?main(\.\w+)*")
THREAD_PRIORITY_IDLE, SCHED_IDLE = -15, 5


@dataclass
class ISA:
    """How one instruction set shows in GNU objdump's output."""
    call: str           # a call; group 1 is its target
    branch: str         # a direct jump, conditional or not; group 1, target
    way_out: str        # returns and indirect jumps
    self_jump: tuple    # encodings of a jump to itself
    padding: str        # what may follow the function
    # (register or stack slot, text) -> the constant it loads there, None
    # if it writes something else there, ... if it does not write there.
    loads: object


def x86_loads(where, text):
    """AT&T syntax: the destination is the last operand."""
    def same(a, b):  # %esi, %rsi, %si are one register
        return re.sub(r"^%[re]?", "", a) == re.sub(r"^%[re]?", "", b)
    m = re.fullmatch(r"(\w+)\s+(?:(\S+),)?(\S+?)(\s+#.*)?", text)
    if not m or not same(m[3], where) or \
            m[1].startswith(("push", "cmp", "test", "bt")):
        return ...
    op, src = m[1], m[2]
    if op.startswith("mov") and src and src.startswith("$"):
        value = int(src[1:], 0) & 0xFFFFFFFF
        return value - (1 << 32) if value >> 31 else value
    if op.startswith("xor") and src and same(src, where):
        return 0
    return None


def immediate(text):
    """An immediate operand as the 32-bit int the callee sees."""
    value = int(text, 0) & 0xFFFFFFFF
    return value - (1 << 32) if value >> 31 else value


def arm64_loads(where, text):
    """The destination is the first operand; w1 and x1 are one register."""
    def same(a, b):
        return re.sub(r"^[wx]", "", a) == re.sub(r"^[wx]", "", b)
    m = re.fullmatch(r"([\w.]+)\s+([^,\s]+)(?:,\s*(.*?))?(\s*//.*)?", text)
    if not m or m[1].startswith(("st", "cmp", "cmn", "tst", "b", "cb", "tb",
                                 "prfm", "ret")):
        return ...
    written = [m[2]] + ([m[3].split(",")[0]] if m[1].startswith("ldp") else [])
    if not any(same(w, where) for w in written):
        return ...
    src = (m[3] or "").strip()
    if m[1] == "mov" and src.startswith("#"):
        return immediate(src[1:])
    if m[1] == "mov" and src in ("wzr", "xzr"):
        return 0
    return None


RISCV_STORES = {"sb", "sh", "sw", "sd", "fsh", "fsw", "fsd"}


def riscv64_loads(where, text):
    """The destination is the first operand."""
    m = re.fullmatch(r"([\w.]+)\s+([^,\s]+)(?:,(\S+?))?(?:,\S+)?(\s+#.*)?", text)
    if not m or m[1] in RISCV_STORES or m[1].startswith(("b", "j", "fence")) \
            or m[2] != where:
        return ...
    if m[1] == "li":
        return immediate(m[3])
    if m[1] == "mv" and m[3] == "zero":
        return 0
    return None


ISAS = {
    "x86": ISA(
        call=r"call[lq]?\s+(.*)",
        branch=r"(?:j\w+|loop\w*)\s+([0-9a-f]+)\s+<",
        way_out=r"(ret|leave|iret|jmp[lq]?\s+\*|syscall|sysenter|int\s)",
        self_jump=(b"\xeb\xfe",),
        padding=r"(nop|xchg\s+%ax,%ax|int3|data16|cs nop|\.byte|\(bad\))",
        loads=x86_loads,
    ),
    "arm64": ISA(
        call=r"blr?\s+(.*)",
        branch=r"(?:b|b\.\w+|cbn?z|tbn?z)\s+(?:[^,]+,\s*)*([0-9a-f]+)\s+<",
        way_out=r"(ret|br\s|bra|eret|svc|hvc|smc)",
        self_jump=(bytes.fromhex("14000000"),),     # b .
        padding=r"(nop|udf|\.inst|\.word|\(bad\))",
        loads=arm64_loads,
    ),
    "riscv64": ISA(
        # jal to a label, or auipc then jalr with the target as a comment.
        call=r"jalr?\s+(?!zero)(.*)",
        branch=r"(?:j|b\w+)\s+(?:\w+,)*([0-9a-f]+)\s+<",
        way_out=r"(ret|jr\s|jalr\s+zero|ecall|ebreak|[msu]ret)",
        # j . as a full and as a compressed instruction
        self_jump=(bytes.fromhex("0000006f"), bytes.fromhex("a001")),
        padding=r"(nop|c\.nop|unimp|c\.unimp|\.2byte|\.4byte|\.insn|\(bad\))",
        loads=riscv64_loads,
    ),
}

# Where the first integer arguments of a call go, by (format, machine).
ARGS = {
    ("ELF", 0x3E): ("%rdi", "%rsi", "%rdx"),    # x86-64 System V
    ("PE", 0x8664): ("%rcx", "%rdx"),           # Windows x64
    ("PE", 0x14C): ("(%esp)", "0x4(%esp)"),     # Windows x86, on the stack
    ("ELF", 0xB7): ("x0", "x1", "x2"),          # arm64
    ("ELF", 0xF3): ("a0", "a1", "a2"),          # riscv64 LP64D
}
# The number of sched_setscheduler, by ELF machine.
SYS_SCHED_SETSCHEDULER = {0x3E: 144, 0xB7: 119, 0xF3: 119}
MACHINES = {0x3E: "x86", 0x8664: "x86", 0x14C: "x86",
            0xB7: "arm64", 0xF3: "riscv64"}
# ELF machine numbers of the machines Linux builds can run on natively.
HOST = {"x86_64": 0x3E, "aarch64": 0xB7, "riscv64": 0xF3}
# Else they run under this emulator, a command line (qemu-user).
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))

# The calls the entry function may make and the arguments they must get.
START_UP_HOOK = {"__main", "___main"}   # MinGW's static constructors
WANTED = {
    "GetCurrentThread": {},
    "SetThreadPriority": {1: THREAD_PRIORITY_IDLE},
    # syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, ...), by machine
    "syscall": lambda machine: {0: SYS_SCHED_SETSCHEDULER[machine],
                                1: 0, 2: SCHED_IDLE},
}
# In order; on Linux link-time optimisation may inline the layer.
SEQUENCES = {
    "PE": [["GetCurrentThread", "SetThreadPriority"]],
    "ELF": [["GetCurrentThread", "SetThreadPriority"],
            ["SetThreadPriority"], ["syscall"]],
}


def binary_format(path):
    """("PE" or "ELF", machine number)."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:2] == b"MZ":
        return "PE", pe.PE(path).machine
    if head[:4] == b"\x7fELF":
        return "ELF", struct.unpack_from("<H", head, 18)[0]
    raise ValueError(f"{path}: neither PE nor ELF")


def functions(objdump, path):
    """{symbol: [(address, bytes, text)]}, demangled, in address order."""
    out = subprocess.run([objdump, "-d", "-w", "-C", path],
                         capture_output=True, text=True, check=True).stdout
    funcs, current = {}, None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = funcs.setdefault(m[2], [])
            continue
        m = INSN.match(line)
        if m and current is not None:
            current.append((int(m[1], 16), bytes.fromhex(m[2]), m[3].strip()))
    return funcs


def entry(funcs, isa):
    """(name, instructions) of the entry function, through a jump to a clone."""
    names = [n for n in funcs if ENTRY.fullmatch(n)]
    exact = [n for n in names if "." not in n]
    if not exact and not names:
        return None, []
    name = (exact or names)[0]
    body = funcs[name]
    if len(body) >= 1 and not re.match(isa.padding, body[0][2]):
        m = re.match(isa.branch, body[0][2])
        clone = re.search(r"<(.+)>", body[0][2])
        if m and clone and ENTRY.fullmatch(clone[1]) and clone[1] in funcs \
                and clone[1] != name:
            return clone[1], funcs[clone[1]]
    return name, body


def callee(texts, i, isa, slots):
    """The name of what the call at texts[i] calls, through a register that
    was loaded from an import slot, or through the slot itself."""
    target = re.match(isa.call, texts[i])[1]
    m = re.search(r"<(?:__imp_)?([^>+@(]+)(?:@plt)?(?:\(.*\))?>", target)
    if m and not target.startswith("*"):
        return m[1]
    slot = re.fullmatch(r"\*(?:0x)?([0-9a-f]+)", target) or \
        re.fullmatch(r"\*\S*\(%rip\)\s+# (?:0x)?([0-9a-f]+).*", target)
    reg = re.fullmatch(r"\*(%\w+)", target)
    if reg:
        for t in reversed(texts[:i]):
            slot = re.fullmatch(rf"mov\s+(?:0x)?([0-9a-f]+),{reg[1]}", t) or \
                re.fullmatch(rf"mov\s+\S+\(%rip\),{reg[1]}\s+# (?:0x)?([0-9a-f]+).*", t)
            if slot or x86_loads(reg[1], t) is not ...:
                break
    if slot:
        return slots.get(int(slot[1], 16), f"*{slot[1]}")
    return target


def argument(texts, i, where, isa):
    """The constant the instructions before texts[i] leave in where, back to
    the previous call; None if it is not a constant set there."""
    for t in reversed(texts[:i]):
        if re.match(isa.call, t):
            return None
        value = isa.loads(where, t)
        if value is not ...:
            return value
    return None


def check(objdump, path):
    """A list of what is wrong with path's entry function."""
    fmt, machine = binary_format(path)
    if machine not in MACHINES:
        return [f"no description of machine {machine:#x} in ISAS"]
    isa, args = ISAS[MACHINES[machine]], ARGS[(fmt, machine)]
    slots = {}
    if fmt == "PE":
        slots = {addr: name for funcs in pe.PE(path).imports().values()
                 for name, addr in funcs.items()}
    name, insns = entry(functions(objdump, path), isa)
    if not insns:
        return ["no main in the disassembly"]
    body = list(insns)
    while body and re.match(isa.padding, body[-1][2]):
        body.pop()
    if not body:
        return [f"{name} is all padding"]
    errors = []
    texts = [t for _, _, t in body]

    # Its calls: the two named ones, once each, in order.
    calls = [(i, callee(texts, i, isa, slots)) for i, t in enumerate(texts)
             if re.match(isa.call, t)]
    if calls and calls[0][1] in START_UP_HOOK:
        calls = calls[1:]
    named = [c for _, c in calls]
    if named not in SEQUENCES[fmt]:
        errors.append(f"{name} calls {named}, not exactly "
                      f"{' or '.join(map(str, SEQUENCES[fmt]))}")
    for i, c in calls:
        wanted = WANTED.get(c, {})
        if callable(wanted):
            wanted = wanted(machine)
        for n, want in wanted.items():
            got = argument(texts, i, args[n], isa)
            if got != want:
                errors.append(f"{c} gets {got} as argument {n + 1}, not {want}")

    # Its end: a jump to itself, and no other way back or out.
    start, end = body[0][0], body[-1][0]
    last = body[-1]
    if last[1] not in isa.self_jump:
        errors.append(f"{name} ends in {last[1].hex(' ')} ({last[2]}), "
                      "not a jump to itself")
    for a, _, t in body:
        m = re.match(isa.branch, t)
        if m and a != end and not a < int(m[1], 16) <= end:
            errors.append(f"{name} jumps back or out at {a:x}: {t}")
        if re.match(isa.way_out, t):
            errors.append(f"{name} has a way out at {a:x}: {t}")
    return errors


def runs(path, emulator=()):
    """Run a Linux build: it must reach SCHED_IDLE and then keep spinning.

    On a busy machine an idle thread gets little CPU time, so it is read
    from the scheduler in nanoseconds, and given a few seconds to grow.
    Its own thread is the process's first; under qemu-user the emulator
    runs the program there and keeps threads of its own beside it.
    """
    proc = subprocess.Popen([*emulator, path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    thread = f"/proc/{proc.pid}/task/{proc.pid}"

    def policy():
        with open(f"{thread}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[38])

    def cpu_ns():
        with open(f"{thread}/schedstat") as f:
            return int(f.read().split()[0])
    try:
        deadline = time.monotonic() + 5
        while proc.poll() is None and policy() != SCHED_IDLE \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        if proc.poll() is None:
            before, deadline = cpu_ns(), time.monotonic() + 5
            while proc.poll() is None and cpu_ns() == before \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
        if proc.poll() is not None:
            return [f"ended by itself with status {proc.returncode}"]
        errors = [] if policy() == SCHED_IDLE \
            else [f"policy {policy()}, not SCHED_IDLE"]
        return errors + ([] if cpu_ns() > before else ["not spinning"])
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def main():
    objdump, paths = sys.argv[1], sys.argv[2:]
    failed = 0
    for path in paths:
        errors = check(objdump, path)
        fmt, machine = binary_format(path)
        if fmt == "ELF" and machine == HOST.get(os.uname().machine):
            errors += runs(path)
        elif fmt == "ELF" and EMULATOR:
            errors += runs(path, EMULATOR)
        for e in errors:
            print(f"FAIL {path}: {e}")
        if not errors:
            print(f"ok   {path}")
        failed += bool(errors)
    print(f"{len(paths) - failed} passed, {failed} failed")
    return 1 if failed or not paths else 0


if __name__ == "__main__":
    sys.exit(main())
