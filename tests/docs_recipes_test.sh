#!/usr/bin/env bash
# Runs every recipe of kelvo's page (docs/kelvo.md) as it stands there, each on a source like those
# people have, and checks what it made. A recipe is the indented block after a line
# "<!-- recipe: NAME -->" in the page's source; an indented block without one, a recipe of a name
# this test does not know, or a known one missing from the page fails the test, so that the page
# and the test cannot drift apart. Each runs in a folder of its own, with its standard streams on a
# pseudo-terminal, whose rows must show kelvo's lines alone (the ffmpeg halves quiet) and end with
# the cursor on a fresh row.
#   tests/docs_recipes_test.sh PAGE KELVO_DIR
set -euo pipefail
page=$1
export PATH=$(cd "$2" && pwd):$PATH
here=$(cd "$(dirname "$0")" && pwd)
# phone_clip, camera_clip, rgb_frames, video_frames, video_times, audio_packets
source "$here/real_sources.sh"
work=$(mktemp -d /tmp/kelvo_docs_XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# The recipes, in the page's order: $work/recipes/N.name and N.text.
mkdir "$work/recipes"
awk -v out="$work/recipes" '
    function end_block() { if (n_lines > 0) { close(file); n_lines = 0 } }
    /^<!-- recipe: / {
        name = $0; sub(/^<!-- recipe: /, "", name); sub(/ *-->$/, "", name); sub(/ .*/, "", name)
        pending = 1; next
    }
    /^    / {
        if (n_lines == 0) {
            if (!pending) { printf "line %d: an indented block with no recipe mark before it\n", NR > "/dev/stderr"; bad = 1 }
            count++; file = out "/" count ".text"; print name > (out "/" count ".name"); close(out "/" count ".name")
            pending = 0
        }
        line = $0; sub(/^    /, "", line); print line > file; n_lines++; next
    }
    /^$/ { end_block(); next }
    { end_block(); if (pending) { printf "line %d: a recipe mark with no indented block after it\n", NR > "/dev/stderr"; bad = 1; pending = 0 } }
    END { end_block(); exit bad }
' "$page" || fail "$(basename "$page") has blocks and marks that do not pair"

# run_on_terminal DIR TEXT: TEXT in bash (stopping at the first failure, a pipeline failing with
# any of its commands) in DIR on a pseudo-terminal 200 columns wide (kelvo's lines unwrapped); the rows shown go to
# DIR/terminal.txt. Fails, showing them, if the recipe fails, or if a row is anything but kelvo's
# (its auto strength's line, its progress line) or the cursor is not on a fresh row at the end.
run_on_terminal() {
    local dir=$1 text=$2 status=0
    python3 "$here/terminal_rows.py" 200 "cd '$dir' && set -eo pipefail && $text" >"$dir/terminal.txt" || status=$?
    if [[ $status -ne 0 ]]; then
        fail "exit status $status from the recipe:"
        sed 's/^/    | /' <<<"$text"
        sed 's/^/    > /' "$dir/terminal.txt"
        return 1
    fi
    local others
    others=$(sed '$d' "$dir/terminal.txt" | grep -v -E '^(kelvo: .*|frame [0-9]+.*|)$' || true)
    if [[ -n $others ]] || [[ $(tail -n 1 "$dir/terminal.txt") != "cursor at column 0" ]]; then
        fail "the terminal shows more than kelvo's lines, or no fresh row at the end, for:"
        sed 's/^/    | /' <<<"$text"
        sed 's/^/    > /' "$dir/terminal.txt"
        return 1
    fi
}

# same_times A B: the frame times of A's video, measured from the first audio packet of A, are
# those of B (within 1.5 ms: Matroska keeps milliseconds), frame for frame; so are the audio
# packets' count and codec.
same_times() {
    local a=$1 b=$2
    paste -d ' ' <(video_times "$a") <(video_times "$b") |
        awk -v a0="$(audio_packets "$a" | head -n 1)" -v b0="$(audio_packets "$b" | head -n 1)" '
            NF != 2 { print "the two have different numbers of frames"; bad = 1; exit }
            { d = ($1 - a0) - ($2 - b0); if (d < -0.0015 || d > 0.0015) { printf "frame %d: %.4f s against %.4f s from the audio\n", NR - 1, $1 - a0, $2 - b0; bad = 1; exit } }
            END { exit bad }' || return 1
    [[ $(audio_packets "$a" | wc -l) -eq $(audio_packets "$b" | wc -l) ]] || { echo "not every audio packet"; return 1; }
    local codec="ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1"
    [[ $($codec "$a" | head -n 1) == $($codec "$b" | head -n 1) ]] || { echo "another audio codec"; return 1; }
}

# same_frames SOURCE FILE: FILE's video is kelvo's output for every frame of SOURCE's video once, in
# order, byte for byte: the frames as decoded, spaced evenly by a filter graph (which repeats and
# drops none) before a constant rate is asked for, filtered by kelvo at its defaults.
same_frames() {
    local source=$1 file=$2 expected
    expected=$(mktemp "$work/expected-XXXX.y4m")
    ffmpeg -nostdin -v error -y -i "$source" -map 0:v:0 -vf 'setpts=N/(25*TB)' -r 25 -strict -1 -f yuv4mpegpipe - |
        kelvo --quiet - "$expected"
    cmp -s <(ffmpeg -nostdin -v error -i "$expected" -f framemd5 - | grep -v '^#' | cut -d, -f6) \
        <(ffmpeg -nostdin -v error -i "$file" -map 0:v:0 -f framemd5 - | grep -v '^#' | cut -d, -f6) ||
        { echo "its frames are not those of $(basename "$source") filtered, each once, in order"; return 1; }
}

# ---- The recipes, each with its source and what it must make -----------------------------------

# The pipelines, for every pixel format the page lists as supported: a small clip of that format
# (lossless FFV1, so it stays in its format) named in.mp4; every output has the format and every
# frame. (ffmpeg has no 14-bit mono Y4M: mono16 stands in.)
formats=(yuv420p yuv411p yuv422p yuv444p yuva444p gray
         yuv420p9le yuv420p10le yuv420p12le yuv420p14le yuv420p16le
         yuv422p9le yuv422p10le yuv422p12le yuv422p14le yuv422p16le
         yuv444p9le yuv444p10le yuv444p12le yuv444p14le yuv444p16le
         gray9le gray10le gray12le gray14le gray16le)
recipe_formats() {
    local text=$1 fmt dir want got out
    for fmt in "${formats[@]}"; do
        dir=$(mktemp -d "$work/formats-$fmt-XXXX")
        ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=48x32:r=25,noise=alls=12:allf=t" -frames:v 6 \
            -pix_fmt "$fmt" -c:v ffv1 -f matroska "$dir/in.mp4"
        want=$fmt
        [[ $fmt == gray14le ]] && want=gray16le
        run_on_terminal "$dir" "$text" || continue
        for out in "$dir"/out.*; do
            got=$(ffprobe -v error -count_frames -show_entries stream=pix_fmt,nb_read_frames -of csv=p=0 "$out")
            [[ $got == "$want,6" ]] || fail "for $fmt: $(basename "$out") is $got, not $want,6, from: $text"
        done
    done
}

# What kelvo says to a video file, as the page shows it, word for word; then the pipe it gives,
# run: every frame of the source, once.
recipe_not-y4m() {
    local text=$1 dir command said pipe status=0 why
    dir=$(mktemp -d "$work/not-y4m-XXXX")
    camera_clip "$dir/in.mp4"
    command=$(sed -n '1s/^\$ //p' <<<"$text")
    said=$(sed -n '2p' <<<"$text")
    (cd "$dir" && bash -c "$command") 2>"$dir/said.txt" || status=$?
    [[ $status -eq 1 ]] || fail "exit status $status, not 1, from: $command"
    [[ $(cat "$dir/said.txt") == "$said" ]] || fail "$command says: $(cat "$dir/said.txt")"
    pipe=${said#*convert it with ffmpeg: }
    run_on_terminal "$dir" "$pipe" || return 0
    why=$(same_frames "$dir/in.mp4" "$dir/out.y4m") || fail "the pipe kelvo gives: out.y4m: $why"
}

# A camera's clip with its audio: out.mkv holds every frame, at the source's times, and its audio.
recipe_audio() {
    local text=$1 dir why
    dir=$(mktemp -d "$work/audio-XXXX")
    camera_clip "$dir/in.mp4"
    run_on_terminal "$dir" "$text" || return 0
    why=$(same_times "$dir/in.mp4" "$dir/out.mkv" && same_frames "$dir/in.mp4" "$dir/out.mkv") ||
        fail "out.mkv against in.mp4: $why"
}

# A phone's clip: phone-filtered.mkv holds every frame once, each at its time in the source, and
# the source's audio where it was. Then the same clip as MPEG-TS (a camcorder's or a broadcast
# recording's container), whose times start at 1.4 s, not 0.
recipe_variable-rate() {
    local text=$1 dir why container
    for container in mp4 ts; do
        dir=$(mktemp -d "$work/variable-rate-$container-XXXX")
        phone_clip "$dir/phone.mp4"
        if [[ $container == ts ]]; then
            ffmpeg -nostdin -v error -i "$dir/phone.mp4" -c copy "$dir/phone.ts"
            rm "$dir/phone.mp4"
        fi
        run_on_terminal "$dir" "${text//phone.mp4/phone.$container}" || continue
        why=$(same_times "$dir/phone.$container" "$dir/phone-filtered.mkv" &&
            same_frames "$dir/phone.$container" "$dir/phone-filtered.mkv") ||
            fail "phone-filtered.mkv against phone.$container: $why"
    done
}

# RGB frames: as many back, RGB of the same size, and the colour bars that stand still in the
# upper half (which the filter leaves as they are) exactly as they were.
recipe_rgb() {
    local text=$1 dir got
    dir=$(mktemp -d "$work/rgb-XXXX")
    rgb_frames "$dir/frames"
    run_on_terminal "$dir" "$text" || return 0
    [[ $(ls "$dir/filtered" | wc -l) -eq 24 ]] || fail "filtered/ holds $(ls "$dir/filtered" | wc -l) frames of 24"
    got=$(ffprobe -v error -show_entries stream=pix_fmt,width,height -of csv=p=0 "$dir/filtered/0001.png")
    [[ $got == "320,180,rgb24" ]] || fail "filtered/0001.png is $got, not 320,180,rgb24"
    local bars="-vf crop=320:90:0:0,format=rgb24 -f framemd5"
    cmp -s <(ffmpeg -nostdin -v error -i "$dir/frames/%04d.png" $bars - | grep -v '^#') \
        <(ffmpeg -nostdin -v error -i "$dir/filtered/%04d.png" $bars - | grep -v '^#') ||
        fail "the colour bars did not come back as they were"
}

# 1000 frames in four segments, joined: the frames of one run, byte for byte.
recipe_segments() {
    local text=$1 dir frames="-f framemd5"
    dir=$(mktemp -d "$work/segments-XXXX")
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=32x18:r=25,noise=alls=12:allf=t" -frames:v 1000 "$dir/in.y4m"
    run_on_terminal "$dir" "$text" || return 0
    kelvo --quiet "$dir/in.y4m" "$dir/one.y4m"
    cmp -s <(ffmpeg -nostdin -v error -i "$dir/one.y4m" $frames - | grep -v '^#') \
        <(ffmpeg -nostdin -v error -i "$dir/joined.y4m" $frames - | grep -v '^#') ||
        fail "the joined segments are not the frames of one run"
}

# Between machines: tests/many_machines_test.sh runs it, in network namespaces of its own.
recipe_many-machines() { :; }

declare -A seen=()
for name_file in $(ls "$work/recipes"/*.name | sort -V); do
    name=$(cat "$name_file")
    text=$(cat "${name_file%.name}.text")
    if ! declare -F "recipe_$name" >/dev/null; then
        fail "$(basename "$page") has a recipe '$name' that this test does not know"
        continue
    fi
    seen[$name]=$((${seen[$name]:-0} + 1))
    "recipe_$name" "$text"
done
for name in formats not-y4m audio variable-rate rgb segments many-machines; do
    [[ -n ${seen[$name]:-} ]] || fail "$(basename "$page") has no '$name' recipe"
done
[[ ${seen[formats]:-0} -ge 2 ]] || fail "$(basename "$page") has ${seen[formats]:-0} pipelines for the formats, not 2"
[[ $failed -eq 0 ]] && echo "every recipe of $(basename "$page") ran: ${!seen[*]}"
exit $failed
