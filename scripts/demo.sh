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
# clean, labelled with each clip's PSNR against the clean one, and below each its difference,
# luma, amplified: noisy - clean (the noise), filtered - clean (the noise left), noisy - filtered
# (what was taken out)) and OUTDIR/filtered.y4m, and prints both PSNRs, the strength auto chose
# and kelvo's speed.
# --check: exit 1 unless the picture is there and the filtered clip is closer to the clean one
# than the noisy clip is.
# With FILE (any video ffmpeg reads): every frame of its video once, as decoded (a variable-rate
# source is not made constant-rate), into OUTDIR/filtered.mkv (lossless FFV1, video only, at the
# source's average rate) and OUTDIR/compare.png (source | filtered | source - filtered, the same
# way, of the middle frame filtered). --check: exit 1 unless the picture is there, the filtered
# file holds as many frames as the source decodes to, and its middle frame is closer to the
# source's middle frame than to the source's frames beside it (on a source that moves).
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
# label TEXT SIZE: TEXT at the foot of a panel, SIZE pixels high.
label() {
    echo "drawtext=fontfile=$font:text=$1:x=8:y=h-th-10:fontsize=$2:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"
}

# The strength number in kelvo's line about auto's choice: the first "strength N" in it, chosen or
# the module's default.
strength_of() { grep -o -m 1 'strength [0-9][0-9]*' <<<"$1" | head -n 1 | sed 's/strength //'; }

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

