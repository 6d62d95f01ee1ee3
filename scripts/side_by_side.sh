#!/usr/bin/env bash
# Side by side with ffmpeg: kelvo with the Kelvo_SSE module (or --module) against ffmpeg's
# atadenoise, its closest temporal averaging filter, on one noisy clip (ffmpeg's test source with
# temporal noise) as 16-bit 4:4:4 (Y4M C444p16) and as 8-bit 4:2:0.
#
#   scripts/side_by_side.sh [--size WxH] [--frames N] [--runs N] [--jobs N] [--module NAME] [KELVO_DIR ...]
#
# KELVO_DIR: a folder holding kelvo and the module, as dist/linux32 and dist/linux do. Default:
# dist/linux32 (i386, built like the deliverables), then dist/linux (x86-64) if it holds a kelvo.
# Every kelvo is timed; the first one's figures are swept and checked against the target.
# Defaults: 1920x1080, 50 frames, 3 runs, as many parallel jobs as processors. --module: another
# module beside kelvo in place of Kelvo_SSE (Kelvo_AVX2, say).
#
# Per format it prints:
# - speed: the whole pipeline, single-threaded. Each command reads the noisy Y4M file and writes
#   Y4M to standard output, which goes to /dev/null, so both do the same I/O and no disk write is
#   timed: kelvo --range 3 at the default strength (read, convert, filter, convert, write), and
#   ffmpeg -threads 1 -filter_threads 1 with atadenoise=s=7 (read, filter, write). The commands run
#   in turn, --runs times each: frames per second are the median, the ratio kelvo / atadenoise is
#   the median of the run-by-run ratios, and cpu/wall (processor time over elapsed time, 1.00 for
#   one busy thread) shows that each ran on one thread.
# - quality: the PSNR gain (ffmpeg's psnr filter, the average over y, u and v; filtered against the
#   clean clip minus noisy against the clean clip) of each filter at its default setting and at its
#   best in a small sweep (kelvo: strength x range; atadenoise: thresholds x window, up to 15 frames
#   as at kelvo's range 7). The sweep is not timed and runs --jobs at a time.
# Then the target: the first kelvo at least 2.5 times the frames per second of atadenoise=s=7 on
# 16-bit 4:4:4, met or not. It is printed, never asserted.
#
# Exit status: 1 when kelvo or ffmpeg fails (with its last lines), 2 for a bad command line.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# noisy_clip, psnr, job, result, median, timed, fps, cpu_share and ratios
source "$here/test_clip.sh"

script_name=side_by_side
usage="usage: scripts/side_by_side.sh [--size WxH] [--frames N] [--runs N] [--jobs N] [--module NAME] [KELVO_DIR ...]"
# take_options, bad_usage, die and the checks
source "$here/script_options.sh"

size=1920x1080 frames=50 runs=3 max_jobs=$(nproc) module=Kelvo_SSE
take_options "--size=size --frames=frames --runs=runs --jobs=max_jobs --module=module" "$@"
set -- "${positional[@]}"
need_size "$size"
# The sweep's widest atadenoise window is 15 frames; ffmpeg never finishes a shorter clip with it.
need_count --frames "$frames" 15 "atadenoise's widest window in the sweep"
need_count --runs "$runs"
need_count --jobs "$max_jobs"
need_program ffmpeg "./run setup installs it"

