#!/usr/bin/env bash
# --strength auto on the clips people feed it, made here with ffmpeg (scripts/test_clip.sh,
# footage_shape_clips): a slow pan across a photograph with camera-like noise, as a phone's
# variable-rate video comes out of ffmpeg's conversion to Y4M (its first frame four times), the
# first frame five times, every frame twice, held on twos with fresh grain, a fade in from black, a
# black lead-in, a cut in the middle and a still image repeated. For each, the best strength of a sweep at range 3, and auto read from the file and
# from a pipe, in bands and with --whole-frames: within 1 dB of the best, the same bytes in bands
# and whole frames, and segments of the file joined into the bytes of one run. The still image has
# no pair of frames that differ: auto keeps the module's default and says so, and a pipe of it is
# read ahead only as far as the bound, every frame still filtered.
#   tests/auto_strength_test.sh KELVO_DIR
set -euo pipefail
export LC_ALL=C
kelvo=$(cd "$1" && pwd)/kelvo
here=$(cd "$(dirname "$0")" && pwd)
# psnr, footage_shape_clips, job and result
source "$here/../scripts/test_clip.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_auto_XXXXXX")
trap 'rm -rf "$work"' EXIT
max_jobs=$(($(nproc) < 6 ? $(nproc) : 6))
size=320x180 frames=90
# Every shape but the still image, which has no best strength (nothing to average).
shapes=()
for name in "${footage_shapes[@]}"; do
    [[ $name == still ]] || shapes+=("$name")
done
sweep=($(seq 4 16))
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

footage_shape_clips "$size" "$frames" "$work"

# filtered NAME OUT [OPTION ...]: kelvo on NAME's noisy clip into OUT, what it said into OUT.said;
# "pipe" as the first option feeds it through a pipe (standard input redirected from the file would
# be the file, read anywhere).
filtered() {
    local name=$1 out=$2
    shift 2
    if [[ ${1:-} == pipe ]]; then
        shift
        cat "$work/$name-n.y4m" | "$kelvo" --range 3 "$@" - "$out" 2>"$out.said"
    else
        "$kelvo" --range 3 "$@" "$work/$name-n.y4m" "$out" 2>"$out.said"
    fi
}
# db NAME OPTION ...: the PSNR of kelvo's output against NAME's clean clip.
db() {
    local name=$1 out="$work/out.$BASHPID.y4m"
    shift
    filtered "$name" "$out" "$@"
    psnr "$out" "$work/$name.y4m"
    rm -f "$out" "$out.said"
}

for name in "${shapes[@]}"; do
    for k in "${sweep[@]}"; do
        job "$work/r $name $k" db "$name" --strength "$k"
    done
done
wait

for name in "${shapes[@]}"; do
    best_of_sweep "$work/r $name"
    [[ $best_k != "${sweep[0]}" && $best_k != "${sweep[-1]}" ]] ||
        fail "$name: the sweep's best, $best_k, is at its end: widen it"
    for way in file pipe; do
        opts=()
        [[ $way == pipe ]] && opts=(pipe)
        filtered "$name" "$work/$name.$way.bands.y4m" "${opts[@]}" --threads 3
        filtered "$name" "$work/$name.$way.whole.y4m" "${opts[@]}" --whole-frames --threads 2
        cmp -s "$work/$name.$way.bands.y4m" "$work/$name.$way.whole.y4m" ||
            fail "$name from a $way: bands and whole frames differ"
        cmp -s "$work/$name.$way.bands.y4m.said" "$work/$name.$way.whole.y4m.said" ||
            fail "$name from a $way: bands and whole frames said different things"
        said=$(cat "$work/$name.$way.bands.y4m.said")
        [[ $said =~ ^kelvo:\ strength\ ([0-9]+)\ chosen\ for\ noise\ of\ about\ [0-9.]+\ .*measured\ on\ [0-9]+\ pairs ]] ||
            { fail "$name from a $way: kelvo said '$said'"; continue; }
        auto_db=$(psnr "$work/$name.$way.bands.y4m" "$work/$name.y4m")
        printf '%-12s %-4s auto %2s: %6.2f dB, best %2s: %6.2f dB | %s\n' "$name" "$way" "${BASH_REMATCH[1]}" \
            "$auto_db" "$best_k" "$best_db" "$said"
        awk -v a="$auto_db" -v b="$best_db" 'BEGIN { exit !(a < b - 1) }' &&
            fail "$name from a $way: auto's $auto_db dB is more than 1 dB below the best, $best_db dB at $best_k"
    done
done

# Segments of the file choose what the whole run chooses: joined, they are its bytes.
for name in fade lead_in; do
    whole="$work/$name.file.bands.y4m"
    joined="$work/$name.joined.y4m"
    "$kelvo" --range 3 --frames 0:25 "$work/$name-n.y4m" - 2>/dev/null >"$joined"
    for part in 25:40 65:25; do
        "$kelvo" --range 3 --frames "$part" "$work/$name-n.y4m" - 2>/dev/null | tail -c +"$(($(head -1 "$joined" | wc -c) + 1))" >>"$joined"
    done
    cmp -s "$joined" "$whole" || fail "$name: three segments of the file joined differ from one run"
done

# The still image: no pair differs, so the module's default, said, from the file and from a pipe;
# the pipe is read ahead only as far as its bound (64 frames at this size), and every frame of it
# is filtered, as --strength 6 filters them.
"$kelvo" --range 3 --strength 6 "$work/still-n.y4m" "$work/still.6.y4m"
for way in file pipe; do
    opts=()
    [[ $way == pipe ]] && opts=(pipe)
    filtered still "$work/still.$way.y4m" "${opts[@]}"
    said=$(cat "$work/still.$way.y4m.said")
    where="spread over the clip's $frames frames"
    [[ $way == pipe ]] && where="among its first 64 frames"
    want="kelvo: strength 6, the module's default: no noise to measure in the $([[ $way == pipe ]] && echo 63 || echo 89) pairs of frames compared ($where), each two equal frames or differing only where the picture is black or saturated"
    [[ $said == "$want" ]] || fail "still image from a $way: kelvo said '$said', not '$want'"
    cmp -s "$work/still.$way.y4m" "$work/still.6.y4m" || fail "still image from a $way: not every frame filtered at strength 6"
done

[[ $failed -eq 0 ]] && echo "auto strength: within 1 dB of the best on every shape, from files and pipes"
exit $failed