# compare_graph W H MID X Y FORMAT ROW [/ ROW ...]: the filter graph of compare.png, from the
# inputs of the ffmpeg command it goes to, each converted to the pixel format FORMAT: rows of
# panels, each the same crop of frame MID (counted as decoded) at (X, Y), half the frame in each
# direction and at most 480x270, twice as large with nearest-neighbour. A ROW is panels, each one
# argument: "p I LABEL" shows input I; "d A B LABEL" shows |A - B| of the luma, times 6.
compare_graph() {
    local w=$1 h=$2 mid=$3 x=$4 y=$5 format=$6
    shift 6
    local cw=$((w / 2 < 480 ? w / 2 : 480)) ch=$((h / 2 < 270 ? h / 2 : 270))
    cw=$((cw > 0 ? cw : 1)) ch=$((ch > 0 ? ch : 1))
    local cut="select=eq(n\\,$mid),setpts=0,crop=$cw:$ch:$x:$y,scale=$((2 * cw)):$((2 * ch)):flags=neighbor"
    local -A uses=()
    local panel kind a b rest i
    # parse PANEL: its kind, its inputs (b only for a difference) and its label, into those.
    parse() {
        read -r kind a rest <<<"$1"
        b=
        [[ $kind == d ]] && read -r b rest <<<"$rest"
        return 0
    }
    local longest=1
    for panel in "$@"; do
        [[ $panel == / ]] && continue
        parse "$panel"
        uses[$a]=$((${uses[$a]:-0} + 1))
        [[ -n $b ]] && uses[$b]=$((${uses[$b]:-0} + 1))
        longest=$((${#rest} > longest ? ${#rest} : longest))
    done
    # One size for every label, at most 20 pixels, small enough that the longest stays inside its
    # panel (a character of DejaVu Sans is about 0.6 of the size wide).
    local fit=$(((2 * cw - 16) * 10 / (6 * longest)))
    local size=$((fit < 20 ? (fit > 6 ? fit : 6) : 20))
    # Each input once through the cut, then split to every panel that shows it.
    local graph="" taken
    for i in "${!uses[@]}"; do
        graph+="[$i:v]format=$format,$cut,split=${uses[$i]}"
        for ((taken = 0; taken < uses[$i]; ++taken)); do graph+="[in${i}_$taken]"; done
        graph+=";"
    done
    local -A next=()
    local n=0 row=() rows=()
    # take I: the next of input I's split outputs, into $pad.
    local pad
    take() { local k=${next[$1]:-0}; next[$1]=$((k + 1)); pad="[in${1}_$k]"; }
    end_row() {
        if [[ ${#row[@]} -gt 1 ]]; then
            graph+="$(printf '%s' "${row[@]}")hstack=inputs=${#row[@]}[row${#rows[@]}];"
        else
            graph+="${row[0]}null[row${#rows[@]}];"
        fi
        rows+=("[row${#rows[@]}]")
        row=()
    }
    for panel in "$@"; do
        if [[ $panel == / ]]; then
            end_row
            continue
        fi
        parse "$panel"
        if [[ $kind == p ]]; then
            take "$a"
            graph+="${pad}format=yuv444p,$(label "$rest" "$size")[p$n];"
        else
            take "$a"
            graph+="${pad}extractplanes=y[ga$n];"
            take "$b"
            graph+="${pad}extractplanes=y[gb$n];"
            graph+="[ga$n][gb$n]blend=all_mode=difference,format=gray,lut=c0='min(255\\,6*val)',"
            graph+="format=yuv444p,$(label "$rest" "$size")[p$n];"
        fi
        row+=("[p$n]")
        n=$((n + 1))
    done
    end_row
    if [[ ${#rows[@]} -gt 1 ]]; then
        graph+="$(printf '%s' "${rows[@]}")vstack=inputs=${#rows[@]}"
    else
        graph+="${rows[0]}null"
    fi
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
    # Above, the clips; below each, its difference: the noise the clip has, the noise left in the
    # filtered one, and what the filter took out.
    ff -i "$out/noisy.y4m" -i "$out/filtered.y4m" -i "$out/clean.y4m" -filter_complex \
        "$(compare_graph "$w" "$h" $((frames / 2)) "$x" "$y" yuv420p \
            "p 0 noisy $(printf '%.2f' "$noisy_db") dB" \
            "p 1 filtered $(printf '%.2f' "$filtered_db") dB at strength $(strength_of "$said")" \
            "p 2 clean (the reference)" / \
            "d 0 2 noisy - clean (the noise) luma x6" "d 1 2 filtered - clean (noise left) luma x6" \
            "d 0 1 noisy - filtered (taken out) luma x6")" \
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
    [[ -f $file ]] || die "no such file: $file"
    # A local file, read as a file: its name cannot pick one of ffmpeg's protocols.
    source_path=$(realpath -- "$file")
    probe() { ffprobe -v error -select_streams v:0 "$@" -of csv=p=0 "file:$source_path"; }
    pix=$(probe -show_entries stream=pix_fmt)
    case $pix in
        yuv420p|yuvj420p|yuv422p|yuv444p|gray|yuv420p10le|yuv420p12le|yuv420p16le|yuv422p10le|yuv422p12le|yuv444p10le|yuv444p12le|yuv444p16le) ;;
        rgb*|bgr*|gbr*) pix=yuv444p ;; # every pixel's colour kept, none shared
        *) pix=yuv420p ;;
    esac
    IFS=, read -r w h <<<"$(probe -show_entries stream=width,height)"
    [[ $w =~ ^[0-9]+$ && $h =~ ^[0-9]+$ ]] || die "$file holds no video that ffmpeg reads"
    # Y4M has one rate for all frames: the source's average (its frames over its span), so that
    # filtered.mkv plays as long as the source does. Only the header: no frame is repeated or
    # dropped to meet it.
    packets=$(probe -count_packets -show_entries stream=nb_read_packets)
    span=$(probe -show_entries stream=duration)
    [[ $span =~ ^[0-9.]+$ ]] || span=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "file:$source_path")
    rate_args=()
    if [[ $packets =~ ^[0-9]+$ && $span =~ ^[0-9.]+$ ]] && awk -v s="$span" 'BEGIN { exit !(s > 0) }'; then
        rate_args=(-r "$(awk -v n="$packets" -v s="$span" 'BEGIN { printf "%.4f", n / s }')")
    fi
    start=$(date +%s.%N)
    # Every frame once, as decoded (-fps_mode passthrough): made constant-rate, the video of a phone
    # or a screen recording repeats and drops frames, and a frame number would not name one frame
    # on both sides of the picture.
    ffmpeg -nostdin -nostats -loglevel error -i "file:$source_path" -map 0:v:0 -fps_mode passthrough \
        "${rate_args[@]}" -pix_fmt "$pix" -strict -1 -f yuv4mpegpipe - |
        "$kelvo" "${module_args[@]}" - - 2>"$out/said.txt" |
        ffmpeg -nostdin -nostats -loglevel error -y -f yuv4mpegpipe -i - -c:v ffv1 "$out/filtered.mkv" ||
        { cat "$out/said.txt" >&2; exit 1; }
    end=$(date +%s.%N)
    said=$(sed -n 's/^kelvo: //p' "$out/said.txt")
    rm -f "$out/said.txt"
    # The frames filtered, as the filtered file holds them (FFV1: a packet a frame).
    count=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
        "$out/filtered.mkv")
    [[ $count =~ ^[0-9]+$ && $count -ge 1 ]] || die "the filtered file $out/filtered.mkv holds no frames"
    mid=$((count / 2))
    fps=$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')
    cw=$((w / 2 < 480 ? w / 2 : 480)) ch=$((h / 2 < 270 ? h / 2 : 270))
    ff -i "file:$source_path" -i "$out/filtered.mkv" -filter_complex \
        "$(compare_graph "$w" "$h" "$mid" $(((w - cw) / 4 * 2)) $(((h - ch) / 4 * 2)) "$pix" \
            "p 0 source" "p 1 filtered at strength $(strength_of "$said")" "d 0 1 source - filtered (taken out) luma x6")" \
        -frames:v 1 "$out/compare.png"
    echo "kelvo: $said"
    echo "kelvo with $build_said: $count frames at $fps fps (decode, kelvo and FFV1 encode together)"
    rate_said=
    [[ ${#rate_args[@]} -eq 2 ]] && rate_said=", at the average rate of the source, ${rate_args[1]} fps"
    echo "wrote $out/compare.png (frame $mid) and $out/filtered.mkv (every frame once, video only$rate_said)"
    if [[ $check -eq 1 ]]; then
        [[ -s $out/compare.png ]] || die "$out/compare.png was not written"
        decoded=$(probe -count_frames -show_entries stream=nb_read_frames)
        [[ $count -eq $decoded ]] || die "the filtered file holds $count frames, the source decodes to $decoded"
        # The filtered frame MID is the source's frame MID: closer to it than to the frames beside it.
        frame_psnr() {
            ffmpeg -nostdin -hide_banner -i "file:$source_path" -i "$out/filtered.mkv" -lavfi \
                "[0:v]format=$pix,select=eq(n\\,$1),setpts=0[a];[1:v]select=eq(n\\,$mid),setpts=0[b];[a][b]psnr" \
                -f null - 2>&1 | sed -n 's/.*PSNR y:.* average:\([0-9.]*\|inf\) .*/\1/p' | sed 's/inf/1000/' | tail -n 1
        }
        same=$(frame_psnr "$mid")
        [[ -n $same ]] || die "no PSNR of the filtered frame $mid against the source's"
        for beside in $((mid - 1)) $((mid + 1)); do
            ((beside >= 0 && beside < count)) || continue
            other=$(frame_psnr "$beside")
            awk -v a="$same" -v b="${other:-0}" 'BEGIN { exit !(a > b) }' ||
                die "the filtered frame $mid is closer to the source's frame $beside ($other dB) than to its frame $mid ($same dB)"
        done
    fi
fi
