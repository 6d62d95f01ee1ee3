#!/usr/bin/env bash
# The demo: footage-like noise (or FILE) through kelvo at its default, auto strength.
#
#   scripts/demo.sh [--check] [--size WxH] [--frames N] [--noise S] [--plugin MODULE] KELVO OUTDIR [FILE]
#
# Options may stand anywhere; "--" ends them. KELVO loads MODULE, or without --plugin the build it
# chooses (the fastest beside it that this processor runs), and the demo says which.
# Without FILE: a slow pan across a photograph (scripts/test_clip.sh) with temporal noise like a
# camera's (ffmpeg's noise=alls=S:allf=t, S 12 by default), filtered; writes OUTDIR/compare.png
# (the same crop of the middle frame, enlarged twice with nearest-neighbour, of noisy | filtered |
# clean, labelled with each clip's PSNR against the clean one, and below it the difference noisy
# minus filtered, luma, amplified: the noise that was taken out) and OUTDIR/filtered.y4m, and
# prints both PSNRs, the strength auto chose and kelvo's speed.
# --check: exit 1 unless the picture is there and the filtered clip is closer to the clean one
# than the noisy clip is.
# With FILE (any video ffmpeg reads): OUTDIR/filtered.mkv (lossless FFV1, video only) and
# OUTDIR/compare.png (source | filtered | the difference amplified, the same way).
set -euo pipefail

script_name=demo
usage="usage: scripts/demo.sh [--check] [--size WxH] [--frames N] [--noise S] [--plugin MODULE] KELVO OUTDIR [FILE]"
# take_options, bad_usage, die and the checks
source "$(dirname "$0")/script_options.sh"

