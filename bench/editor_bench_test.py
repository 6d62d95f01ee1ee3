#!/usr/bin/env python3
"""kelvo_editor_bench run briefly, for its output (never its speed): every module given times every
size and range asked for, each row with figures and its frame checked "same" against the plain
kernel; a module that hands back its frame unfiltered is refused (exit status 1, the pixels that
differ named) however fast it is.

    editor_bench_test.py [--emulator PROGRAM] BENCH UNFILTERED_MODULE [MODULE...]

--emulator: what runs BENCH (scripts/wine-run for the Windows program, qemu-i386 -cpu athlon for the
3DNow! build), split at spaces.
"""
import re
import subprocess
import sys

args = sys.argv[1:]
emulator = []
if args[:1] == ["--emulator"]:
    emulator = args[1].split()
    args = args[2:]
bench, unfiltered, modules = args[0], args[1], args[2:]

# Odd widths and a height below the threads the benchmark's own pool has.
sizes = ["67x33", "16x3"]
ranges = [1, 7]
brief = ["--sizes", ",".join(sizes), "--ranges", ",".join(map(str, ranges)), "--runs", "1", "--frames", "3"]
row = re.compile(r"^\s+(\d+x\d+)\s+(\d)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+(-?\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)")
failures = []


def run(module, *extra):
    return subprocess.run([*emulator, bench, *brief, *extra, module], capture_output=True, text=True)


def check(what, ok, done):
    if not ok:
        failures.append(f"{what}\n--- stdout:\n{done.stdout}--- stderr:\n{done.stderr}")


for module in modules:
    done = run(module)
    check(f"{module}: exit status {done.returncode}, not 0", done.returncode == 0, done)
    rows = {}
    for m in map(row.match, done.stdout.splitlines()):
        if m:
            rows[(m.group(1), int(m.group(2)))] = m
    for size in sizes:
        for r in ranges:
            m = rows.get((size, r))
            check(f"{module}: no row for {size} range {r}", m is not None, done)
            if m is None:
                continue
            check(f"{module} {size} range {r}: 3 frames a run", m.group(3) == "3", done)
            check(f"{module} {size} range {r}: frames per second and the limit's", float(m.group(4)) > 0
                  and float(m.group(7)) > 0, done)
            check(f"{module} {size} range {r}: the frame was checked the same", m.group(10) == "same", done)

done = run(unfiltered, "--build", "Kelvo_SSE")
check("the unfiltered module: exit status 1", done.returncode == 1, done)
check("the unfiltered module: the pixels that differ named",
      re.search(r"range 1, frame \d+: \d+ of 2211 pixels differ from the plain kernel's", done.stderr) is not None, done)
check("the unfiltered module: no row passed", not any(map(row.match, done.stdout.splitlines())), done)

for what in failures:
    print("FAILED:", what)
sys.exit(1 if failures else 0)
