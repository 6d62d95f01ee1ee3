#!/usr/bin/env bash
# kelvo's whole pipeline against ffmpeg's atadenoise=s=7 on one thread and on eight, and kelvo's
# speed by --threads, on the side by side's noisy clip (scripts/test_clip.sh) as 16-bit 4:4:4 and as
# 8-bit 4:2:0.
#
#   scripts/pipeline_bench.sh [--size WxH] [--frames N] [--runs N] [--cpus LIST] [--module NAME] [KELVO_DIR]
#
# KELVO_DIR: a folder holding kelvo and its modules (default dist/linux, x86-64). kelvo runs with
# the build it chooses itself, or --module NAME (a module beside it, Kelvo_SSE say), at --range 3
# and its default strength. --cpus: the processors to pin to, as taskset takes them (default: the
# first eight this script may run on); one thread runs on the first of them, eight threads on the
# first eight, kelvo --threads N on the first N. Defaults: 1920x1080, 50 frames, 5 runs.
#
# Every command reads the noisy Y4M file and writes Y4M to standard output, sent to /dev/null, so
# all do the same I/O and no disk write is timed:
#   one thread:    kelvo [--threads 1]  and  ffmpeg -threads 1 ... -threads 1 -filter_threads 1
#                  -filter_complex_threads 1, both pinned to one processor;
#   eight threads: kelvo --threads 8  and  ffmpeg ... -filter_threads 8, both pinned to the same 8;
#   kelvo --threads 1, 2, 4, 8.
# The commands run in turn, --runs times each: frames per second are the median, each ratio the
# median of the run-by-run ratios, and cpu/wall (processor time over elapsed time) shows how many
# processors each kept busy. A kelvo without --threads is run as it is, once per configuration, and
# the by-threads part is skipped with a note. The targets at the end are printed, never asserted.
#
# Exit status: 1 when kelvo or ffmpeg fails (with its last lines), 2 for a bad command line.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# noisy_clip, median, timed, fps, cpu_share, ratios, pin_cpus and first
source "$here/test_clip.sh"

script_name=pipeline_bench
usage="usage: scripts/pipeline_bench.sh [--size WxH] [--frames N] [--runs N] [--cpus LIST] [--module NAME] [KELVO_DIR]"
# take_options, bad_usage, die and the checks
source "$here/script_options.sh"

