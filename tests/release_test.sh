#!/usr/bin/env bash
# The archive for the editor's users, as they get it: its members, in order, with fixed
# permissions; the modules' sums in SHA256SUMS; the readmes in UTF-8 with a byte order mark and
# CRLF line ends, naming each module as the module registers itself (its name in the editor's
# filter list, its tracks, their limits and defaults); the license. Each unpacked module is loaded
# by kelvo.exe under Wine and filters a clip (the 3DNow! build where the processor has 3DNow!,
# else it must refuse the processor). Two more builds of the archive, from other copies of the
# modules with other dates and modes, under another time zone and umask, give the same bytes.
#   tests/release_test.sh ARCHIVE KELVO_EXE SOURCE_DIR VERSION PYTHON MODULE...
set -euo pipefail
export LC_ALL=C.UTF-8 # the readmes are matched as UTF-8 text
archive=$1 kelvo_exe=$2 source=$3 version=$4 python=$5
shift 5
modules=("$@")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "release test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kelvo_release_XXXXXX)
trap 'rm -rf "$work"' EXIT
wine_run=$here/../scripts/wine-run

[[ $(basename "$archive") == "Kelvo-$version.zip" ]] || fail "the archive is $(basename "$archive"), not Kelvo-$version.zip"
names=()
for m in "${modules[@]}"; do names+=("$(basename "$m")"); done
expected=(README_ja.txt README_en.txt LICENSE.txt "${names[@]}" SHA256SUMS)
mapfile -t members < <(unzip -Z1 "$archive")
[[ "${members[*]}" == "${expected[*]}" ]] || fail "the members are: ${members[*]}; expected, in this order: ${expected[*]}"
# Every member a plain file, rw-r--r--.
modes=$(unzip -Z -l "$archive" | awk 'NR > 2 && $1 ~ /^[-d]/ { print $1 }' | sort -u)
[[ $modes == "-rw-r--r--" ]] || fail "the members' permissions are: $modes"
unzip -q "$archive" -d "$work/unpacked"
cd "$work/unpacked"

# The sums: sha256sum's format, the modules alone, in order; they check, and the modules are the
# ones built.
sums_expected=""
for i in "${!modules[@]}"; do
    cmp -s "${modules[$i]}" "${names[$i]}" || fail "${names[$i]} in the archive is not the module built"
    sums_expected+="$(sha256sum "${modules[$i]}" | cut -d' ' -f1)  ${names[$i]}"$'\n'
done
[[ $(cat SHA256SUMS)$'\n' == "$sums_expected" ]] || fail "SHA256SUMS holds:
$(cat SHA256SUMS)
expected:
$sums_expected"
sha256sum --quiet -c SHA256SUMS || fail "sha256sum -c SHA256SUMS fails on the unpacked modules"

# Text for Notepad: a byte order mark, UTF-8 throughout, every line ended by CRLF (no bare LF or
# CR); the license is the repository's, with CRLF.
"$python" - "$source/LICENSE" <<'EOF' || fail "the readmes or the license are not as Notepad wants them"
import sys
for name in ("README_ja.txt", "README_en.txt", "LICENSE.txt"):
    data = open(name, "rb").read()
    body = data
    if name.startswith("README"):
        if not data.startswith(b"\xef\xbb\xbf"):
            sys.exit(f"{name}: no UTF-8 byte order mark")
        body = data[3:]
    try:
        body.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        sys.exit(f"{name}: not UTF-8: {e}")
    if not body.endswith(b"\r\n"):
        sys.exit(f"{name}: the last line has no CRLF")
    if body.count(b"\n") != body.count(b"\r\n") or body.count(b"\r") != body.count(b"\r\n"):
        sys.exit(f"{name}: a line end that is not CRLF")
license = open(sys.argv[1], "rb").read().replace(b"\n", b"\r\n")
if open("LICENSE.txt", "rb").read() != license:
    sys.exit("LICENSE.txt is not the repository's LICENSE")
EOF
for readme in README_ja.txt README_en.txt; do
    tail -c +4 "$readme" | tr -d '\r' >"$work/$readme"
    grep -q "Kelvo $version" "$work/$readme" || fail "$readme does not say the version, $version"
    grep -q "LICENSE.txt" "$work/$readme" || fail "$readme does not point at LICENSE.txt"
    # The variable that sets the modules' threads, as the readmes tell the editor's users to set it,
    # is the one the modules read.
    grep -q '^    set KELVO_MODULE_THREADS=[0-9]' "$work/$readme" || fail "$readme does not show how to set KELVO_MODULE_THREADS"
done
for name in "${names[@]}"; do
    grep -qa KELVO_MODULE_THREADS "$name" || fail "$name does not read KELVO_MODULE_THREADS, which the readmes describe"
done

