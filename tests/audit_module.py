#!/usr/bin/env python3
"""Audits a built plug-in module: the instructions it contains and what it imports and exports.

    audit_module.py --build NAME [--instructions] [--linkage] [--fences] MODULE
    audit_module.py --isa 3dnow|sse|avx2 [--kernels NAMESPACE] [--instructions] [--linkage] [--fences] MODULE

A build's instruction set and kernel namespace come from builds/build_list.txt.

kelvo_3DNow must run on an Athlon: MMX, the integer SSE extensions, 3DNow! and its extensions, and
nothing of SSE's floating point or of SSE2. Kelvo_SSE must run on a Pentium III: MMX and SSE, no SSE2
and no 3DNow!. Both may use only the i686 integer and x87 instructions besides. Kelvo_AVX2 is held to
Kelvo_SSE's set except inside its kernels (functions of the avx2 namespace), which may use anything
up to AVX2 but no FMA (it rounds differently), no AVX-512 and no 3DNow!: the rest of the module must
run far enough on any processor for filter_init to refuse it. A Windows module must
export exactly GetFilterTable and import only the functions listed below from KERNEL32 and the C runtime; a Linux
one must export only GetFilterTable, need no library but the C library (no C++ runtime or libgcc of
the system) and call only the C library functions listed below: what the compiler's start-up code
and its block copies need, nothing of the module's own (its code calls no system function: what it
needs reaches it through the host's services, its threads among them). Every function with a
non-temporal store must fence it (sfence) on every path to its return.
"""
import argparse
import os
import re
import subprocess
import sys

MMX = set("""emms movd movq packssdw packsswb packuswb paddb paddw paddd paddsb paddsw paddusb paddusw
pand pandn pcmpeqb pcmpeqw pcmpeqd pcmpgtb pcmpgtw pcmpgtd pmaddwd pmulhw pmullw por psllw pslld psllq
psraw psrad psrlw psrld psrlq psubb psubw psubd psubsb psubsw psubusb psubusw punpckhbw punpckhwd
punpckhdq punpcklbw punpcklwd punpckldq pxor""".split())
# The integer part of SSE, which the Athlon has as its MMX extensions.
SSE_INTEGER = set("""pavgb pavgw pextrw pinsrw pmaxsw pmaxub pminsw pminub pmovmskb pmulhuw psadbw pshufw
maskmovq movntq prefetchnta prefetcht0 prefetcht1 prefetcht2 sfence""".split())
AMD_3DNOW = set("""femms pavgusb pf2id pfacc pfadd pfcmpeq pfcmpge pfcmpgt pfmax pfmin pfmul pfrcp pfrcpit1
pfrcpit2 pfrsqit1 pfrsqrt pfsub pfsubr pi2fd pmulhrw prefetch prefetchw
pf2iw pfnacc pfpnacc pi2fw pswapd""".split())
SSE_FLOAT = set("""movaps movups movss movlps movhps movlhps movhlps addps addss subps subss mulps mulss
divps divss rcpps rcpss sqrtps sqrtss rsqrtps rsqrtss maxps maxss minps minss andps andnps orps xorps
cmpps cmpss comiss ucomiss shufps unpcklps unpckhps cvtpi2ps cvtps2pi cvttps2pi cvtsi2ss cvtss2si
cvttss2si movmskps ldmxcsr stmxcsr movntps""".split())
SSE_COMPARES = re.compile(r"^cmp(eq|lt|le|unord|neq|nlt|nle|ord)(ps|ss)$")
# Integer instructions of later processors than both targets.
LATER_INTEGER = set("""popcnt lzcnt tzcnt movbe crc32 andn bextr blsi blsmsk blsr bzhi pdep pext rorx sarx
shlx shrx mulx adcx adox rdrand rdseed lfence mfence clflush movnti""".split())

MM_REGISTER = re.compile(r"%mm\d")
XMM_REGISTER = re.compile(r"%xmm\d")
WIDE_REGISTER = re.compile(r"%[yz]mm\d|%k\d")
# Data that mingw places in .text: the constructor and destructor lists.
DATA_IN_TEXT = {"__CTOR_LIST__", "__DTOR_LIST__", "___CTOR_LIST__", "___DTOR_LIST__"}


FMA = re.compile(r"^vf(n?m(add|sub)|maddsub|msubadd)")
AVX512_REGISTER = re.compile(r"%zmm\d|%k\d|%[xy]mm(1[6-9]|2\d|3[01])\b")


# The instruction sets this audit has rules for.
ISAS = ("3dnow", "sse", "avx2")
BUILD_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "builds", "build_list.txt")


def read_build_list(path=BUILD_LIST):
    """Each build's instruction set and kernel namespace: {name: (isa, namespace)}."""
    builds = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                builds[fields[0]] = (fields[1], fields[2])
    return builds


def kernel_symbol_part(namespace):
    """What the mangled names of functions in kelvo::<namespace> contain."""
    return f"5kelvo{len(namespace)}{namespace}"


