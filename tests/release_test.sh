#!/usr/bin/env bash
# What ./run release makes, as its users get it.
#
#   tests/release_test.sh editor ARCHIVE KELVO_EXE SOURCE_DIR VERSION PYTHON MODULE...
# The editor's archive: its members, in order, with fixed permissions; the modules' sums in
# SHA256SUMS; the readmes in UTF-8 with a byte order mark and CRLF line ends, naming each module as
# the module registers itself (its name in the editor's filter list, its tracks, their limits and
# defaults); the license. Each unpacked module is loaded by kelvo.exe under Wine and filters a clip
# (the 3DNow! build where the processor has 3DNow!, else it must refuse the processor).
#
#   tests/release_test.sh cli ARCHIVE KELVO_EXE SOURCE_DIR VERSION PYTHON MODULE...
# kelvo's archive for Windows: kelvo.exe and the modules beside it, its readme, the license, the
# sums; unpacked into a folder with a Japanese name, kelvo.exe finds its modules there and filters
# a clip from files and through pipes, and the readme's ffmpeg pipelines run as written with it.
#
# For both, two more builds of the archive, from other copies of the files with other dates and
# modes, under another time zone and umask, give the same bytes, and one with the archive's own
# timestamp gives the archive.
#
#   tests/release_test.sh rebuild SOURCE_DIR JOBS KELVO_EXE MODULE...
# The Windows programs are anyone's build of the commit: the source copied into two folders of
# other names, each configured and built apart (kelvo.exe and the modules alone), gives the bytes
# of KELVO_EXE and the MODULEs, which are the ones in the archives.
#
#   tests/release_test.sh package DEB BUILD_DIR SOURCE_DIR VERSION BUILD_LIST
# The Debian package: its fields and files, lintian without an error or a warning, installed with
# dpkg into a scratch root, where kelvo finds its modules, filters a pipe as the build's kelvo does
# and its manual page renders; removed again; and made again to the same bytes.
set -euo pipefail
export LC_ALL=C.UTF-8 # the readmes are matched as UTF-8 text
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "release test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kelvo_release_XXXXXX)
trap 'rm -rf "$work"' EXIT
wine_run=$here/../scripts/wine-run

# check_members ARCHIVE NAME...: the archive's members are these, in this order, each a plain file,
# rw-r--r--.
check_members() {
    local archive=$1 members modes
    shift
    mapfile -t members < <(unzip -Z1 "$archive")
    [[ "${members[*]}" == "$*" ]] || fail "$(basename "$archive")'s members are: ${members[*]}; expected, in this order: $*"
    modes=$(unzip -Z -l "$archive" | awk 'NR > 2 && $1 ~ /^[-dl]/ { print $1 }' | sort -u)
    [[ $modes == "-rw-r--r--" ]] || fail "$(basename "$archive")'s members' permissions are: $modes"
}

# check_sums FILE...: in the current folder, SHA256SUMS holds the sums of the FILEs as built, in
# sha256sum's format and their order, each unpacked file is its FILE, and sha256sum -c agrees.
check_sums() {
    local expected="" file name
    for file in "$@"; do
        name=$(basename "$file")
        cmp -s "$file" "$name" || fail "$name in the archive is not the one built"
        expected+="$(sha256sum "$file" | cut -d' ' -f1)  $name"$'\n'
    done
    [[ $(cat SHA256SUMS)$'\n' == "$expected" ]] || fail "SHA256SUMS holds:
$(cat SHA256SUMS)
expected:
$expected"
    sha256sum --quiet -c SHA256SUMS || fail "sha256sum -c SHA256SUMS fails on the unpacked files"
}