size=1920x1080 frames=50 runs=5 module="" cpu_list=""
take_options "--size=size --frames=frames --runs=runs --cpus=cpu_list --module=module" "$@"
set -- "${positional[@]}"
[[ $# -le 1 ]] || bad_usage "one KELVO_DIR at most"
need_size "$size"
need_count --frames "$frames"
need_count --runs "$runs"
need_program ffmpeg "./run setup installs it"
need_program taskset "Debian's util-linux has it"

pin_cpus "$cpu_list"
wide=${#cpus[@]}
[[ $wide -gt 8 ]] && wide=8

dir=${1:-$root/dist/linux}
[[ -x $dir/kelvo ]] || die "no kelvo in $dir (./run bench pipeline builds it into dist/linux)"
dir=$(cd "$dir" && pwd)
kelvo=("$dir/kelvo" --quiet)
if [[ -n $module ]]; then
    [[ -f $dir/$module.so ]] || die "no $module.so beside kelvo in $dir"
    kelvo+=(--plugin "$dir/$module.so")
fi
build=$("${kelvo[@]}" --info | sed -n 's/^name: //p') || die "kelvo --info failed in $dir"
has_threads=0
"$dir/kelvo" --help 2>&1 | grep -q -- '--threads' && has_threads=1
# kelvo_on N: kelvo with N threads, or as it is where it has no --threads
kelvo_on() { if [[ $has_threads -eq 1 ]]; then echo --threads "$1"; fi; }
# what the rows call kelvo with N threads
kelvo_label() { if [[ $has_threads -eq 1 ]]; then echo "kelvo --threads $1"; else echo "kelvo (one worker)"; fi; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pipeline_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

ata_in=(ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i)
ata_one=(-vf atadenoise=s=7 -threads 1 -filter_threads 1 -filter_complex_threads 1 -strict -1 -f yuv4mpegpipe -)
ata_wide=(-vf atadenoise=s=7 -filter_threads "$wide" -strict -1 -f yuv4mpegpipe -)
thread_counts=()
for n in 1 2 4 8; do
    [[ $n -le ${#cpus[@]} ]] && thread_counts+=("$n")
done

row() { printf '    %-44s %s\n' "$1" "$2"; }
speed() { printf '%7s  %8s' "$(fps "$1")" "$(cpu_share "$1")"; }
ratio() {
    local all
    all=$(ratios "$1" "$2" | awk '{ printf "%s%.2fx", (NR > 1 ? " " : ""), $1 }')
    printf '%6sx  (run by run: %s)' "$(ratios "$1" "$2" | median | awk '{ printf "%.2f", $1 }')" "$all"
}
# the median ratio alone, for the targets
ratio_of() { ratios "$1" "$2" | median | awk '{ printf "%.2f", $1 }'; }

declare -A got
bench_format() {
    local name=$1 pix=$2 tag=$3
    local clean=$work/clean.y4m noisy=$work/noisy_$tag.y4m t=$work/$tag
    noisy_clip "$size" "$frames" "$pix" "$clean" "$noisy"
    rm -f "$clean"
    local i n
    for ((i = 1; i <= runs; i++)); do
        timed "$t.kelvo1" taskset -c "$(first 1)" "${kelvo[@]}" $(kelvo_on 1) --range 3 "$noisy" -
        timed "$t.ata1" taskset -c "$(first 1)" "${ata_in[@]}" "$noisy" "${ata_one[@]}"
        timed "$t.kelvo_wide" taskset -c "$(first "$wide")" "${kelvo[@]}" $(kelvo_on "$wide") --range 3 "$noisy" -
        timed "$t.ata_wide" taskset -c "$(first "$wide")" "${ata_in[@]}" "$noisy" "${ata_wide[@]}"
        if [[ $has_threads -eq 1 ]]; then
            for n in "${thread_counts[@]}"; do
                timed "$t.threads$n" taskset -c "$(first "$n")" "${kelvo[@]}" --threads "$n" --range 3 "$noisy" -
            done
        fi
    done
    rm -f "$noisy"

    echo
    echo "$name"
    row "one thread (processor $(first 1)):" "    fps  cpu/wall"
    row "$(kelvo_label 1)" "$(speed "$t.kelvo1")"
    row "ffmpeg atadenoise=s=7, -filter_threads 1" "$(speed "$t.ata1")"
    row "kelvo / atadenoise" "$(ratio "$t.kelvo1" "$t.ata1")"
    row "$wide threads (processors $(first "$wide")):" ""
    row "$(kelvo_label "$wide")" "$(speed "$t.kelvo_wide")"
    row "ffmpeg atadenoise=s=7, -filter_threads $wide" "$(speed "$t.ata_wide")"
    row "kelvo / atadenoise" "$(ratio "$t.kelvo_wide" "$t.ata_wide")"
    got[$tag.one]=$(ratio_of "$t.kelvo1" "$t.ata1")
    got[$tag.wide]=$(ratio_of "$t.kelvo_wide" "$t.ata_wide")
    if [[ $has_threads -eq 1 ]]; then
        row "kelvo by --threads (on the first N processors):" ""
        for n in "${thread_counts[@]}"; do
            row "kelvo --threads $n" "$(speed "$t.threads$n")"
        done
        n=${thread_counts[-1]}
        row "kelvo --threads $n / --threads 1" "$(ratio "$t.threads$n" "$t.threads1")"
        got[$tag.scaling]=$(ratio_of "$t.threads$n" "$t.threads1")
    fi
}

echo "Pipeline benchmark: kelvo ($build, $dir) against ffmpeg $(ffmpeg -hide_banner -version | head -n 1 | cut -d ' ' -f 3) atadenoise=s=7"
echo "  $size, $frames frames, range 3, $runs timed runs each in turn; Y4M file in, Y4M to /dev/null"
if [[ $has_threads -eq 0 ]]; then
    echo "  note: this kelvo has no --threads: it runs as it is (one worker) in every row, and the"
    echo "  by-threads part is skipped"
fi
[[ ${#cpus[@]} -lt 8 ]] && echo "  note: fewer than 8 processors to pin to, so the wide rows use $wide"
bench_format "16-bit 4:4:4" yuv444p16le 16
bench_format "8-bit 4:2:0" yuv420p 8

# target NAME FIGURE GOAL: one line, met or not.
target() { printf '  %-58s %6sx  (goal %sx) %s\n' "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN { print (a >= b) ? "met" : "not met" }')"; }
echo
echo "Targets:"
target "one thread, 16-bit 4:4:4, kelvo / atadenoise" "${got[16.one]}" 4
target "one thread, 8-bit 4:2:0, kelvo / atadenoise" "${got[8.one]}" 1
target "$wide threads, 16-bit 4:4:4, kelvo / atadenoise" "${got[16.wide]}" 4
target "$wide threads, 8-bit 4:2:0, kelvo / atadenoise" "${got[8.wide]}" 2
if [[ $has_threads -eq 1 ]]; then
    target "16-bit 4:4:4, kelvo --threads ${thread_counts[-1]} / --threads 1" "${got[16.scaling]}" 5
    target "8-bit 4:2:0, kelvo --threads ${thread_counts[-1]} / --threads 1" "${got[8.scaling]}" 5
fi
