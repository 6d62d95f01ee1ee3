#!/usr/bin/env bash
# The modules the editor's way (bench/kelvo_editor_bench: one func_proc call per whole frame from
# one thread, the window images held by the host, the host's thread service lending as many threads
# as the processors it is pinned to), on one processor and on N, beside the memory limit of the
# same frames, and the targets for spreading a call over the processors.
#
#   scripts/editor_bench.sh [--cpus LIST] [--runs N] [--sizes WxH,...] [--ranges R,...] [--modules NAME,...]
#                         [--seconds S] BUILD_TREE...
#
# BUILD_TREE: a configuration's build folder (build/linux64, build/linux32, build/windows) with
# bench/kelvo_editor_bench and the modules in builds/; a Windows one (kelvo_editor_bench.exe and the
# .auf modules) runs under Wine (scripts/wine-run). --cpus: the processors, as taskset takes them
# (default: the first eight this script may run on); the one-processor runs are pinned to the first
# of them, the wide runs to all of them (at most eight); the thread service's thread_num is the
# processors a run is pinned to, as an editor set to that many threads. --modules:
# default every listed build (builds/build_list.txt); kelvo_3DNow is skipped with a note where the
# processor has no 3DNow!. --runs (default 5), --sizes (default 640x360,1920x1080,3840x2160),
# --ranges (default 1,3,7) and --seconds (each run's length, default 0.25) go to the program, which
# prints medians. Per platform, module, size and range the table gives frames per second on one
# processor and on N, their ratio, the memory limit's frames per second on one and on N (every byte
# of the 2R + 1 images read once and the destination written, on as many threads), the share of it
# the module reached on N, the processors it kept busy there (cpu/wall) and the threads the process
# gained while the module ran (none of the module's: only what the system adds, under Wine).
# The targets follow, met or not, and where one is not, what stops it. The program checks one frame
# of every size and range against the plain kernel, so a wrong result fails the run.
#
# Exit status: 1 when a module or the host fails (with the program's last lines), 2 for a bad
# command line; a target not met is reported, never a failure.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# pin_cpus, first
source "$here/test_clip.sh"

script_name=editor_bench
usage="usage: scripts/editor_bench.sh [--cpus LIST] [--runs N] [--sizes WxH,...] [--ranges R,...] [--modules NAME,...] [--seconds S] BUILD_TREE..."
# take_options, bad_usage, die and the checks
source "$here/script_options.sh"

cpu_list="" runs=5 sizes=640x360,1920x1080,3840x2160 ranges=1,3,7 seconds=0.25
modules=$(awk '!/^[ \t]*(#|$)/ { printf "%s%s", (n++ ? "," : ""), $1 }' "$root/builds/build_list.txt")
take_options "--cpus=cpu_list --runs=runs --sizes=sizes --ranges=ranges --modules=modules --seconds=seconds" "$@"
set -- "${positional[@]}"
[[ $# -ge 1 ]] || bad_usage "one BUILD_TREE at least"
need_count --runs "$runs"
[[ $sizes =~ ^[0-9]+x[0-9]+(,[0-9]+x[0-9]+)*$ ]] || bad_usage "--sizes wants WxH,..., not $sizes"
[[ $ranges =~ ^[1-7](,[1-7])*$ ]] || bad_usage "--ranges wants ranges from 1 to 7, not $ranges"
[[ $modules =~ ^[A-Za-z0-9_]+(,[A-Za-z0-9_]+)*$ ]] || bad_usage "--modules wants NAME,..., not $modules"
[[ $seconds =~ ^[0-9]*\.?[0-9]+$ ]] || bad_usage "--seconds wants a time in seconds, not $seconds"
need_program taskset "Debian's util-linux has it"
pin_cpus "$cpu_list"
wide=${#cpus[@]}
[[ $wide -gt 8 ]] && wide=8

# The instruction set of a listed build ("" for one not listed).
isa_of() { awk -v n="$1" '!/^[ \t]*(#|$)/ && $1 == n { print $2 }' "$root/builds/build_list.txt"; }
has_3dnow=0
grep -qw 3dnow /proc/cpuinfo && has_3dnow=1

work=$(mktemp -d "${TMPDIR:-/tmp}/editor_bench.XXXXXX")
wine_server_prefix=""
# On exit: the work folder, and the Wine server this script started.
finish() {
    if [[ -n $wine_server_prefix ]]; then
        WINEPREFIX=$wine_server_prefix wineserver -k 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT

platform_name() {
    case $(basename "$1") in
        linux64) echo "x86-64 Linux" ;;
        linux32) echo "i386 Linux" ;;
        windows) echo "Windows, the .auf under Wine" ;;
        *) basename "$1" ;;
    esac
}