# check_notepad_text PYTHON SOURCE_DIR README...: in the current folder, text for Notepad: each
# readme with a byte order mark, UTF-8 throughout, every line ended by CRLF (no bare LF or CR);
# LICENSE.txt the repository's LICENSE with CRLF. Each readme, without mark and CRs, is left in
# $work for the checks of its words.
check_notepad_text() {
    local python=$1 source=$2 readme
    shift 2
    "$python" - "$source/LICENSE" "$@" <<'EOF' || fail "the readmes or the license are not as Notepad wants them"
import sys
for name in sys.argv[2:] + ["LICENSE.txt"]:
    data = open(name, "rb").read()
    body = data
    if name != "LICENSE.txt":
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
    for readme in "$@"; do
        tail -c +4 "$readme" | tr -d '\r' >"$work/$readme"
        grep -q "LICENSE.txt" "$work/$readme" || fail "$readme does not point at LICENSE.txt"
    done
}

# write_clip PYTHON FILE: noisy frames of 64x32, 4:4:4, six of them.
write_clip() {
    "$2" - "$1" <<'EOF'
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
}

# check_rebuilds ARCHIVE SOURCE VERSION PYTHON [--program EXE] FILE...: make_release.py over copies
# of the FILEs (other dates, modes) in another time zone and umask gives the same bytes twice, and
# with the archive's own timestamp the archive.
check_rebuilds() {
    local archive=$1 source=$2 version=$3 python=$4 i=0 file copy stamp one commit
    shift 4
    local arguments=()
    mkdir -p "$work/copies"
    for file in "$@"; do
        if [[ $file == --program ]]; then
            arguments+=("$file")
            continue
        fi
        copy=$work/copies/$(basename "$file")
        cp "$file" "$copy"
        chmod 0755 "$copy"
        touch -d "2001-02-03 04:05:0$i" "$copy"
        arguments+=("$copy")
        i=$((i + 1))
    done
    build_again() { # OUT [VAR=VALUE ...]
        local out=$1
        shift
        (umask 077 && env "$@" "$python" "$source/release/make_release.py" --version "$version" --source "$source" \
            --out "$out" "${arguments[@]}" >/dev/null)
    }
    build_again "$work/one.zip" TZ=UTC
    sleep 2 # a timestamp taken from the clock would now differ
    build_again "$work/two.zip" TZ=Asia/Tokyo
    cmp "$work/one.zip" "$work/two.zip" || fail "two builds of $(basename "$archive") differ"
    stamp=$("$python" -c 'import calendar, sys, zipfile; print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, 0)))' "$archive")
    build_again "$work/three.zip" TZ=Asia/Tokyo SOURCE_DATE_EPOCH="$stamp"
    cmp "$work/three.zip" "$archive" || fail "a build with the archive's timestamp is not $(basename "$archive")"
    if commit=$(git -C "$source" log -1 --format=%ct 2>/dev/null) && [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
        one=$("$python" -c 'import calendar, sys, zipfile; print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, 0)))' "$work/one.zip")
        # Zip times step by two seconds.
        (( one == commit - commit % 2 )) || fail "the archive's timestamp $one is not the last commit's, $commit"
    fi
    rm -rf "$work/copies" "$work"/{one,two,three}.zip
}

editor_archive() {
    local archive=$1 kelvo_exe=$2 source=$3 version=$4 python=$5
    shift 5
    local modules=("$@") names=() m readme name info shown track caption default low high
    [[ $(basename "$archive") == "Kelvo-$version.zip" ]] || fail "the archive is $(basename "$archive"), not Kelvo-$version.zip"
    for m in "${modules[@]}"; do names+=("$(basename "$m")"); done
    check_members "$archive" README_ja.txt README_en.txt LICENSE.txt "${names[@]}" SHA256SUMS
    unzip -q "$archive" -d "$work/unpacked"
    cd "$work/unpacked"
    check_sums "${modules[@]}"
    check_notepad_text "$python" "$source" README_ja.txt README_en.txt
    for readme in README_ja.txt README_en.txt; do
        grep -q "Kelvo $version" "$work/$readme" || fail "$readme does not say the version, $version"
        # The modules follow the editor's thread setting, which the readmes name as the editor
        # does; no variable of their own sets it.
        grep -q 'システムの設定.*スレッド数' "$work/$readme" || fail "$readme does not name the editor's thread setting"
        ! grep -q KELVO_MODULE_THREADS "$work/$readme" || fail "$readme still tells of KELVO_MODULE_THREADS"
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

    # Each module filters a clip through kelvo.exe, the editor's way (whole frames, one call each).
    write_clip "$work/clip.y4m" "$python"
    local has_3dnow=0 filtered=() out
    grep -qw 3dnow /proc/cpuinfo && has_3dnow=1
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

    check_rebuilds "$archive" "$source" "$version" "$python" "${modules[@]}"
    echo "$(basename "$archive"): ${#names[@]} modules, sums, readmes and license as they must be; built three times, the same bytes"
}

cli_archive() {
    local archive=$1 kelvo_exe=$2 source=$3 version=$4 python=$5
    shift 5
    local modules=("$@") names=() m name
    [[ $(basename "$archive") == "Kelvo-cli-$version-windows.zip" ]] ||
        fail "the archive is $(basename "$archive"), not Kelvo-cli-$version-windows.zip"
    for m in "${modules[@]}"; do names+=("$(basename "$m")"); done
    check_members "$archive" README.txt LICENSE.txt kelvo.exe "${names[@]}" SHA256SUMS
    # Where a user may well unpack it: a folder whose name Windows holds in UTF-16 alone, with a space.
    local folder="$work/ノイズ除去 ツール/Kelvo-cli-$version"
    mkdir -p "$folder"
    unzip -q "$archive" -d "$folder"
    cd "$folder"
    check_sums "$kelvo_exe" "${modules[@]}"
    check_notepad_text "$python" "$source" README.txt
    local readme=$work/README.txt
    grep -q "^kelvo $version for Windows" "$readme" || fail "README.txt does not begin with the version, $version"
    for name in kelvo.exe "${names[@]}" LICENSE.txt SHA256SUMS; do
        grep -q "^  $name " "$readme" || fail "README.txt's list of the archive's files has no $name"
    done
    grep -q "^    cmd /c \"ffmpeg .* | kelvo " "$readme" || fail "README.txt does not show the pipe for PowerShell through cmd"

    # The program finds its modules beside it, in the folder of the Japanese name.
    local info version_said
    version_said=$("$wine_run" ./kelvo.exe --version | tr -d '\r') || fail "kelvo.exe --version failed"
    [[ $version_said == "kelvo $version" ]] || fail "kelvo.exe --version says '$version_said', not 'kelvo $version'"
    info=$("$wine_run" ./kelvo.exe --info | tr -d '\r') || fail "kelvo.exe --info failed in the unpacked folder"
    grep -qE "^module: .*\\\\ノイズ除去 ツール\\\\Kelvo-cli-$version\\\\Kelvo_(AVX2|SSE)\.auf$" <<<"$info" ||
        fail "kelvo.exe --info did not choose a module of the unpacked folder: $info"

    # A clip through it, from files (in the folder, by relative names) and through pipes, with the
    # module it chooses and by a build's name: the same bytes, and not the noisy clip's.
    write_clip "clip.y4m" "$python"
    "$wine_run" ./kelvo.exe --quiet --strength 12 clip.y4m filtered.y4m >"$work/said" 2>&1 ||
        fail "kelvo.exe did not filter the clip from the unpacked folder: $(cat "$work/said")"
    cmp -s clip.y4m filtered.y4m && fail "kelvo.exe left the noisy clip unchanged"
    [[ $(stat -c %s filtered.y4m) == $(stat -c %s clip.y4m) ]] || fail "kelvo.exe's output is not the clip's size"
    "$wine_run" ./kelvo.exe --quiet --strength 12 --plugin Kelvo_SSE - - <clip.y4m >piped.y4m 2>"$work/said" ||
        fail "kelvo.exe did not filter the clip through pipes: $(cat "$work/said")"
    cmp -s filtered.y4m piped.y4m || fail "the clip through pipes with Kelvo_SSE differs from the file's"
    echo "kelvo.exe: filtered the clip under Wine from '$(basename "$(dirname "$folder")")', from files and through pipes"

    # The readme's pipelines for the Command Prompt, as written, with a short noisy video with sound
    # for in.mp4 (cmd's pipes read as the shell's in them).
    if command -v ffmpeg >/dev/null; then
        mkdir -p "$work/path" "$work/pipes"
        printf '#!/bin/sh\nexec %q %q "$@"\n' "$wine_run" "$folder/kelvo.exe" >"$work/path/kelvo"
        chmod +x "$work/path/kelvo"
        ffmpeg -v error -f lavfi -i "testsrc2=s=64x48:r=25,noise=alls=12:allf=t" -f lavfi -i "sine=f=440:r=48000" \
            -t 0.4 -pix_fmt yuv420p -c:v libx264 -c:a aac "$work/pipes/in.mp4"
        local pipelines example got n=0
        mapfile -t pipelines < <(grep -E '^    ffmpeg .*\| *kelvo ' "$readme" | sed 's/^    //')
        [[ ${#pipelines[@]} -ge 2 ]] || fail "README.txt shows ${#pipelines[@]} pipelines into kelvo"
        for example in "${pipelines[@]}"; do
            rm -f "$work/pipes"/out.*
            (cd "$work/pipes" && PATH=$work/path:$PATH bash -o pipefail -c "$example") >"$work/said" 2>&1 ||
                fail "README.txt's pipeline failed: $example
$(cat "$work/said")"
            for out in "$work/pipes"/out.*; do
                got=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$out")
                [[ $got == 10 ]] || fail "$example: $(basename "$out") has ${got:-no} frames, not 10"
            done
            n=$((n + 1))
        done
        echo "README.txt: its $n pipelines ran with kelvo.exe under Wine"
    else
        echo "release test: no ffmpeg here: README.txt's pipelines were not run" >&2
    fi

    cd "$work"
    check_rebuilds "$archive" "$source" "$version" "$python" --program "$kelvo_exe" "${modules[@]}"
    echo "$(basename "$archive"): kelvo.exe and ${#names[@]} modules, sums, readme and license as they must be; built three times, the same bytes"
}

rebuild() {
    local source=$1 jobs=$2 kelvo_exe=$3
    shift 3
    local built=("$kelvo_exe" "$@") tree file name
    # The files a clone has (and those not yet committed), not build trees or other leftovers.
    if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
        git -C "$source" ls-files -z -c -o --exclude-standard >"$work/files"
    else
        (cd "$source" && find . -path ./build -prune -o -path ./dist -prune -o -type f -print0) >"$work/files"
    fi
    for tree in "$work/first/kelvo" "$work/second clone/src"; do
        mkdir -p "$tree"
        rsync -a --from0 --files-from="$work/files" "$source/" "$tree/"
        cmake -S "$tree" -B "$tree/../out" -DCMAKE_TOOLCHAIN_FILE="$tree/builds/mingw-i686.cmake" \
            -DKELVO_ARCH=windows -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >"$work/log" 2>&1 ||
            fail "configuring $tree failed: $(tail -20 "$work/log")"
        cmake --build "$tree/../out" -j "$jobs" --target kelvo >"$work/log" 2>&1 ||
            fail "building $tree failed: $(tail -20 "$work/log")"
    done
    for file in "${built[@]}"; do
        name=$(basename "$file")
        for tree in "$work/first" "$work/second clone"; do
            cmp "$file" "$tree/out/builds/$name" ||
                fail "$name built in '$tree' differs from the one built here (a link time stamp, a path?)"
        done
    done
    echo "built in two folders from two copies of the source: ${#built[@]} programs and modules, the same bytes as here"
}

package() {
    local deb=$1 build=$2 source=$3 version=$4 list=$5
    [[ $(basename "$deb") == "kelvo_${version}_amd64.deb" ]] || fail "the package is $(basename "$deb"), not kelvo_${version}_amd64.deb"
    local field want
    for field in Package:kelvo Version:$version Architecture:amd64 Section:video; do
        want=${field#*:}
        [[ $(dpkg-deb -f "$deb" "${field%%:*}") == "$want" ]] || fail "the package's ${field%%:*} is '$(dpkg-deb -f "$deb" "${field%%:*}")', not '$want'"
    done
    # Every dependency declared, and each met here, where the package's programs were just built.
    local depends dependency package relation
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libc6* ]] || fail "the package does not declare libc6: Depends: $depends"
    local form='^([a-z0-9.+-]+)( \((>=|=) ([^)]+)\))?$' # "libc6 (>= 2.34)"
    while read -r dependency; do
        [[ $dependency =~ $form ]] || fail "a dependency not of the form 'name (>= version)': $dependency"
        package=${BASH_REMATCH[1]} relation=${BASH_REMATCH[3]} want=${BASH_REMATCH[4]}
        local installed
        installed=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) || fail "$package, which the package depends on, is not installed here"
        if [[ -n $relation ]]; then
            local op=ge
            [[ $relation == "=" ]] && op=eq
            dpkg --compare-versions "$installed" "$op" "$want" || fail "$package $installed here does not meet the package's '$dependency'"
        fi
    done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//')

    # The files: exactly these, root's, and nothing outside /usr.
    local expected=(./usr/bin/kelvo ./usr/share/man/man1/kelvo.1.gz ./usr/share/doc/kelvo/README.md
        ./usr/share/doc/kelvo/changelog.gz ./usr/share/doc/kelvo/copyright) build_name page
    for build_name in $(awk '!/^[ \t]*(#|$)/ { print $1 }' "$list"); do expected+=("./usr/lib/kelvo/$build_name.so"); done
    for page in "$source"/docs/*.md "$source"/docs/*.png; do expected+=("./usr/share/doc/kelvo/docs/$(basename "$page")"); done
    dpkg-deb -c "$deb" >"$work/contents"
    diff <(printf '%s\n' "${expected[@]}" | sort) <(awk '$1 ~ /^-/ { print $6 }' "$work/contents" | sort) >"$work/diff" ||
        fail "the package's files differ from those expected (< expected, > in the package):
$(cat "$work/diff")"
    awk '$2 != "root/root" || $6 !~ /^\.\/(usr\/.*)?$/ { bad = 1; print } END { exit bad }' "$work/contents" >"$work/bad" ||
        fail "not root's, or outside /usr: $(cat "$work/bad")"
    grep -q '^-rwxr-xr-x .* \./usr/bin/kelvo$' "$work/contents" || fail "/usr/bin/kelvo is not rwxr-xr-x: $(grep usr/bin/kelvo "$work/contents")"

    # lintian, every tag shown: no error and no warning.
    command -v lintian >/dev/null || fail "no lintian (./run setup installs it)"
    lintian --display-info --pedantic "$deb" >"$work/lintian" 2>&1 || true
    sed 's/^/lintian: /' "$work/lintian"
    ! grep -qE '^[EW]: ' "$work/lintian" || fail "lintian reports errors or warnings (above)"

    # Installed by dpkg into a scratch root of its own (a database of its own beside it).
    local root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    # Its dependencies are met here (above), not in the empty database.
    dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/said" 2>&1 ||
        fail "dpkg -i into the scratch root failed: $(cat "$work/said")"
    [[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' kelvo) == "install ok installed $version" ]] ||
        fail "dpkg does not hold kelvo $version as installed in the scratch root"
    local kelvo=$root/usr/bin/kelvo info
    info=$("$kelvo" --info) || fail "the installed kelvo --info failed"
    grep -qx "module: $root/usr/lib/kelvo/Kelvo_[A-Za-z0-9]*\.so" <<<"$info" || fail "the installed kelvo chose no module of /usr/lib/kelvo: $info"
    grep -q '^track 0: ' <<<"$info" || fail "the installed kelvo --info shows no tracks: $info"
    # A pipe through the installed kelvo: the bytes of the build's kelvo with the build's module
    # (so the stripped modules filter as built), and not the noisy clip's.
    write_clip "$work/clip.y4m" python3
    cat "$work/clip.y4m" | "$kelvo" --quiet --strength 12 --plugin Kelvo_SSE - - | cat >"$work/installed.y4m" ||
        fail "the installed kelvo failed in a pipe"
    "$build/builds/kelvo" --quiet --strength 12 --plugin Kelvo_SSE "$work/clip.y4m" "$work/built.y4m" || fail "the build's kelvo failed"
    cmp -s "$work/clip.y4m" "$work/installed.y4m" && fail "the installed kelvo left the noisy clip unchanged"
    cmp -s "$work/built.y4m" "$work/installed.y4m" || fail "the installed kelvo's output differs from the build's"
    if command -v man >/dev/null; then
        local page
        page=$(MANWIDTH=100 man -P cat -l "$root/usr/share/man/man1/kelvo.1.gz" 2>&1) || fail "man -l of the installed page failed: $page"
        grep -q '^ *kelvo - run the Mirevale temporal noise filter' <<<"$page" || fail "the installed page shows: $(head -5 <<<"$page")"
        # The paths it names are the package's, each one the scratch root holds.
        local named path
        mapfile -t named < <(grep -oE "/usr(/[A-Za-z0-9._-]*[A-Za-z0-9_])+" <<<"$page" | sort -u)
        [[ " ${named[*]} " == *" /usr/share/doc/kelvo/README.md "* ]] ||
            fail "the installed page does not name /usr/share/doc/kelvo/README.md; it names: ${named[*]}"
        for path in "${named[@]}"; do
            [[ -e $root$path ]] || fail "the installed page names $path, which the package does not hold"
        done
    fi
    zcat "$root/usr/share/doc/kelvo/changelog.gz" | head -1 | grep -q "^kelvo ($version) " ||
        fail "the changelog's first entry is not $version's: $(zcat "$root/usr/share/doc/kelvo/changelog.gz" | head -1)"
    head -1 "$root/usr/share/doc/kelvo/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format"
    # The license's every line, in the copyright file's indentation.
    local line
    while IFS= read -r line; do
        [[ -z $line || $line == "MIT License" || $line == Copyright* ]] && continue
        grep -qxF " $line" "$root/usr/share/doc/kelvo/copyright" || fail "the copyright file lacks the license's line: $line"
    done <"$source/LICENSE"
    dpkg --root="$root" --force-not-root -r kelvo >"$work/said" 2>&1 || fail "dpkg -r in the scratch root failed: $(cat "$work/said")"
    local left
    left=$(find "$root" -path "$root/var" -prune -o -not -type d -print)
    [[ -z $left ]] || fail "dpkg -r left: $left"
    echo "$(basename "$deb"): installed into a scratch root, ran kelvo --info and a pipe there, removed"

    # Made again with the package's own time (its first member's, in the ar header), in another
    # time zone and umask: the same bytes.
    local stamp
    stamp=$(head -c 36 "$deb" | tail -c 12 | tr -d ' ')
    [[ $stamp =~ ^[0-9]+$ ]] || fail "no time in the package's ar header: '$stamp'"
    (umask 077 && TZ=Asia/Tokyo SOURCE_DATE_EPOCH=$stamp "$source/release/make_deb.sh" "$build" "$source" "$version" \
        "$work/again.deb" >/dev/null) || fail "making the package again failed"
    cmp "$deb" "$work/again.deb" || fail "the package made again differs"
    echo "$(basename "$deb"): $(grep -c '^-' "$work/contents") files, lintian clean, made twice, the same bytes"
}

mode=${1:-}
shift || true
case $mode in
    editor) editor_archive "$@" ;;
    cli) cli_archive "$@" ;;
    rebuild) rebuild "$@" ;;
    package) package "$@" ;;
    *) fail "usage: release_test.sh editor|cli|rebuild|package ..." ;;
esac
