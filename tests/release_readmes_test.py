#!/usr/bin/env python3
"""The readmes of the editor's archive, as sources (release/README_ja.txt, README_en.txt), hold what
the editor's users look for first, in both languages and in the same order: requirements, which
.auf and how to find out, installing, how the filter stands to 拡張編集 and the filter order, the
two tracks, the threads and the editor's setting that sets them, uninstalling, notes, the changes of every
release with this version's first, the license. The Japanese one is written with full-width
brackets and tilde in its text, and the two give the same numbers and the same file names, so that
a fact changed in one cannot go unchanged in the other. The archive's own test holds the packed
readmes (byte order mark, CRLF, each module's name and tracks as it registers them).

    release_readmes_test.py RELEASE_DIR VERSION BUILD_LIST
"""
import collections
import re
import sys
import unicodedata

release_dir, version, build_list = sys.argv[1:4]
problems = []

# A heading is a line underlined by '-' (the title by '='), as wide as it shows in Notepad's
# fixed-width font: a Japanese character takes two columns.
SECTIONS = {
    "README_ja.txt": ["概要", "動作環境", "ファイルの選び方", "インストール", "使い方", "設定項目",
                      "強度の選び方", "マルチスレッド処理", "アンインストール", "注意事項", "更新履歴",
                      "ライセンス"],
    "README_en.txt": ["What it does", "Requirements", "Which file", "Installing", "Using it",
                      "The two track bars", "Choosing a strength", "Threads", "Uninstalling", "Notes",
                      "Changes", "License"],
}
# What each section must say, per language: (section, [text, ...]); "{module}" stands for every
# module of the build list, each of which must be named.
MUST_SAY = {
    "README_ja.txt": [
        ("動作環境", ["AviUtl 1.00 以降", "Windows 7 SP1", "Windows XP", "{module}"]),
        ("ファイルの選び方", ["{module}", "プロセッサ"]),
        ("インストール", ["{module}", "aviutl.exe", "plugins"]),
        ("使い方", ["拡張編集", "フィルタ効果", "フィルタ順序の設定"]),
        ("マルチスレッド処理", ["システムの設定", "スレッド数"]),
        ("アンインストール", ["{module}", "プロファイル"]),
        ("ライセンス", ["LICENSE.txt"]),
    ],
    "README_en.txt": [
        ("Requirements", ["AviUtl 1.00 or later", "Windows 7 SP1", "Windows XP", "{module}"]),
        ("Which file", ["{module}", "Processor"]),
        ("Installing", ["{module}", "aviutl.exe", "plugins"]),
        ("Using it", ["拡張編集", "フィルタ効果", "フィルタ順序の設定"]),
        ("Threads", ["システムの設定", "スレッド数"]),
        ("Uninstalling", ["{module}", "profile"]),
        ("License", ["LICENSE.txt"]),
    ],
}
TRACK_HEADING = {
    "README_ja.txt": re.compile(r"^(強度|範囲)（\d+～\d+、初期値 \d+）$"),
    "README_en.txt": re.compile(r"^(強度|範囲) \((strength|range)\), \d+ to \d+, default \d+$"),
}
TRACKS_SECTION = {"README_ja.txt": "設定項目", "README_en.txt": "The two track bars"}
WHICH_FILE = {"README_ja.txt": "ファイルの選び方", "README_en.txt": "Which file"}
CHANGES = {"README_ja.txt": "更新履歴", "README_en.txt": "Changes"}


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def sections(name, lines):
    found = collections.OrderedDict()
    current = None
    for i, line in enumerate(lines):
        underline = lines[i + 1] if i + 1 < len(lines) else ""
        if line and re.fullmatch(r"-+|=+", underline) and underline[0] == "-":
            if len(underline) != columns(line):
                problems.append(f"{name}: the underline of '{line}' is {len(underline)} columns, the heading {columns(line)}")
            current = line
            found[current] = []
        elif current is not None and not re.fullmatch(r"-+", line):
            found[current].append(line)
    return found


def modules():
    with open(build_list, encoding="utf-8") as f:
        return [line.split()[0] + ".auf" for line in f if line.strip() and not line.lstrip().startswith("#")]


def japanese(c):
    return ord(c) > 0x2000


def half_width_in_japanese(lines):
    """Lines where an ASCII bracket or tilde stands in Japanese text: a bracket around or beside
    Japanese characters, any tilde."""
    found = []
    for number, line in enumerate(lines, 1):
        if "~" in line:
            found.append((number, line))
            continue
        for m in re.finditer(r"\(([^()]*)\)", line):
            before = line[:m.start()].rstrip()[-1:]
            after = line[m.end():].lstrip()[:1]
            if any(japanese(c) for c in m.group(1) + before + after):
                found.append((number, line))
                break
        else:
            if line.count("(") != line.count(")"):
                found.append((number, line))
    return found