# cpu_ticks LIST: the busy and the total clock ticks so far of the processors in LIST (0,1,2), from
# /proc/stat; time the hypervisor gave to other virtual machines (steal) counts as busy.
cpu_ticks() {
    awk -v list=",$1," '/^cpu[0-9]/ && index(list, "," substr($1, 4) ",") {
        busy += $2 + $3 + $4 + $7 + $8 + $9; all += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }
        END { print busy + 0, all + 0 }' /proc/stat
}
ticks_per_second=$(getconf CLK_TCK)

# bench OUT CPUS PROGRAM MODULE: the program on those processors; its status (0, or 77 for a
# module that refuses this processor); any other status stops the script with its last lines.
# OUT.others gets the share of those processors that other work took while it ran.
bench() {
    local out=$1 on=$2 program=$3 module=$4 status=0 before after user sys TIMEFORMAT='%U %S'
    local run=(taskset -c "$on")
    [[ $program == *.exe ]] && run+=("$here/wine-run")
    before=$(cpu_ticks "$on")
    { time "${run[@]}" "$program" --runs "$runs" --sizes "$sizes" --ranges "$ranges" --seconds "$seconds" "$module" \
        >"$out" 2>"$out.err"; } 2>"$out.time" || status=$?
    after=$(cpu_ticks "$on")
    if [[ $status -ne 0 && $status -ne 77 ]]; then
        tail -n 5 "$out" "$out.err" >&2
        die "exit status $status from: ${run[*]} $program ... $module"
    fi
    read -r user sys <"$out.time"
    awk -v b="$before" -v a="$after" -v own="$user $sys" -v hz="$ticks_per_second" 'BEGIN {
        split(b, x, " "); split(a, y, " "); split(own, o, " ")
        all = y[2] - x[2]; others = y[1] - x[1] - hz * (o[1] + o[2])
        printf "%.0f\n", (all > 0 && others > 0) ? 100 * others / all : 0 }' >"$out.others"
    return $status
}

# The rows of a program's output: size range frames fps cpu/wall threads limit-fps limit-cpu/wall GB/s output runs...
rows_of() { grep -E '^  [0-9]+x[0-9]+ ' "$1" || true; }

