#!/usr/bin/env bash
# Runs the ffmpeg pipelines of kelvo's page (docs/kelvo.md) through kelvo, as written, for every
# pixel format the page lists as supported: every indented line of the page that pipes into kelvo
# is an example, with a small clip of that format (lossless FFV1, so it stays in its format)
# standing for in.mp4.
#   tests/readme_pipes_test.sh PAGE KELVO_DIR
set -euo pipefail
readme=$1
export PATH=$(cd "$2" && pwd):$PATH
work=$(mktemp -d /tmp/kelvo_readme_XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

mapfile -t examples < <(grep -E '^    ffmpeg .*\| *kelvo ' "$readme" | sed 's/^    //')
if [[ ${#examples[@]} -lt 2 ]]; then
    echo "readme test: found ${#examples[@]} example pipelines in $readme" >&2
    exit 1
fi

# The page's supported list, as ffmpeg names the formats (it has no 14-bit mono Y4M: mono16 stands in).
formats=(yuv420p yuv411p yuv422p yuv444p yuva444p gray
         yuv420p9le yuv420p10le yuv420p12le yuv420p14le yuv420p16le
         yuv422p9le yuv422p10le yuv422p12le yuv422p14le yuv422p16le
         yuv444p9le yuv444p10le yuv444p12le yuv444p14le yuv444p16le
         gray9le gray10le gray12le gray14le gray16le)
frames=6

for fmt in "${formats[@]}"; do
    dir=$work/$fmt
    mkdir -p "$dir"
    src=$dir/source.mkv
    ffmpeg -v error -f lavfi -i "testsrc2=s=48x32:r=25,noise=alls=12:allf=t" -frames:v $frames \
        -pix_fmt "$fmt" -c:v ffv1 "$src"
    want=$fmt
    [[ $fmt == gray14le ]] && want=gray16le
    for example in "${examples[@]}"; do
        rm -f "$dir"/out.*
        command=${example//in.mp4/$src}
        if ! (cd "$dir" && bash -o pipefail -c "$command") >"$dir/log" 2>&1; then
            echo "FAILED for $fmt: $example"
            sed 's/^/    /' "$dir/log"
            failed=1
            continue
        fi
        for out in "$dir"/out.*; do
            got=$(ffprobe -v error -count_frames -show_entries stream=pix_fmt,nb_read_frames -of csv=p=0 "$out")
            if [[ $got != "$want,$frames" ]]; then
                echo "WRONG for $fmt: $example: $(basename "$out") is $got, not $want,$frames"
                failed=1
            fi
        done
    done
done
[[ $failed -eq 0 ]] && echo "${#examples[@]} pipelines of $(basename "$readme") ran for ${#formats[@]} pixel formats"
exit $failed