def numbers(text):
    return set(re.findall(r"(?<![\w.])\d+(?:[.,]\d+)*", text))


def file_names(text):
    return set(re.findall(r"\b[A-Za-z][\w-]*\.(?:auf|txt|exe)\b|\bSHA256SUMS\b", text))


texts = {}
for name, wanted in SECTIONS.items():
    with open(f"{release_dir}/{name}", "rb") as f:
        data = f.read()
    # The archive adds the byte order mark and the CRLF: the source has neither.
    if data.startswith(b"\xef\xbb\xbf"):
        problems.append(f"{name}: the source starts with a byte order mark, which the archive would double")
    if b"\r" in data:
        problems.append(f"{name}: the source has CR line ends; the archive writes CRLF itself")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        sys.exit(f"{name}: not UTF-8: {e}")
    texts[name] = text
    lines = text.split("\n")
    if not lines[0].startswith("Kelvo @VERSION@"):
        problems.append(f"{name}: the title '{lines[0]}' does not start with 'Kelvo @VERSION@'")
    found = sections(name, lines)
    missing = [s for s in wanted if s not in found]
    if missing:
        problems.append(f"{name}: no section {', '.join(missing)}; its sections are: {', '.join(found)}")
    order = [s for s in found if s in wanted]
    if not missing and order != wanted:
        problems.append(f"{name}: the sections are in the order {', '.join(order)}, not {', '.join(wanted)}")
    body = {s: "\n".join(found.get(s, [])) for s in wanted}

    for section, says in MUST_SAY[name]:
        for text_wanted in says:
            for said in (modules() if text_wanted == "{module}" else [text_wanted]):
                if said not in body[section]:
                    problems.append(f"{name}: the section {section} does not say '{said}'")

    # The two tracks, each under a heading of its own.
    headings = [line for line in found.get(TRACKS_SECTION[name], []) if TRACK_HEADING[name].match(line)]
    if [TRACK_HEADING[name].match(h).group(1) for h in headings] != ["強度", "範囲"]:
        problems.append(f"{name}: the tracks' headings in {TRACKS_SECTION[name]} are {headings}, not one for 強度 "
                        f"and one for 範囲 as {TRACK_HEADING[name].pattern}")

    # Which file: try the fastest build first and the next one when the filter does not appear.
    steps = re.findall(r"^(\d)\. (.*(?:\n   .*)*)", body[WHICH_FILE[name]], re.M)
    first, second = modules()[:2]
    if len(steps) < 2 or first not in steps[0][1] or second not in steps[1][1]:
        problems.append(f"{name}: {WHICH_FILE[name]} has no steps that try {first} first and then {second}")

    # The modules' threads follow the editor's setting, which the readmes name as the editor does:
    # no variable of the modules' own sets them.
    if "KELVO_MODULE_THREADS" in text:
        problems.append(f"{name}: speaks of KELVO_MODULE_THREADS, which the modules do not read")

    # The changes: one entry per release, newest first, this version's at the top.
    entries = re.findall(r"^(\d+\.\d+\.\d+)$", body[CHANGES[name]], re.M)
    if not entries or entries[0] != version:
        problems.append(f"{name}: the first entry of {CHANGES[name]} is {entries[:1] or 'none'}, not this "
                        f"version, {version}")
    as_numbers = [tuple(int(p) for p in e.split(".")) for e in entries]
    if as_numbers != sorted(set(as_numbers), reverse=True):
        problems.append(f"{name}: the entries of {CHANGES[name]} are not one per release, newest first: {entries}")

for number, line in half_width_in_japanese(texts["README_ja.txt"].split("\n")):
    problems.append(f"README_ja.txt:{number}: half-width brackets or tilde in Japanese text "
                    f"(（…）and ～ are the full-width ones): {line}")

ja, en = texts["README_ja.txt"], texts["README_en.txt"]
for what, of in (("numbers", numbers), ("file names", file_names)):
    only_ja, only_en = of(ja) - of(en), of(en) - of(ja)
    if only_ja or only_en:
        problems.append(f"the readmes differ in their {what}: only in README_ja.txt {sorted(only_ja)}, "
                        f"only in README_en.txt {sorted(only_en)}")

if problems:
    print("release readmes test:\n  " + "\n  ".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"README_ja.txt and README_en.txt: {len(SECTIONS['README_ja.txt'])} sections each, in order, "
      f"the same numbers and files; the Japanese in full-width brackets")
