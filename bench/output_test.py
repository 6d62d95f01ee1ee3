#!/usr/bin/env python3
"""kelvo_bench's output formats: on the console the ratio tables follow Google Benchmark's own
lines; with --benchmark_format=json standard output is JSON alone; --benchmark_out writes the file
in --benchmark_out_format while the display keeps its own format.

    output_test.py KELVO_BENCH SCRATCH_DIR
"""
import csv
import json
import os
import subprocess
import sys

bench, scratch = sys.argv[1], sys.argv[2]
# One fast benchmark, run briefly: the formats are what is checked here, never the speed.
quick = ["--benchmark_filter=^limit/range:1$", "--benchmark_min_time=0.01"]
failures = []


def run(*args):
    done = subprocess.run([bench, *quick, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{bench} {' '.join(args)} failed ({done.returncode}): {done.stderr[-500:]}")
    return done.stdout


def check(what, ok):
    if not ok:
        failures.append(what)


def names_in_json(text):
    try:
        return [b["name"] for b in json.loads(text)["benchmarks"]]
    except (ValueError, KeyError, TypeError) as e:
        return f"not JSON with benchmarks ({e}): {text[:200]!r}"


console = run()
check("the console shows the benchmark line", "limit/range:1 " in console)
check("the console ends with the ratio tables", "Ratios per range" in console and "Mpx/s per range" in console)

check("--benchmark_format=json writes JSON alone", names_in_json(run("--benchmark_format=json")) == ["limit/range:1"])

rows = list(csv.reader(run("--benchmark_format=csv").splitlines()))
check("--benchmark_format=csv writes CSV alone",
      len(rows) == 2 and rows[0][:2] == ["name", "iterations"] and rows[1][0] == "limit/range:1")

out = os.path.join(scratch, "kelvo_bench_out.json")
if os.path.exists(out):
    os.remove(out)
console = run(f"--benchmark_out={out}")
check("--benchmark_out keeps the console's tables", "Ratios per range" in console)
with open(out) as f:
    check("--benchmark_out writes JSON", names_in_json(f.read()) == ["limit/range:1"])

for what in failures:
    print("FAILED:", what)
sys.exit(1 if failures else 0)