check=0 size=640x360 frames=50 noise=12 module=
take_options "--check!check --size=size --frames=frames --noise=noise --plugin=module" "$@"
[[ ${#positional[@]} -ge 2 && ${#positional[@]} -le 3 ]] || bad_usage "KELVO and OUTDIR are needed, and at most one FILE"
kelvo=${positional[0]} out=${positional[1]} file=${positional[2]:-}
need_size "$size"
need_count --frames "$frames"
[[ $noise =~ ^[0-9]+$ && $noise -le 100 ]] || bad_usage "--noise wants a strength 0..100 for ffmpeg's noise filter, not $noise"
need_program ffmpeg "./run setup installs it"
[[ -x $kelvo ]] || die "no kelvo at $kelvo"
module_args=()
[[ -n $module ]] && module_args=(--plugin "$module")

# psnr, pan_clip
source "$(dirname "$0")/test_clip.sh"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
mkdir -p "$out"

# The build kelvo runs: the module's name as it registers it, and whether kelvo chose it.
build=$("$kelvo" --info "${module_args[@]}" | sed -n 's/^name: //p')
[[ -n $module ]] && build_said="$build, as --plugin asks" || build_said="$build, the build kelvo chose for this processor"

# The labels are filter arguments: no commas or colons in them.
label_size=20
label() { echo "drawtext=fontfile=$font:text=$1:x=8:y=h-th-10:fontsize=$label_size:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"; }

# The strength number in kelvo's line about auto's choice.
strength_of() { sed -n 's/^strength \([0-9]*\) chosen.*/\1/p; s/.*: strength \([0-9]*\), the module.s default/\1/p' <<<"$1"; }

# Runs kelvo, timed; the strength line it says goes to $out/said.txt. Prints the frames per second
# for $1 frames (the whole process: reading, filtering and writing).
timed_kelvo() {
    local count=$1 start end
    shift
    start=$(date +%s.%N)
    "$kelvo" "${module_args[@]}" "$@" 2>"$out/said.txt" || { cat "$out/said.txt" >&2; return 1; }
    end=$(date +%s.%N)
    awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }'
}

# compare W H MID X Y A B C LABEL_A LABEL_B LABEL_C: compare.png from inputs 0, 1 (and 2, when
# LABEL_C is given) of the ffmpeg command that follows: the crop at (X, Y) of frame MID, half the
# frame in each direction and at most 480x270, twice as large, side by side, and below it
# |input 0 - input 1| of the luma, times 6.
compare_graph() {
    local w=$1 h=$2 mid=$3 x=$4 y=$5 la=$6 lb=$7 lc=${8:-}
    local cw=$((w / 2 < 480 ? w / 2 : 480)) ch=$((h / 2 < 270 ? h / 2 : 270))
    cw=$((cw > 0 ? cw : 1)) ch=$((ch > 0 ? ch : 1))
    # Small panels get smaller labels, so that a label stays inside its panel.
    label_size=$((cw / 8 < 20 ? (cw / 8 > 6 ? cw / 8 : 6) : 20))
    local cut="select=eq(n\\,$mid),crop=$cw:$ch:$x:$y,scale=$((2 * cw)):$((2 * ch)):flags=neighbor"
    local panels=2 graph
    graph="[0:v]$cut,split[a][da];[1:v]$cut,split[b][db];[a]$(label "$la")[la];[b]$(label "$lb")[lb];"
    if [[ -n $lc ]]; then
        panels=3
        graph+="[2:v]$cut,$(label "$lc")[lc];[la][lb][lc]hstack=inputs=3[top];"
    else
        graph+="[la][lb]hstack=inputs=2[top];"
    fi
    graph+="[da]extractplanes=y[ga];[db]extractplanes=y[gb];[ga][gb]blend=all_mode=difference,format=gray,lut=c0='min(255\\,6*val)',format=gray,"
    graph+="$(label "${la%% *} - ${lb%% *} (luma) x6"),format=yuv420p,"
    graph+="pad=$((panels * 2 * cw)):ih:(ow-iw)/2:0[bottom];[top]format=yuv420p[topf];[topf][bottom]vstack"
    echo "$graph"
}

if [[ -z $file ]]; then
    w=${size%x*} h=${size#*x}
    pan_clip "$size" "$frames" "$out/clean.y4m"
    ff -i "$out/clean.y4m" -vf "noise=alls=$noise:allf=t:all_seed=20240601" "$out/noisy.y4m"
    fps=$(timed_kelvo "$frames" --quiet "$out/noisy.y4m" /dev/null)
    timed_kelvo "$frames" "$out/noisy.y4m" "$out/filtered.y4m" >/dev/null
    said=$(sed -n 's/^kelvo: //p' "$out/said.txt")
    noisy_db=$(psnr "$out/noisy.y4m" "$out/clean.y4m")
    filtered_db=$(psnr "$out/filtered.y4m" "$out/clean.y4m")
    # Where the ladybird sits in the middle frame of the pan: detail beside soft background.
    x=$((w * 28 / 100 / 2 * 2)) y=$((h * 30 / 100 / 2 * 2))
    ff -i "$out/noisy.y4m" -i "$out/filtered.y4m" -i "$out/clean.y4m" -filter_complex \
        "$(compare_graph "$w" "$h" $((frames / 2)) "$x" "$y" "noisy $(printf '%.2f' "$noisy_db") dB" \
            "filtered $(printf '%.2f' "$filtered_db") dB at strength $(strength_of "$said")" "clean (the reference)")" \
        -frames:v 1 "$out/compare.png"
    rm -f "$out/clean.y4m" "$out/noisy.y4m" "$out/said.txt"
    echo "a slow pan across a photograph, $frames frames of $size, with noise=alls=$noise:allf=t"
    echo "kelvo: $said"
    echo "PSNR against the clean clip: noisy $noisy_db dB, filtered $filtered_db dB"
    echo "kelvo with $build_said: $fps fps (the whole process: reading, filtering, writing)"
    echo "wrote $out/compare.png and $out/filtered.y4m"
    if [[ $check -eq 1 && ! -s $out/compare.png ]]; then
        echo "demo: $out/compare.png was not written" >&2
        exit 1
    fi
    if [[ $check -eq 1 ]] && ! awk -v f="$filtered_db" -v n="$noisy_db" 'BEGIN { exit !(f > n) }'; then
        echo "demo: the filtered clip ($filtered_db dB) is not closer to the clean one than the noisy clip ($noisy_db dB)" >&2
        exit 1
    fi
else
    [[ -f $file ]] || { echo "demo: no such file: $file" >&2; exit 1; }
    # A local file, read as a file: its name cannot pick one of ffmpeg's protocols.
    source_path=$(realpath -- "$file")
    probe() { ffprobe -v error -select_streams v:0 "$@" -of csv=p=0 "file:$source_path"; }
    pix=$(probe -show_entries stream=pix_fmt)
    case $pix in
        yuv420p|yuvj420p|yuv422p|yuv444p|gray|yuv420p10le|yuv420p12le|yuv420p16le|yuv422p10le|yuv422p12le|yuv444p10le|yuv444p12le|yuv444p16le) ;;
        *) pix=yuv420p ;;
    esac
    count=$(probe -count_frames -show_entries stream=nb_read_frames)
    IFS=, read -r w h <<<"$(probe -show_entries stream=width,height)"
    start=$(date +%s.%N)
    ffmpeg -nostdin -hide_banner -loglevel error -i "file:$source_path" -map 0:v:0 -pix_fmt "$pix" -strict -1 -f yuv4mpegpipe - |
        "$kelvo" "${module_args[@]}" - - 2>"$out/said.txt" |
        ffmpeg -nostdin -hide_banner -loglevel error -y -f yuv4mpegpipe -i - -c:v ffv1 "$out/filtered.mkv" ||
        { cat "$out/said.txt" >&2; exit 1; }
    end=$(date +%s.%N)
    said=$(sed -n 's/^kelvo: //p' "$out/said.txt")
    rm -f "$out/said.txt"
    fps=$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')
    cw=$((w / 2 < 480 ? w / 2 : 480)) ch=$((h / 2 < 270 ? h / 2 : 270))
    ff -i "file:$source_path" -i "$out/filtered.mkv" -filter_complex \
        "[0:v]format=$pix[s];[1:v]format=$pix[f];$(compare_graph "$w" "$h" $((count / 2)) $(((w - cw) / 4 * 2)) $(((h - ch) / 4 * 2)) "source" "filtered at strength $(strength_of "$said")" | sed 's/\[0:v\]/[s]/; s/\[1:v\]/[f]/')" \
        -frames:v 1 "$out/compare.png"
    echo "kelvo: $said"
    echo "kelvo with $build_said: $count frames at $fps fps (decode, kelvo and FFV1 encode together)"
    echo "wrote $out/compare.png and $out/filtered.mkv"
fi
