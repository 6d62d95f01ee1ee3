#!/usr/bin/env python3
"""The layout test on small trees of its own: each fault it is there to catch is caught, with the
file and the include or namespace named, and a tree laid out right passes.

    tests/layout_faults_test.py    exit status 1 when the layout test misjudges a tree
"""
import os
import subprocess
import sys
import tempfile

LAYOUT_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout_test.py")

# A tree laid out right: each folder includes only those below it, each room's namespace its own.
GOOD = {
    "host/records.h": "#pragma once\n",
    "kelvo/system/pool.h": '#pragma once\nnamespace kelvo::system {\n}\n',
    "engine/kernels.h": '#pragma once\n#include "host/records.h"\n',
    "standin/standin.h": '#pragma once\n#include "host/records.h"\n#include "kelvo/system/pool.h"\n'
                         'namespace kelvo::standin {\n}\n',
    "kelvo/streams/y4m/y4m.h": '#pragma once\n#include "kelvo/system/pool.h"\n'
                               'namespace kelvo::streams::y4m {\n}\n',
    "kelvo/pipeline/pipeline.h": '#pragma once\n#include "kelvo/streams/y4m/y4m.h"\n#include "standin/standin.h"\n'
                                 'namespace kelvo::pipeline {\n}\n',
    "testing/clip.h": '#pragma once\n#include "standin/standin.h"\nnamespace kelvo::testing {\n}\n',
    "tests/a_test.cpp": '#include "kelvo/pipeline/pipeline.h"\n#include "testing/clip.h"\n',
    "bench/a_bench.cpp": '#include "engine/kernels.h"\n#include "testing/clip.h"\n',
}

# (what the case is, the files it adds or replaces, what the layout test must say of it)
FAULTS = [
    ("an arrow back up: the records on the engine",
     {"host/records.h": '#pragma once\n#include "engine/kernels.h"\n'},
     "host/records.h includes engine/kernels.h: host/ may include only itself"),
    ("a circle: the system on the stand-in that stands on it",
     {"kelvo/system/pool.h": '#pragma once\n#include "standin/standin.h"\nnamespace kelvo::system {\n}\n'},
     "kelvo/system/pool.h includes standin/standin.h"),
    ("a floor skipped upwards: streams on the pipeline",
     {"kelvo/streams/y4m/y4m.h": '#pragma once\n#include "kelvo/pipeline/pipeline.h"\n'
                                 'namespace kelvo::streams::y4m {\n}\n'},
     "kelvo/streams/y4m/y4m.h includes kelvo/pipeline/pipeline.h: kelvo/streams/ may include only"),
    ("the benchmarks on a test's file",
     {"tests/helper.h": "#pragma once\n",
      "bench/a_bench.cpp": '#include "tests/helper.h"\n'},
     "bench/a_bench.cpp includes tests/helper.h: bench/ and tests/ share it"),
    ("a room's code in another room's namespace",
     {"kelvo/pipeline/pipeline.h": '#pragma once\nnamespace kelvo::cli {\n}\n'},
     "kelvo/pipeline/pipeline.h opens namespace kelvo::cli: kelvo/pipeline/'s code is in kelvo::pipeline"),
    ("a room's code in the namespace above its own",
     {"standin/standin.h": '#pragma once\nnamespace kelvo {\n}\n'},
     "standin/standin.h opens namespace kelvo: standin/'s code is in kelvo::standin"),
]


def judge(files):
    """The layout test's exit status and what it said, on a git tree of `files`."""
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "w", encoding="utf-8") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", tree], check=True)
        subprocess.run(["git", "-C", tree, "add", "."], check=True)
        done = subprocess.run([sys.executable, LAYOUT_TEST, "--show", tree], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr


def main():
    problems = []
    status, shown, said = judge(GOOD)
    if status != 0 or said:
        problems.append("a tree laid out right: exit status %d, said %r" % (status, said))
    if "kelvo/pipeline   -> standin            1" not in shown:
        problems.append("--show on a tree laid out right does not print its arrows:\n" + shown)
    for what, change, expected in FAULTS:
        status, _, said = judge({**GOOD, **change})
        if status != 1 or expected not in said:
            problems.append("%s: exit status %d (want 1), said %r (want a line with %r)" % (what, status, said, expected))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