def wide_verdict(mnemonic, operands):
    """Inside the AVX2 kernels: None when allowed up to AVX2, otherwise the reason."""
    if AVX512_REGISTER.search(operands):
        return "AVX-512"
    if FMA.match(mnemonic):
        return "FMA"
    if mnemonic in AMD_3DNOW:
        return "3DNow!"
    if mnemonic in LATER_INTEGER and mnemonic not in ("lfence", "mfence", "clflush", "movnti"):
        return "an instruction of later processors than AVX2 needs"
    return None


def verdict(isa, mnemonic, operands, symbol="", kernels="avx2"):
    """None when the instruction is allowed, otherwise the reason it is not."""
    if isa == "avx2":
        if kernel_symbol_part(kernels) in symbol:
            return wide_verdict(mnemonic, operands)
        isa = "sse"
    if WIDE_REGISTER.search(operands) or (mnemonic.startswith("v") and XMM_REGISTER.search(operands)):
        return "AVX"
    if mnemonic in LATER_INTEGER:
        return "an instruction of later processors"
    sse_float = mnemonic in SSE_FLOAT or SSE_COMPARES.match(mnemonic)
    if mnemonic in AMD_3DNOW:
        return None if isa == "3dnow" else "3DNow!"
    if XMM_REGISTER.search(operands):
        if isa == "sse" and sse_float:
            return None
        return "SSE2 or later" if not sse_float else "SSE"
    if sse_float:  # ldmxcsr, stmxcsr and the MMX conversions reach here
        return None if isa == "sse" else "SSE"
    if MM_REGISTER.search(operands) and mnemonic not in MMX | SSE_INTEGER:
        return "SSE2 or later on MMX registers"
    return None


