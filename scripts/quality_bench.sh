#!/usr/bin/env bash
# How well --strength auto chooses: over three contents and four levels of temporal noise, at
# range 3 and 7, auto's PSNR beside the best of a sweep of strengths 0..16; on the clean clips,
# auto's PSNR against the source (it must not smear clean video). Then what range adds: quality
# and time per frame at ranges 1..7 on one noisy clip.
#
#   scripts/quality_bench.sh [--size WxH] [--frames N] [--jobs N] [--plot FILE] KELVO [MODULE]
#
# KELVO: the kelvo program; MODULE: the module it loads (default: its own choice). Contents:
# ffmpeg's testsrc2 (still bars, moving parts) and mandelbrot (a slow zoom), and a slow pan across
# a photograph (scripts/test_clip.sh), 8-bit 4:2:0; noise from ffmpeg's noise=alls=S:allf=t for S =
# 3, 8, 15, 30 (luma sigma about S/sqrt(3) in 8-bit steps), fixed seeds. PSNR: ffmpeg's psnr
# filter, the average over y, u and v, against the clean clip. Defaults: 640x360, 30 frames, as
# many parallel jobs as processors (the sweep; the timing runs one at a time, pinned to one
# processor with taskset where it exists, the median of 5 runs, whole-process figures).
#
# The table is also drawn (gnuplot), into FILE (default bench-out/quality.png; --plot none: no
# picture): PSNR against strength for each noise level, a panel per content and range, auto's
# choice marked on each curve.
#
# Then the shapes of real footage (scripts/test_clip.sh, footage_shape_clips: a phone's variable-rate
# video through ffmpeg's conversion, repeated frames, a fade, a black lead-in, a cut, a still
# image), 90 frames each, with camera-like noise, at range 3: auto from the file and from a pipe
# beside the best of the sweep.
#
# Exit status: 0 when auto is within 0.5 dB of the sweep's best in every cell, at least 45 dB on
# every clean clip and within 1 dB of the best on every shape, 1 when not or when kelvo or ffmpeg
# fails, 2 for a bad command line.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
# psnr, pan_clip, footage_shape_clips, job, result and median
source "$here/test_clip.sh"

script_name=quality_bench
usage="usage: scripts/quality_bench.sh [--size WxH] [--frames N] [--jobs N] [--plot FILE|none] KELVO [MODULE]"
# take_options, bad_usage, die and the checks
source "$here/script_options.sh"

