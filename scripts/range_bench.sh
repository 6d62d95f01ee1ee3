#!/usr/bin/env bash
# kelvo per range against what its kernel alone predicts: for ranges 1..7, kelvo's time per frame
# beside the fixed cost of the rest of its pipeline plus the kernel's time for that many pixels at
# the rate kelvo_bench measures over staggered frames, and their ratio (1.00: kelvo costs what its
# parts cost; above it, kelvo loses time the parts do not explain, as frames that share one page
# offset do).
#
#   scripts/range_bench.sh [--module NAME] [--size WxH] [--frames N] [--runs N] [--cpu N] [--whole-frames] KELVO_DIR BENCH
#
# KELVO_DIR: a folder with kelvo and its modules; BENCH: the kelvo_bench program. --module: the
# module (Kelvo_SSE, the default, or Kelvo_AVX2, whose kernels kelvo_bench times as sse/ and
# avx2/). kelvo runs with --threads 1 --strength 6 on one processor (--cpu, default the first this
# script may run on), in band mode or with --whole-frames, over a 16-bit 4:4:4 noisy clip
# (scripts/test_clip.sh; default 1280x720, 50 frames). The fixed cost is what kelvo spends at range
# 1 beyond its kernel's time there, so range 1's ratio is 1.00 by construction and the others say
# whether kelvo grows with the range as its kernel does. Medians of --runs (default 5) runs,
# ranges in turn.
# The kernel's rate is `BENCH --benchmark_filter='^FAMILY/range:R/staggered$'` (1920x1080 frames
# at different page offsets), on the same processor.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
# noisy_clip, median, timed
source "$here/test_clip.sh"

script_name=range_bench
usage="usage: scripts/range_bench.sh [--module NAME] [--size WxH] [--frames N] [--runs N] [--cpu N] [--whole-frames] KELVO_DIR BENCH"
# take_options, bad_usage, die and the checks
source "$here/script_options.sh"

module=Kelvo_SSE size=1280x720 frames=50 runs=5 cpu="" whole_frames=0
take_options "--module=module --size=size --frames=frames --runs=runs --cpu=cpu --whole-frames!whole_frames" "$@"
set -- "${positional[@]}"
mode=()
[[ $whole_frames -eq 1 ]] && mode=(--whole-frames)
[[ $# -eq 2 ]] || bad_usage "KELVO_DIR and BENCH, please"
need_size "$size"
pixels=$((BASH_REMATCH[1] * BASH_REMATCH[2]))
need_count --frames "$frames"
need_count --runs "$runs"
case $module in
    Kelvo_SSE) family=sse ;;
    Kelvo_AVX2) family=avx2 ;;
    *) bad_usage "kelvo_bench times the kernels of Kelvo_SSE and Kelvo_AVX2, not $module" ;;
esac
dir=$(cd "$1" && pwd) bench=$2
[[ -x $dir/kelvo && -f $dir/$module.so ]] || die "no kelvo and $module.so in $dir"
[[ -x $bench ]] || die "no benchmark program $bench"
need_program ffmpeg "./run setup installs it"
if [[ -z $cpu ]]; then
    cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | cut -d, -f1 | cut -d- -f1)
fi
[[ $cpu =~ ^[0-9]+$ ]] || bad_usage "--cpu wants one processor number, not $cpu"

work=$(mktemp -d "${TMPDIR:-/tmp}/range_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
noisy_clip "$size" "$frames" yuv444p16le "$work/clean.y4m" "$work/noisy.y4m"
rm -f "$work/clean.y4m"

kelvo=(taskset -c "$cpu" "$dir/kelvo" --quiet --plugin "$dir/$module.so" --threads 1 --strength 6 "${mode[@]}")
for ((i = 1; i <= runs; i++)); do
    for r in 1 2 3 4 5 6 7; do
        timed "$work/range$r" "${kelvo[@]}" --range "$r" "$work/noisy.y4m" -
    done
done
# ms per frame at the median elapsed time
per_frame() { awk '{ print $1 }' "$1" | median | awk -v n="$frames" '{ printf "%.2f", 1000 * $1 / n }'; }

taskset -c "$cpu" "$bench" --benchmark_filter="^$family/range:[1-7]/staggered\$" --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/bench.json" 2>/dev/null ||
    die "$bench failed"
# range, then the kernel's median rate in pixels per second
python3 - "$work/bench.json" "$family" >"$work/rates" <<'EOF'
import json, re, sys
family = sys.argv[2]
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    m = re.fullmatch(family + r"/range:(\d)/staggered_median", b["name"])
    if m:
        print(m.group(1), b["items_per_second"])
EOF

kernel_ms() { awk -v r="$1" -v px="$pixels" '$1 == r { printf "%.4f", 1000 * px / $2 }' "$work/rates"; }
for r in 1 2 3 4 5 6 7; do
    [[ -n $(kernel_ms "$r") ]] || die "kelvo_bench gave no $family/range:$r/staggered"
done
fixed=$(awk -v m="$(per_frame "$work/range1")" -v k="$(kernel_ms 1)" 'BEGIN { printf "%.2f", m - k }')
echo "kelvo with $module ($dir), $size 16-bit 4:4:4, $frames frames, --threads 1${mode:+ ${mode[*]}}, processor $cpu"
echo "  fixed cost (kelvo beyond its kernel at range 1): $fixed ms a frame; kernel: $family/range:R/staggered, medians of $runs"
printf '  %-6s %10s %12s %12s %10s\n' range "kelvo ms" "kernel ms" "predicted" ratio
for r in 1 2 3 4 5 6 7; do
    awk -v r="$r" -v m="$(per_frame "$work/range$r")" -v f="$fixed" -v k="$(kernel_ms "$r")" 'BEGIN {
        printf "  %-6s %10.2f %12.2f %12.2f %10.2f\n", r, m, k, f + k, m / (f + k)
    }'
done
