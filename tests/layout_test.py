#!/usr/bin/env python3
"""The source's rooms and the arrows between them, as the includes draw them.

    tests/layout_test.py SOURCE_DIR          checks the layout; exit status 1 on a fault
    tests/layout_test.py --show SOURCE_DIR   also prints every arrow, room to room, with its count

Every include of a room's file names a file of its own room or of a room below it (ROOMS, bottom
first: what each may include), so no arrow runs back up and no two rooms include each other; and
every namespace a room's file opens is the room's own (kelvo/pipeline's code is in kelvo::pipeline)
or one inside it. tests/, bench/ and fuzz/ stand on top and may include any room's header, but not
one another's files: what two of them share lives in a room both use (testing/). Generated headers (in the
build tree) are not rooms of the source and are not checked.
"""
import os
import re
import subprocess
import sys

# room -> the rooms its files may include, besides its own
ROOMS = {
    "host": set(),
    "engine": {"host"},
    "plugin": {"engine", "host"},
    "builds": {"plugin", "engine", "host"},
    "kelvo/system": set(),
    "standin": {"kelvo/system", "host"},
    "testing": {"engine", "standin", "kelvo/system", "host"},
    "kelvo/streams": {"kelvo/system", "host"},
    "kelvo/pipeline": {"kelvo/streams", "kelvo/system", "standin", "host"},
    "kelvo/cli": {"kelvo/pipeline", "kelvo/streams", "kelvo/system", "standin", "host"},
}
TOP = {"tests", "bench", "fuzz"}
# the namespace of each room's code, where the room has one
NAMESPACES = {
    "standin": "kelvo::standin",
    "testing": "kelvo::testing",
    "kelvo/system": "kelvo::system",
    "kelvo/streams": "kelvo::streams",
    "kelvo/pipeline": "kelvo::pipeline",
    "kelvo/cli": "kelvo::cli",
}
CODE = (".cpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAMESPACE = re.compile(r"^namespace (kelvo(?:::\w+)*) \{", re.M)


def room_of(path):
    parts = path.split("/")
    if parts[0] == "kelvo" and len(parts) > 2:
        return "kelvo/" + parts[1]
    if parts[0] in ROOMS or parts[0] in TOP:
        return parts[0]
    return None


def main(argv):
    show = "--show" in argv
    args = [a for a in argv[1:] if a != "--show"]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    os.chdir(args[0])
    files = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
    files = [f for f in files if f.endswith(CODE) and room_of(f) is not None]
    faults = []
    arrows = {}
    for path in files:
        room = room_of(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            if not os.path.exists(included):
                continue  # generated, or beside the file
            target = room_of(included)
            if target is None or target == room:
                continue
            arrows[(room, target)] = arrows.get((room, target), 0) + 1
            if room in TOP:
                if target in TOP:
                    faults.append("%s includes %s: %s/ and %s/ share it, so it belongs in a room both use"
                                  % (path, included, room, target))
            elif target not in ROOMS[room]:
                faults.append("%s includes %s: %s/ may include only %s" % (
                    path, included, room, ", ".join(sorted(r + "/" for r in ROOMS[room])) or "itself"))
        want = NAMESPACES.get(room)
        if want:
            for ns in NAMESPACE.findall(text):
                if ns != want and not ns.startswith(want + "::"):
                    faults.append("%s opens namespace %s: %s/'s code is in %s" % (path, ns, room, want))
    if show:
        for (a, b), n in sorted(arrows.items()):
            print("%-16s -> %-16s %3d" % (a, b, n))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