# What each module registers, as the editor shows it, must be what the readmes say.
for name in "${names[@]}"; do
    info=$("$wine_run" "$kelvo_exe" --info --plugin "$name" | tr -d '\r') || fail "kelvo.exe --info --plugin $name failed"
    shown=$(sed -n 's/^name: //p' <<<"$info")
    [[ -n $shown ]] || fail "no name in kelvo.exe --info --plugin $name: $info"
    for readme in README_ja.txt README_en.txt; do
        grep -qE "^ +$name +.?$shown.?$" "$work/$readme" ||
            fail "$readme does not give '$shown' as the name in the filter list of $name"
    done
    # "track 0: 強度, default 6, limits 0..31"
    while IFS= read -r track; do
        [[ $track =~ ^track\ [01]:\ (.+),\ default\ ([0-9]+),\ limits\ ([0-9]+)\.\.([0-9]+)$ ]] ||
            fail "$name: unexpected track line: $track"
        caption=${BASH_REMATCH[1]} default=${BASH_REMATCH[2]} low=${BASH_REMATCH[3]} high=${BASH_REMATCH[4]}
        grep -qx "$caption ([a-z]*), $low to $high, default $default" "$work/README_en.txt" ||
            fail "README_en.txt has no heading '$caption (...), $low to $high, default $default'"
        grep -qx "$caption（$low～$high、初期値 $default）" "$work/README_ja.txt" ||
            fail "README_ja.txt has no heading '$caption（$low～$high、初期値 $default）'"
    done < <(grep '^track [01]:' <<<"$info")
done

# Each module filters a clip through kelvo.exe, the editor's way (whole frames, one call each):
# noisy frames of 64x32, 4:4:4.
"$python" - "$work/clip.y4m" <<'EOF'
import random, sys
random.seed(20)
w, h, frames = 64, 32, 6
with open(sys.argv[1], "wb") as out:
    out.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C444\n" % (w, h))
    for _ in range(frames):
        out.write(b"FRAME\n")
        out.write(bytes(max(16, min(235, 120 + x // 4 + random.randint(-6, 6))) for x in range(w) for _ in range(h)))
        out.write(bytes(128 + random.randint(-3, 3) for _ in range(2 * w * h)))
EOF
has_3dnow=0
grep -qw 3dnow /proc/cpuinfo && has_3dnow=1
filtered=()
for name in "${names[@]}"; do
    out=$work/out-${name%.auf}.y4m
    if "$wine_run" "$kelvo_exe" --quiet --whole-frames --threads 1 --strength 12 --range 3 --plugin "$name" \
        ../clip.y4m "../$(basename "$out")" >"$work/said" 2>&1; then
        cmp -s "$work/clip.y4m" "$out" && fail "$name left the noisy clip unchanged"
        [[ $(stat -c %s "$out") == $(stat -c %s "$work/clip.y4m") ]] || fail "$name's output is not the clip's size"
        [[ $name == *3DNow* && $has_3dnow -eq 0 ]] && fail "$name filtered on a processor without 3DNow!"
        filtered+=("$out")
        echo "$name: filtered the clip under Wine"
    else
        [[ $name == *3DNow* && $has_3dnow -eq 0 ]] || fail "$name did not filter the clip: $(cat "$work/said")"
        grep -qi 'processor' "$work/said" || fail "$name failed, not for the processor: $(cat "$work/said")"
        echo "$name: loaded under Wine and refused this processor, which has no 3DNow!: $(tr -d '\r' <"$work/said")"
    fi
done
[[ ${#filtered[@]} -ge 2 ]] || fail "fewer than two modules filtered"
for out in "${filtered[@]:1}"; do
    cmp -s "${filtered[0]}" "$out" || fail "$(basename "$out") differs from $(basename "${filtered[0]}")"
done

# Reproducible: two builds from the repository's state, from copies of the modules with other
# dates and modes, in another time zone and umask, give the same bytes; and one with the built
# archive's own timestamp gives the built archive.
mkdir -p "$work/copies"
copies=()
for i in "${!modules[@]}"; do
    cp "${modules[$i]}" "$work/copies/${names[$i]}"
    chmod 0755 "$work/copies/${names[$i]}"
    touch -d "2001-02-03 04:05:0$i" "$work/copies/${names[$i]}"
    copies+=("$work/copies/${names[$i]}")
done
build_again() { # OUT [VAR=VALUE ...]
    local out=$1
    shift
    (umask 077 && env "$@" "$python" "$source/release/make_release.py" --version "$version" --source "$source" \
        --out "$out" "${copies[@]}" >/dev/null)
}
build_again "$work/one.zip" TZ=UTC
sleep 2 # a timestamp taken from the clock would now differ
build_again "$work/two.zip" TZ=Asia/Tokyo
cmp "$work/one.zip" "$work/two.zip" || fail "two builds of the archive differ"
stamp=$("$python" -c 'import calendar, sys, zipfile; print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, 0)))' "$archive")
build_again "$work/three.zip" TZ=Asia/Tokyo SOURCE_DATE_EPOCH="$stamp"
cmp "$work/three.zip" "$archive" || fail "a build with the archive's timestamp is not the archive"
if commit=$(git -C "$source" log -1 --format=%ct 2>/dev/null) && [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    one=$("$python" -c 'import calendar, sys, zipfile; print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, 0)))' "$work/one.zip")
    # Zip times step by two seconds.
    (( one == commit - commit % 2 )) || fail "the archive's timestamp $one is not the last commit's, $commit"
fi
echo "$(basename "$archive"): ${#members[@]} members, sums, readmes and license as they must be; built three times, the same bytes"