def disassembly(path, objdump):
    """(symbol, address, mnemonic, operands, text) for every instruction, prefixes dropped."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                         capture_output=True, text=True).stdout
    symbol = ""
    for line in out.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            symbol = head.group(1)
            continue
        parts = line.split("\t")
        if len(parts) < 2 or not re.match(r"^\s*[0-9a-f]+:$", parts[0]):
            continue
        text = parts[1].strip()
        words = text.split(None, 1)
        mnemonic = words[0]
        # Prefixes objdump prints as words of their own.
        while mnemonic in ("lock", "rep", "repz", "repnz", "data16", "addr16", "cs", "ds", "ss", "es", "notrack") and len(words) > 1:
            words = words[1].split(None, 1)
            mnemonic = words[0]
        operands = words[1] if len(words) > 1 else ""
        yield symbol, int(parts[0].strip().rstrip(":"), 16), mnemonic, operands, text


def audit_instructions(path, isa, objdump, kernels):
    problems, counts = [], {}
    for symbol, _, mnemonic, operands, text in disassembly(path, objdump):
        if mnemonic in ("(bad)", ".byte"):
            if symbol not in DATA_IN_TEXT:
                problems.append(f"{symbol}: undecodable bytes: {text}")
            continue
        counts[mnemonic] = counts.get(mnemonic, 0) + 1
        reason = verdict(isa, mnemonic, operands, symbol, kernels)
        if reason:
            problems.append(f"{symbol}: {reason}: {text}")
    return problems, counts


STREAMING_STORE = re.compile(r"^v?(movnt|maskmov)")
FENCES = {"sfence", "mfence"}
DIRECT_TARGET = re.compile(r"^([0-9a-f]+)\b")


def unfenced_returns(instructions):
    """The returns some path reaches after a streaming store with no fence since, for one function's
    (address, mnemonic, operands) in address order; follows direct jumps inside the function."""
    index = {address: i for i, (address, _, _) in enumerate(instructions)}
    unfenced = [False] * len(instructions)  # on entry to instruction i, some path has a store unfenced
    work, seen, problems = [0], {0}, []
    while work:
        i = work.pop()
        address, mnemonic, operands = instructions[i]
        state = unfenced[i] or bool(STREAMING_STORE.match(mnemonic))
        if mnemonic in FENCES:
            state = False
        successors = []
        if mnemonic.startswith("ret"):
            if state:
                problems.append(address)
        elif mnemonic.startswith("j"):
            target = DIRECT_TARGET.match(operands)
            if target and int(target.group(1), 16) in index:
                successors.append(index[int(target.group(1), 16)])
            elif state:
                problems.append(address)  # a jump out of the function (or through a table) with a store unfenced
            if not mnemonic.startswith("jmp") and i + 1 < len(instructions):
                successors.append(i + 1)
        elif i + 1 < len(instructions):
            successors.append(i + 1)
        for j in successors:
            if j not in seen or (state and not unfenced[j]):
                seen.add(j)
                unfenced[j] = unfenced[j] or state
                work.append(j)
    return sorted(set(problems))


def audit_fences(path, objdump):
    """Non-temporal stores are weakly ordered: a function that streams must fence them before it
    returns, or a host that hands the frame to another thread may let it read stale pixels."""
    functions = {}
    for symbol, address, mnemonic, operands, _ in disassembly(path, objdump):
        functions.setdefault(symbol, []).append((address, mnemonic, operands))
    problems, streaming = [], 0
    for symbol, instructions in functions.items():
        if not any(STREAMING_STORE.match(m) for _, m, _ in instructions):
            continue
        streaming += 1
        problems += [f"{symbol}: streams without a fence before the return or exit at {a:x}"
                     for a in unfenced_returns(instructions)]
    print(f"{path}: {streaming} functions with streaming stores")
    return problems


# Every function a module may import: the compiler's start-up and exit code (the runtime's
# constructors, its locks and its error reports) and block copies.
WINDOWS_IMPORTS = {
    "kernel32.dll": {
        "DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary", "GetLastError", "GetModuleHandleA",
        "GetProcAddress", "InitializeCriticalSection", "LeaveCriticalSection", "LoadLibraryA", "Sleep",
        "TlsGetValue", "VirtualProtect", "VirtualQuery",
    },
    "msvcrt.dll": {
        "_amsg_exit", "_initterm", "_iob", "_lock", "_unlock", "abort", "calloc", "free", "fwrite", "realloc",
        "strlen", "strncmp", "vfprintf",
    },
}
LINUX_IMPORTS = {
    "memcpy", "memset",  # the compiler's block copies
}


def windows_imports(header):
    """{dll: [function, ...]} from objdump -p's import tables."""
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", header)[1:]:
        lines = block.split("\n")
        functions = imports.setdefault(lines[0].strip(), [])
        for line in lines[2:]:
            row = re.match(r"^\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
            if not row:
                break
            functions.append(row.group(1))
    return imports


def audit_linkage(path, objdump):
    problems = []
    header = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    if "pei-i386" in header or "Export Tables" in header or "DLL Name" in header:
        for dll, functions in windows_imports(header).items():
            allowed = WINDOWS_IMPORTS.get(dll.lower())
            if allowed is None:
                problems.append(f"imports {dll}, not KERNEL32 or the C runtime")
                continue
            problems += [f"imports {f} from {dll}, not a function of the list" for f in functions if f not in allowed]
        table = header.split("[Ordinal/Name Pointer] Table", 1)
        names = table[1].split("\n\n", 1)[0] if len(table) > 1 else ""
        exports = re.findall(r"\[\s*\d+\]\s+(\S+)", names)
        if exports != ["GetFilterTable"]:
            problems.append(f"exports {exports}, not exactly GetFilterTable")
    else:
        needed = re.findall(r"NEEDED\s+(\S+)", header)
        problems += [f"needs {lib}" for lib in needed if not re.match(r"libc\.so", lib)]
        symbols = subprocess.run([objdump, "-T", path], check=True, capture_output=True, text=True).stdout
        # Undefined and not weak: what the module calls in the libraries it needs.
        calls = [l.split()[-1] for l in symbols.splitlines()
                 if "*UND*" in l and not re.match(r"^[0-9a-f]+\s+w\s", l)]
        problems += [f"calls {f}, not a function of the list" for f in calls if f not in LINUX_IMPORTS]
        exports = [l.split()[-1] for l in symbols.splitlines()
                   if re.match(r"^[0-9a-f]+ ", l) and "*UND*" not in l and " g " in l]
        if exports != ["GetFilterTable"]:
            problems.append(f"exports {exports}, not exactly GetFilterTable")
    return problems


def main():
    parser = argparse.ArgumentParser()
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--build", help="a build of builds/build_list.txt: its instruction set and kernels")
    which.add_argument("--isa", choices=ISAS)
    parser.add_argument("--kernels", help="the namespace of the kernels (with --isa; default: the isa)")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--instructions", action="store_true", help="audit the instruction set")
    parser.add_argument("--linkage", action="store_true", help="audit imports and exports")
    parser.add_argument("--fences", action="store_true", help="audit that streaming stores are fenced")
    parser.add_argument("module")
    args = parser.parse_args()
    if args.build:
        builds = read_build_list()
        if args.build not in builds:
            parser.error(f"{args.build} is not in {os.path.normpath(BUILD_LIST)}")
        args.isa, args.kernels = builds[args.build]
        if args.isa not in ISAS:
            parser.error(f"{args.build}: the audit has no rules for instruction set {args.isa}")
    kernels = args.kernels or args.isa
    problems = []
    if args.instructions:
        found, counts = audit_instructions(args.module, args.isa, args.objdump, kernels)
        problems += found
        vector = sorted(m for m in counts if m in MMX | SSE_INTEGER | AMD_3DNOW | SSE_FLOAT or m.startswith("v"))
        print(f"{args.module}: {sum(counts.values())} instructions, vector kinds: {' '.join(vector) or 'none'}")
    if args.linkage:
        problems += audit_linkage(args.module, args.objdump)
    if args.fences:
        problems += audit_fences(args.module, args.objdump)
    for p in problems[:50]:
        print(p, file=sys.stderr)
    if problems:
        print(f"{args.module}: {len(problems)} problems", file=sys.stderr)
        return 1
    print(f"{args.module}: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