echo "The editor's way: one func_proc call per whole frame from one thread, the window images held by the host"
echo "  strength 6, medians of $runs runs; one processor: $(first 1); $wide processors: $(first "$wide");"
echo "  the editor's thread service lends as many threads as the processors pinned to; load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
[[ ${#cpus[@]} -lt 8 ]] && echo "  note: fewer than 8 processors to pin to, so the wide runs use $wide"

# platform module size range fps1 fpsN limit1 limitN busy1 busyN threadsN limit-GB/s1 limit-GB/sN
# others-N (the share of the N processors that other work took, in percent)
results=$work/results
: >"$results"
for tree in "$@"; do
    [[ -d $tree ]] || die "no build tree $tree"
    tree=$(cd "$tree" && pwd)
    platform=$(basename "$tree")
    program=$tree/bench/kelvo_editor_bench suffix=.so
    if [[ -f $program.exe ]]; then
        program+=.exe suffix=.auf
        # A Wine prefix of the benchmark's own, its server kept running on the processors the
        # benchmark is pinned to: a server that other Wine programs share runs on the processors
        # of whichever started it, and every wait and wake-up of the module's host under Wine is a
        # visit to it (one shared with tests pinned to other, busy processors made the figures
        # here vary by a factor of five).
        if [[ -z $wine_server_prefix ]]; then
            export KELVO_WINEPREFIX=${KELVO_BENCH_WINEPREFIX:-${HOME:-/tmp}/.kelvo-bench-wine}
            mkdir -p "$KELVO_WINEPREFIX"
            WINEPREFIX=$KELVO_WINEPREFIX taskset -c "$(first ${#cpus[@]})" wineserver -p
            wine_server_prefix=$KELVO_WINEPREFIX
            WINEDEBUG=-all "$here/wine-run" wineboot -i >/dev/null 2>&1 || true
        fi
    fi
    [[ -f $program ]] || die "no kelvo_editor_bench in $tree/bench (./run bench editor builds it)"
    echo
    echo "$(platform_name "$tree") ($tree)"
    printf '  %-12s %-10s %5s %8s %8s %6s %9s %9s %9s %9s %8s\n' module size range "fps 1" "fps $wide" "$wide/1" \
        "limit 1" "limit $wide" "of limit" "cpu/wall" threads
    for module in ${modules//,/ }; do
        file=$tree/builds/$module$suffix
        [[ -f $file ]] || die "no module $file"
        if [[ $(isa_of "$module") == 3dnow && $has_3dnow -eq 0 ]]; then
            echo "  $module: skipped, this processor has no 3DNow! (the editor runs it only on such a processor)"
            continue
        fi
        one=$work/$platform.$module.1 many=$work/$platform.$module.$wide
        status=0
        bench "$one" "$(first 1)" "$program" "$file" || status=$?
        [[ $status -eq 0 ]] && { bench "$many" "$(first "$wide")" "$program" "$file" || status=$?; }
        if [[ $status -eq 77 ]]; then
            echo "  $module: skipped, it refuses this processor"
            continue
        fi
        # One line per size and range with both runs' figures, joined on size and range.
        join -j 1 <(rows_of "$one" | awk '{ print $1 ":" $2, $4, $7, $5, $9 }' | sort) \
            <(rows_of "$many" | awk '{ print $1 ":" $2, $4, $7, $5, $6, $9 }' | sort) |
            awk -v p="$platform" -v m="$module" '{ split($1, k, ":"); print p, m, k[1], k[2], $2, $6, $3, $7, $4, $8, $9, $5, $10 }' |
            sort -k3,3V -k4,4n >>"$results.part"
        awk -v p="$platform" -v m="$module" '$1 == p && $2 == m {
            printf "  %-12s %-10s %5s %8.1f %8.1f %5.2fx %9.1f %9.1f %8.0f%% %9.2f %8s\n",
                $2, $3, $4, $5, $6, $6 / $5, $7, $8, 100 * $6 / $8, $10, $11 }' "$results.part"
        echo "  ($module: other work took $(cat "$one.others")% of processor $(first 1) and $(cat "$many.others")% of the $wide while it ran)"
        awk -v o="$(cat "$many.others")" '{ print $0, o }' "$results.part" >>"$results"
        rm -f "$results.part"
    done
done

# target PLATFORM MODULE SIZE GOAL: one line, met or not, and where not, what stops it.
target() {
    local platform=$1 module=$2 size=$3 goal=$4
    awk -v p="$platform" -v m="$module" -v s="$size" -v g="$goal" -v n="$wide" '
        $1 == p && $2 == m && $3 == s && $4 == 3 { found = 1
            fps1 = $5; fpsn = $6; lim1 = $7; limn = $8; busy1 = $9; busyn = $10; threads = $11; gb1 = $12; gbn = $13
            others = $14
            ratio = fpsn / fps1; ceiling = limn / fps1
            line = sprintf("  %-44s %5.2fx  (goal %sx) ", m " " s " range 3, " n " against 1", ratio, g)
            if (ratio >= g) { print line "met"; exit }
            if (busyn < 1.5)
                why = sprintf("one processor: the calls kept %.2f processors busy of %d (%d threads added)", busyn, n, threads)
            else if (fpsn >= 0.8 * limn)
                why = sprintf("memory: %.0f%% of the memory limit on %d processors (%.1f fps, %.0f GB/s against %.0f on one: at most %.2fx)", 100 * fpsn / limn, n, limn, gbn, gb1, ceiling)
            else
                why = sprintf("processors: %.2f of %d busy for the calls while other work took %d%% of them, %.0f%% of the memory limit (at most %.2fx); processor time a frame %.1f ms on %d against %.1f on one", busyn, n, others, 100 * fpsn / limn, ceiling, 1000 * busyn / fpsn, n, 1000 * busy1 / fps1)
            print line "not met: " why
        }
        END { if (!found) printf "  %-44s (not measured)\n", m " " s " range 3, " n " against 1" }' "$results"
}

echo
echo "Targets ($wide processors against one, range 3):"
for platform in $(awk '{ print $1 }' "$results" | uniq); do
    echo " $(platform_name "$platform"):"
    target "$platform" Kelvo_AVX2 3840x2160 4
    target "$platform" Kelvo_AVX2 1920x1080 3.5
    target "$platform" Kelvo_SSE 3840x2160 6
    for module in $(awk -v p="$platform" '$1 == p { print $2 }' "$results" | uniq); do
        target "$platform" "$module" 640x360 1
    done
done