size=640x360 frames=30 max_jobs=$(nproc) plot=bench-out/quality.png
take_options "--size=size --frames=frames --jobs=max_jobs --plot=plot" "$@"
set -- "${positional[@]}"
[[ $# -ge 1 && $# -le 2 ]] || bad_usage "KELVO is missing"
need_size "$size"
# Auto needs the whole window of range 7 to judge the noise.
need_count --frames "$frames" 15 "the frames range 7 spans"
need_count --jobs "$max_jobs"
kelvo=$(realpath -- "$1")
[[ -x $kelvo ]] || die "no kelvo at $1"
module_args=()
[[ $# -eq 2 ]] && module_args=(--plugin "$(realpath -- "$2")")
need_program ffmpeg "./run setup installs it"
[[ $plot == none ]] || need_program gnuplot "./run bench quality installs it; or --plot none"

contents=(testsrc2 mandelbrot pan)
noise_levels=(3 8 15 30)
ranges=(3 7)
sweep=($(seq 0 16))
timed_content=pan timed_noise=15

work=$(mktemp -d "${TMPDIR:-/tmp}/quality_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# clean_clip CONTENT OUT
clean_clip() {
    case $1 in
        pan) pan_clip "$size" "$frames" "$2" ;;
        *) ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$1=size=$size:rate=25" \
               -frames:v "$frames" -pix_fmt yuv420p "$2" ;;
    esac
}

# kelvo_psnr CLIP CLEAN [OPTION ...]: the PSNR of kelvo's output; with --strength auto also the
# strength auto chose (the first number of its line), after the PSNR. "pipe" as the first option
# feeds CLIP through a pipe rather than naming the file.
kelvo_psnr() {
    local db said="$1.$BASHPID.said"
    if [[ ${3:-} == pipe ]]; then
        db=$(cat "$1" | "$kelvo" "${module_args[@]}" "${@:4}" - - 2>"$said" | psnr - "$2")
    else
        db=$("$kelvo" "${module_args[@]}" "${@:3}" "$1" - 2>"$said" | psnr - "$2")
    fi
    if [[ " ${*:3} " == *" auto "* ]]; then
        local chosen
        chosen=$(sed -n 's/^kelvo: strength \([0-9]*\) chosen for noise of about \([0-9.]*\) .*/\1 \2/p' "$said")
        [[ -n $chosen ]] || { cat "$said" >&2; return 1; }
        echo "$db $chosen"
    else
        echo "$db"
    fi
    rm -f "$said"
}

echo "making the clips: ${contents[*]} at $size, $frames frames, noise ${noise_levels[*]}" >&2
for c in "${contents[@]}"; do
    clean_clip "$c" "$work/$c.y4m"
    for s in "${noise_levels[@]}"; do
        ffmpeg -nostdin -hide_banner -loglevel error -y -i "$work/$c.y4m" \
            -vf "noise=alls=$s:allf=t:all_seed=$((1000 + s))" "$work/$c-$s.y4m"
    done
done

# The shapes of real footage (scripts/test_clip.sh, footage_shape_clips), 90 frames each so that a
# fade of 30 is a third of the clip, at range 3: auto from the file and from a pipe beside the sweep.
shape_frames=90
echo "making the footage shapes: ${footage_shapes[*]} at $size, $shape_frames frames" >&2
mkdir -p "$work/shapes"
footage_shape_clips "$size" "$shape_frames" "$work/shapes"
for c in "${footage_shapes[@]}"; do
    [[ $c == still ]] && continue
    clip="$work/shapes/$c-n.y4m" clean="$work/shapes/$c.y4m"
    job "$work/s $c file" kelvo_psnr "$clip" "$clean" --strength auto --range 3
    job "$work/s $c pipe" kelvo_psnr "$clip" "$clean" pipe --strength auto --range 3
    job "$work/s $c noisy" psnr "$clip" "$clean"
    for k in "${sweep[@]}"; do
        job "$work/s $c $k" kelvo_psnr "$clip" "$clean" --strength "$k" --range 3
    done
done

echo "sweeping ${#sweep[@]} strengths, ${#ranges[@]} ranges, $max_jobs jobs at a time" >&2
for c in "${contents[@]}"; do
    for r in "${ranges[@]}"; do
        job "$work/r $c 0 $r auto" kelvo_psnr "$work/$c.y4m" "$work/$c.y4m" --strength auto --range "$r"
        for s in "${noise_levels[@]}"; do
            job "$work/r $c $s $r auto" kelvo_psnr "$work/$c-$s.y4m" "$work/$c.y4m" --strength auto --range "$r"
            for k in "${sweep[@]}"; do
                job "$work/r $c $s $r $k" kelvo_psnr "$work/$c-$s.y4m" "$work/$c.y4m" --strength "$k" --range "$r"
            done
        done
    done
    for s in "${noise_levels[@]}"; do
        job "$work/r $c $s noisy" psnr "$work/$c-$s.y4m" "$work/$c.y4m"
    done
done
wait

failed=0
mkdir -p "$work/plot"
printf '\n%-10s %5s %8s %5s | %13s %8s | %13s %7s %13s | %s\n' content noise noisy range "auto strength" "auto" "best strength" "best" "best-1 best+1" "auto - best"
for c in "${contents[@]}"; do
    for s in "${noise_levels[@]}"; do
        noisy_db=$(result "$work/r $c $s noisy")
        for r in "${ranges[@]}"; do
            line=$(result "$work/r $c $s $r auto")
            read -r auto_db auto_k sigma <<<"$line"
            best_of_sweep "$work/r $c $s $r"
            # What one step either side of the best costs.
            steps=
            for k in $((best_k - 1)) $((best_k + 1)); do
                [[ -n ${swept[$k]:-} ]] && steps+=$(awk -v a="${swept[$k]}" -v b="$best_db" 'BEGIN { printf " %+6.2f", a - b }') ||
                    steps+="       "
            done
            # The curve and auto's point, for the picture.
            for k in "${sweep[@]}"; do
                echo "$k ${swept[$k]}"
            done >"$work/plot/$c-$s-$r.curve"
            echo "$auto_k $auto_db" >"$work/plot/$c-$s-$r.auto"
            gap=$(awk -v a="$auto_db" -v b="$best_db" 'BEGIN { printf "%+.2f", a - b }')
            verdict=ok
            if awk -v g="$gap" 'BEGIN { exit !(g < -0.5) }'; then
                verdict="MISSED (more than 0.5 dB below the best)"
                failed=1
            fi
            printf '%-10s %5s %8s %5s | %4s (%4s) %8s | %13s %7s %13s | %6s %s\n' "$c" "$s" "$noisy_db" "$r" "$auto_k" "$sigma" \
                "$auto_db" "$best_k" "$best_db" "$steps" "$gap" "$verdict"
        done
    done
done
echo "(auto strength: the strength auto chose, with the luma sigma it measured in 8-bit steps; best-1 and"
echo " best+1: the PSNR one strength below and above the best, against the best)"

printf '\nfootage shapes (%s, %s frames, %s, range 3; auto within 1 dB of the best is the target):\n' \
    "$size" "$shape_frames" "$footage_noise"
printf '%-12s %8s | %-16s %-16s | %-16s | %s\n' shape noisy "auto, file" "auto, pipe" "best strength" "auto - best"
for c in "${footage_shapes[@]}"; do
    [[ $c == still ]] && continue
    best_of_sweep "$work/s $c"
    read -r file_db file_k file_sigma <<<"$(result "$work/s $c file")"
    read -r pipe_db pipe_k pipe_sigma <<<"$(result "$work/s $c pipe")"
    gaps=$(awk -v f="$file_db" -v p="$pipe_db" -v b="$best_db" 'BEGIN { printf "%+.2f, %+.2f", f - b, p - b }')
    verdict=ok
    if awk -v f="$file_db" -v p="$pipe_db" -v b="$best_db" 'BEGIN { exit !(f < b - 1 || p < b - 1) }'; then
        verdict="MISSED (more than 1 dB below the best)"
        failed=1
    fi
    printf '%-12s %8.2f | %2s (%4s) %7.2f | %2s (%4s) %7.2f | %2s %13.2f | %s %s\n' "$c" "$(result "$work/s $c noisy")" \
        "$file_k" "$file_sigma" "$file_db" "$pipe_k" "$pipe_sigma" "$pipe_db" "$best_k" "$best_db" "$gaps" "$verdict"
done
still_said=$("$kelvo" "${module_args[@]}" --range 3 "$work/shapes/still-n.y4m" - 2>&1 >/dev/null)
echo "still (no two frames differ): $still_said"

printf '\nclean clips, auto against the source:\n'
for c in "${contents[@]}"; do
    for r in "${ranges[@]}"; do
        line=$(result "$work/r $c 0 $r auto")
        read -r auto_db auto_k sigma <<<"$line"
        verdict=ok
        if [[ $auto_db != inf ]] && awk -v d="$auto_db" 'BEGIN { exit !(d < 45) }'; then
            verdict="MISSED (below 45 dB)"
            failed=1
        fi
        printf '%-10s range %s: strength %s (sigma %s), %s dB %s\n' "$c" "$r" "$auto_k" "$sigma" "$auto_db" "$verdict"
    done
done

# draw_table FILE: the sweep's curves, a panel per content and range, auto's choices marked.
draw_table() {
    local script=$work/plot/table.gp colours=('#1b9e77' '#d95f02' '#7570b3' '#e7298a') module=${module_args[1]:-} panel=0
    {
        echo "set terminal pngcairo size 1500,900 font 'DejaVu Sans,11'"
        echo "set output '$1'"
        echo "set multiplot layout ${#ranges[@]},${#contents[@]} title \"PSNR against the clean clip by strength, $size, $frames frames, ${module:+$(basename "$module")}${module:-the build kelvo chose}\\nfilled circle: the strength --strength auto chose; noise: ffmpeg noise=alls=S:allf=t\" font ',13'"
        # One scale for every panel, with room above the curves for the key, which only the first
        # panel carries.
        cat "$work"/plot/*.curve | awk 'NR == 1 { lo = hi = $2 } { if ($2 < lo) lo = $2; if ($2 > hi) hi = $2 }
            END { printf "set yrange [%d:%d]\n", int(lo / 5) * 5, (int(hi / 5) + 1) * 5 + 5 }'
        echo "set grid; set xrange [-0.5:16.5]; set xtics 0,2,16; set key top right font ',10'"
        echo "set xlabel 'strength'; set ylabel 'PSNR (dB)'"
        for r in "${ranges[@]}"; do
            for c in "${contents[@]}"; do
                local plots=()
                for i in "${!noise_levels[@]}"; do
                    local s=${noise_levels[$i]} colour=${colours[$((i % ${#colours[@]}))]}
                    local title="title 'noise $s, noisy $(result "$work/r $c $s noisy" | awk '{ printf "%.1f", $1 }') dB'"
                    [[ $panel -eq 0 ]] || title=notitle
                    plots+=("'$work/plot/$c-$s-$r.curve' with linespoints lw 2 pt 7 ps 0.5 lc rgb '$colour' $title")
                    plots+=("'$work/plot/$c-$s-$r.auto' with points pt 7 ps 2.2 lc rgb '$colour' notitle")
                done
                echo "set title '$c, range $r'"
                (IFS=,; echo "plot ${plots[*]}")
                panel=$((panel + 1))
            done
        done
        echo "unset multiplot"
    } >"$script"
    gnuplot "$script" || die "gnuplot could not draw $1"
}
if [[ $plot != none ]]; then
    mkdir -p "$(dirname "$plot")"
    draw_table "$plot.partial.png"
    mv "$plot.partial.png" "$plot"
    echo "the table drawn: $plot"
fi

# What range adds: auto at every range on one clip, PSNR and milliseconds per frame, one process
# at a time on one processor.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")
clip="$work/$timed_content-$timed_noise.y4m"
printf '\nrange on %s with noise %s (auto strength; ms per frame: whole kelvo process, file to /dev/null, median of 5%s):\n' \
    "$timed_content" "$timed_noise" "${pin:+, ${pin[*]}}"
for r in 1 2 3 4 5 6 7; do
    line=$(kelvo_psnr "$clip" "$work/$timed_content.y4m" --strength auto --range "$r")
    read -r db k sigma <<<"$line"
    for i in 1 2 3 4 5; do
        start=$(date +%s%N)
        "${pin[@]}" "$kelvo" "${module_args[@]}" --quiet --range "$r" "$clip" - >/dev/null
        echo $(($(date +%s%N) - start))
    done >"$work/times"
    ms=$(median <"$work/times" | awk -v n="$frames" '{ printf "%.2f", $1 / 1e6 / n }')
    printf 'range %s: strength %s, %s dB, %s ms per frame\n' "$r" "$k" "$db" "$ms"
done

if [[ $failed -eq 0 ]]; then
    echo "auto: within 0.5 dB of the best in every cell, at least 45 dB on every clean clip, within 1 dB on every shape"
else
    echo "auto: the target is missed where marked" >&2
fi
exit $failed