kelvo_dirs=("$@")
if [[ ${#kelvo_dirs[@]} -eq 0 ]]; then
    kelvo_dirs=("$root/dist/linux32")
    [[ -x $root/dist/linux/kelvo ]] && kelvo_dirs+=("$root/dist/linux")
fi
labels=()
for i in "${!kelvo_dirs[@]}"; do
    d=${kelvo_dirs[$i]}
    [[ -x $d/kelvo && -f $d/$module.so ]] ||
        die "no kelvo and $module.so in $d (./run bench builds them into dist/linux32 and dist/linux)"
    kelvo_dirs[$i]=$(cd "$d" && pwd)
    case $(od -An -tx1 -j4 -N1 "$d/kelvo" | tr -d ' ') in
        01) arch=i386 ;;
        02) arch=x86-64 ;;
        *) arch=unknown ;;
    esac
    shown=${kelvo_dirs[$i]}
    [[ $shown == "$root"/* ]] && shown=${shown#"$root"/}
    labels+=("kelvo $arch ($shown)")
done

# The module's default tracks, for the labels.
info=$("${kelvo_dirs[0]}/kelvo" --info --plugin "${kelvo_dirs[0]}/$module.so") || die "kelvo --info failed on $module.so"
default_strength=$(sed -n 's/^track 0: .*default \(-*[0-9]*\),.*/\1/p' <<<"$info")
default_range=$(sed -n 's/^track 1: .*default \(-*[0-9]*\),.*/\1/p' <<<"$info")

work=$(mktemp -d "${TMPDIR:-/tmp}/side_by_side.XXXXXX")
trap 'rm -rf "$work"' EXIT

atadenoise_timed=(ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i)
atadenoise_output=(-vf atadenoise=s=7 -threads 1 -filter_threads 1 -filter_complex_threads 1 -strict -1
    -f yuv4mpegpipe -)

# ---- The sweep ---------------------------------------------------------------------------------

kelvo_strengths=(4 6 8 10)
kelvo_ranges=(1 3 5 7)
# atadenoise's thresholds A and B (the same for the three planes) and windows; ffmpeg's defaults are
# A 0.02, B 0.04 and s=9.
ata_thresholds=("0.02 0.04" "0.04 0.08" "0.06 0.12" "0.04 0.2" "0.1 0.2")
ata_windows=(7 9 15)

# kelvo_psnr NOISY CLEAN [OPTION ...]: the PSNR of the first kelvo's output with those options.
kelvo_psnr() {
    "${kelvo_dirs[0]}/kelvo" --quiet --plugin "${kelvo_dirs[0]}/$module.so" "${@:3}" "$1" - | psnr - "$2"
}

# ata_psnr FILTER NOISY CLEAN: the PSNR of ffmpeg's output through FILTER.
ata_psnr() {
    ffmpeg -nostdin -hide_banner -loglevel error -i "$2" -vf "$1" -strict -1 -f yuv4mpegpipe - | psnr - "$3"
}

ata_filter() { echo "atadenoise=s=$1:0a=$2:1a=$2:2a=$2:0b=$3:1b=$3:2b=$3"; }

gain() { awk -v f="$1" -v n="$2" 'BEGIN { printf "%+.2f dB", f - n }'; }

# ---- Per format --------------------------------------------------------------------------------

# One line of a table: a label and its figures.
row() { printf '    %-48s %s\n' "$1" "$2"; }

target_ratio=
side_by_side() {
    local name=$1 pix=$2 tag=$3
    local clean=$work/clean_$tag.y4m noisy=$work/noisy_$tag.y4m
    noisy_clip "$size" "$frames" "$pix" "$clean" "$noisy"
    sync "$clean" "$noisy"
    local colour_space
    colour_space=$(head -c 200 "$noisy" | head -n 1 | grep -o ' C[^ ]*' | tr -d ' ')

    local i k
    for ((i = 1; i <= runs; i++)); do
        for k in "${!kelvo_dirs[@]}"; do
            timed "$work/time_${tag}_kelvo$k" "${kelvo_dirs[$k]}/kelvo" --quiet \
                --plugin "${kelvo_dirs[$k]}/$module.so" --strength default --range 3 "$noisy" -
        done
        timed "$work/time_${tag}_ata" "${atadenoise_timed[@]}" "$noisy" "${atadenoise_output[@]}"
    done

    local s r t a b
    mkdir -p "$work/sweep_$tag"
    for s in "${kelvo_strengths[@]}"; do
        for r in "${kelvo_ranges[@]}"; do
            job "$work/sweep_$tag/kelvo $s $r" kelvo_psnr "$noisy" "$clean" --strength "$s" --range "$r"
        done
    done
    for t in "${ata_thresholds[@]}"; do
        read -r a b <<<"$t"
        for s in "${ata_windows[@]}"; do
            job "$work/sweep_$tag/ata $s $a $b" ata_psnr "$(ata_filter "$s" "$a" "$b")" "$noisy" "$clean"
        done
    done
    job "$work/sweep_$tag/kelvo default" kelvo_psnr "$noisy" "$clean" --strength default
    job "$work/sweep_$tag/ata default" ata_psnr atadenoise "$noisy" "$clean"
    job "$work/sweep_$tag/ata timed" ata_psnr atadenoise=s=7 "$noisy" "$clean"
    local noisy_db
    noisy_db=$(psnr "$noisy" "$clean")
    wait

    # Every job's result (each left its .err), and the best of each sweep: the highest PSNR, its
    # setting from the job's name.
    local best_kelvo="" best_kelvo_db=-1 best_ata="" best_ata_db=-1 f db n
    for f in "$work/sweep_$tag"/*.err; do
        db=$(result "${f%.err}")
        n=$(basename "${f%.err}")
        if [[ $n == kelvo\ [0-9]* ]] && awk -v a="$db" -v b="$best_kelvo_db" 'BEGIN { exit !(a > b) }'; then
            best_kelvo=$n best_kelvo_db=$db
        elif [[ $n == ata\ [0-9]* ]] && awk -v a="$db" -v b="$best_ata_db" 'BEGIN { exit !(a > b) }'; then
            best_ata=$n best_ata_db=$db
        fi
    done
    read -r _ s r <<<"$best_kelvo"
    local kelvo_best_setting="strength $s, range $r"
    read -r _ s a b <<<"$best_ata"
    local ata_best_setting="s=$s, A $a, B $b"

    echo
    echo "$name ($colour_space)"
    row "speed, whole pipeline, single-threaded:" "   fps  cpu/wall"
    for k in "${!kelvo_dirs[@]}"; do
        row "${labels[$k]}" "$(printf '%6s  %8s' "$(fps "$work/time_${tag}_kelvo$k")" "$(cpu_share "$work/time_${tag}_kelvo$k")")"
    done
    row "ffmpeg atadenoise=s=7" "$(printf '%6s  %8s' "$(fps "$work/time_${tag}_ata")" "$(cpu_share "$work/time_${tag}_ata")")"
    local all ratio
    for k in "${!kelvo_dirs[@]}"; do
        all=$(ratios "$work/time_${tag}_kelvo$k" "$work/time_${tag}_ata" | awk '{ printf "%s%.2fx", (NR > 1 ? " " : ""), $1 }')
        ratio=$(ratios "$work/time_${tag}_kelvo$k" "$work/time_${tag}_ata" | median | awk '{ printf "%.2f", $1 }')
        row "${labels[$k]%% (*} / atadenoise=s=7" "$(printf '%6sx  (run by run: %s)' "$ratio" "$all")"
        [[ $k -eq 0 && $tag == 16 ]] && target_ratio=$ratio
    done
    row "PSNR gain against the clean clip" "(noisy: $(awk -v d="$noisy_db" 'BEGIN { printf "%.2f", d }') dB)"
    row "kelvo default (strength $default_strength, range $default_range)" "$(gain "$(result "$work/sweep_$tag/kelvo default")" "$noisy_db")"
    row "kelvo best of ${#kelvo_strengths[@]}x${#kelvo_ranges[@]} ($kelvo_best_setting)" "$(gain "$best_kelvo_db" "$noisy_db")"
    row "atadenoise default (s=9, A 0.02, B 0.04)" "$(gain "$(result "$work/sweep_$tag/ata default")" "$noisy_db")"
    row "atadenoise s=7 (as timed)" "$(gain "$(result "$work/sweep_$tag/ata timed")" "$noisy_db")"
    row "atadenoise best of ${#ata_thresholds[@]}x${#ata_windows[@]} ($ata_best_setting)" "$(gain "$best_ata_db" "$noisy_db")"
    rm -f "$clean" "$noisy"
}

echo "Side by side with ffmpeg $(ffmpeg -hide_banner -version | head -n 1 | cut -d ' ' -f 3): $size, $frames frames, timed runs: $runs each"
echo "  kelvo: $module, range 3, default strength; ffmpeg: atadenoise=s=7, -threads 1 -filter_threads 1"
echo "  each reads the noisy Y4M file and writes Y4M to standard output, sent to /dev/null"
echo "  atadenoise's A and B: its thresholds 0a 1a 2a and 0b 1b 2b, the same for the three planes"
side_by_side "16-bit 4:4:4" yuv444p16le 16
side_by_side "8-bit 4:2:0" yuv420p 8
echo
verdict="not met"
awk -v r="$target_ratio" 'BEGIN { exit !(r >= 2.5) }' && verdict=met
echo "Target: ${labels[0]%% (*} ($module) at least 2.50x the fps of atadenoise=s=7 on 16-bit 4:4:4 ($size): ${target_ratio}x, $verdict"
