#!/usr/bin/env python3
"""The Windows archives: the editor's, Kelvo-VERSION.zip, and kelvo's, Kelvo-cli-VERSION-windows.zip.

    release/make_release.py --version V --source DIR --out ZIP MODULE.auf ...
    release/make_release.py --version V --source DIR --out ZIP --program kelvo.exe MODULE.auf ...

The editor's archive holds, in this order: README_ja.txt, README_en.txt, LICENSE.txt, the modules
in the order given (the build list's), SHA256SUMS. With --program it is kelvo's archive instead:
README.txt (release/README_cli.txt, kelvo on Windows and its pipes), LICENSE.txt, the program, the
modules beside it (where kelvo looks for them first), SHA256SUMS. Every member name is ASCII: the
zip readers of older Windows decode names in the system's code page and would garble anything else.

The readmes are written in UTF-8 with a byte order mark and CRLF line ends. Notepad reads UTF-8
with a byte order mark as UTF-8 on Windows 7 and later, whatever the system's code page (and
CRLF is the line end every Notepad shows). Shift-JIS (code page 932) would read in Notepad only
where the system's code page is 932: the English readme, which names the tracks 強度 and 範囲, would
show garbage on a Windows of any other language, and the Japanese one on any but a Japanese one.
LICENSE.txt is the license with CRLF line ends (plain ASCII; .txt so that it opens in Notepad).
SHA256SUMS is in the format of sha256sum (sha256sum -c checks it), with LF line ends: the sums of
the program and the modules, the files that run.

Reproducible: every member carries the same timestamp (SOURCE_DATE_EPOCH when set, else the date
of the source tree's last commit, else 2026-01-01), the same permissions (0644) and the same
compression, whatever the files' own dates, modes or the time zone; two runs over the same files
give the same bytes.
"""
import argparse
import hashlib
import os
import pathlib
import subprocess
import sys
import time
import zipfile

# (member, file in release/) of each archive's readmes.
EDITOR_READMES = (("README_ja.txt", "README_ja.txt"), ("README_en.txt", "README_en.txt"))
CLI_READMES = (("README.txt", "README_cli.txt"),)
FALLBACK_EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC


def archive_epoch(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", str(source), "log", "-1", "--format=%ct"], check=True,
                             capture_output=True, text=True).stdout.strip()
        return int(out)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return FALLBACK_EPOCH


def windows_text(text):
    """CRLF line ends, whatever the source had."""
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True, type=pathlib.Path, help="the project's source tree")
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--program", type=pathlib.Path, help="kelvo.exe: make kelvo's archive")
    parser.add_argument("modules", nargs="+", type=pathlib.Path)
    args = parser.parse_args()

    members = []  # (name, bytes)
    for name, source_name in CLI_READMES if args.program else EDITOR_READMES:
        text = (args.source / "release" / source_name).read_text(encoding="utf-8")
        if "@VERSION@" not in text:
            sys.exit(f"make_release: {source_name} has no @VERSION@ to write the version into")
        members.append((name, b"\xef\xbb\xbf" + windows_text(text.replace("@VERSION@", args.version)).encode("utf-8")))
    members.append(("LICENSE.txt", windows_text((args.source / "LICENSE").read_text(encoding="ascii")).encode("ascii")))
    sums = []
    for binary in ([args.program] if args.program else []) + args.modules:
        data = binary.read_bytes()
        members.append((binary.name, data))
        sums.append(f"{hashlib.sha256(data).hexdigest()}  {binary.name}\n")
    members.append(("SHA256SUMS", "".join(sums).encode("ascii")))

    # Zip timestamps are local times without a zone, at two-second steps: the epoch's UTC time.
    stamp = time.gmtime(max(archive_epoch(args.source), 315532800))[:6]  # not before 1980
    args.out.parent.mkdir(parents=True, exist_ok=True)
    partial = args.out.with_name(args.out.name + ".partial")
    with zipfile.ZipFile(partial, "w") as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(partial, args.out)
    print(f"{args.out}: {len(members)} members")


if __name__ == "__main__":
    main()
