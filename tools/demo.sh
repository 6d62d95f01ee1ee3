#!/usr/bin/env bash
# The demo: a clip with temporal noise (or FILE) through kelvo and a module at its default tracks.
#
#   tools/demo.sh [--check] [--size WxH] [--frames N] KELVO MODULE OUTDIR [FILE]
#
# Without FILE: ffmpeg's test source (moving and still areas) with temporal noise added, filtered;
# writes OUTDIR/compare.png (noisy | filtered | clean, the same crop) and OUTDIR/filtered.y4m, and
# prints the PSNR of the noisy and the filtered clip against the clean one, and kelvo's speed.
# --check: exit 1 unless the picture is there and the filtered clip is closer to the clean one
# than the noisy clip is.
# With FILE (any video ffmpeg reads): OUTDIR/filtered.mkv (lossless FFV1, video only) and
# OUTDIR/compare.png (source | filtered).
set -euo pipefail

check=0
size=640x360
frames=50
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --check) check=1; shift ;;
        --size) size=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        *) echo "demo: unknown option $1" >&2; exit 2 ;;
    esac
done
if [[ $# -lt 3 || $# -gt 4 ]]; then
    echo "usage: tools/demo.sh [--check] [--size WxH] [--frames N] KELVO MODULE OUTDIR [FILE]" >&2
    exit 2
fi
kelvo=$1 module=$2 out=$3 file=${4:-}
[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "demo: --size wants WxH, not $size" >&2; exit 2; }
[[ $frames =~ ^[0-9]+$ && $frames -ge 1 ]] || { echo "demo: --frames wants a count, not $frames" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "demo: ffmpeg is missing (./run setup installs it)" >&2; exit 1; }

# noisy_clip and psnr
source "$(dirname "$0")/test_clip.sh"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
mkdir -p "$out"

# A label over the top of a picture.
label() { echo "drawtext=fontfile=$font:text=$1:x=8:y=h-th-12:fontsize=20:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"; }

# Runs kelvo, timed; prints the frames per second for $1 frames.
timed_kelvo() {
    local count=$1; shift
    local start end
    start=$(date +%s.%N)
    "$kelvo" --quiet --plugin "$module" "$@"
    end=$(date +%s.%N)
    awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }'
}

if [[ -z $file ]]; then
    w=${size%x*} h=${size#*x}
    noisy_clip "$size" "$frames" yuv420p "$out/clean.y4m" "$out/noisy.y4m"
    fps=$(timed_kelvo "$frames" "$out/noisy.y4m" "$out/filtered.y4m")
    noisy_db=$(psnr "$out/noisy.y4m" "$out/clean.y4m")
    filtered_db=$(psnr "$out/filtered.y4m" "$out/clean.y4m")
    # The same crop of the middle frame from all three, twice as large: a quarter at the left, where
    # the test source has both still bars and moving parts.
    mid=$((frames / 2))
    crop="select=eq(n\\,$mid),crop=$((w / 2)):$((h / 2)):0:$((h / 4)),scale=$((w / 2 * 2)):$((h / 2 * 2)):flags=neighbor"
    ff -i "$out/noisy.y4m" -i "$out/filtered.y4m" -i "$out/clean.y4m" -filter_complex \
        "[0:v]$crop,$(label noisy)[a];[1:v]$crop,$(label filtered)[b];[2:v]$crop,$(label clean)[c];[a][b][c]hstack=inputs=3" \
        -frames:v 1 "$out/compare.png"
    rm -f "$out/clean.y4m" "$out/noisy.y4m"
    echo "PSNR against the clean clip: noisy $noisy_db dB, filtered $filtered_db dB"
    echo "kelvo: $frames frames of $size at $fps fps"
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
    pix=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 "file:$source_path")
    case $pix in
        yuv420p|yuvj420p|yuv422p|yuv444p|gray|yuv420p10le|yuv420p12le|yuv420p16le|yuv422p10le|yuv422p12le|yuv444p10le|yuv444p12le|yuv444p16le) ;;
        *) pix=yuv420p ;;
    esac
    count=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "file:$source_path")
    start=$(date +%s.%N)
    ffmpeg -nostdin -hide_banner -loglevel error -i "file:$source_path" -map 0:v:0 -pix_fmt "$pix" -strict -1 -f yuv4mpegpipe - |
        "$kelvo" --quiet --plugin "$module" - - |
        ffmpeg -nostdin -hide_banner -loglevel error -y -f yuv4mpegpipe -i - -c:v ffv1 "$out/filtered.mkv"
    end=$(date +%s.%N)
    fps=$(awk -v n="$count" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", n / (b - a) }')
    mid=$((count / 2))
    pick="select=eq(n\\,$mid),format=$pix"
    ff -i "file:$source_path" -i "$out/filtered.mkv" -filter_complex \
        "[0:v]$pick,$(label source)[a];[1:v]$pick,$(label filtered)[b];[a][b]hstack=inputs=2" \
        -frames:v 1 "$out/compare.png"
    echo "filtered $count frames at $fps fps (decode, kelvo and FFV1 encode together)"
    echo "wrote $out/compare.png and $out/filtered.mkv"
fi
