# The noisy test clip and the PSNR figure, shared by tools/demo.sh and tools/side_by_side.sh
# (sourced, not run).

# noisy_clip SIZE FRAMES PIX_FMT CLEAN NOISY: ffmpeg's test source (still bars and moving parts) at
# SIZE (WxH), 25 frames per second, in the pixel format PIX_FMT (yuv420p, yuv444p16le, ...) as
# Y4M into CLEAN, and the same frames with noise that changes from frame to frame into NOISY. The
# noise has a fixed seed: the same clip every time.
noisy_clip() {
    local size=$1 frames=$2 pix=$3 clean=$4 noisy=$5
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25" \
        -frames:v "$frames" -pix_fmt "$pix" -strict -1 "$clean"
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$clean" \
        -vf "noise=alls=5:allf=t:all_seed=20240601" -strict -1 "$noisy"
}

# psnr CLIP REFERENCE: the PSNR in dB (ffmpeg's psnr filter, the average over y, u and v) of the
# Y4M clip CLIP ("-" for standard input) against the Y4M clip REFERENCE. Fails, with ffmpeg's last
# lines, if ffmpeg fails or prints no figure.
psnr() {
    local log db
    if ! log=$(ffmpeg -nostdin -hide_banner -f yuv4mpegpipe -i "$1" -f yuv4mpegpipe -i "$2" \
        -lavfi '[0:v][1:v]psnr' -f null - 2>&1); then
        printf '%s\n' "$log" | tail -n 5 >&2
        echo "psnr: ffmpeg failed on $1 against $2" >&2
        return 1
    fi
    db=$(printf '%s\n' "$log" | sed -n 's/.*PSNR y:.* average:\([0-9.]*\|inf\) .*/\1/p' | tail -n 1)
    if [[ -z $db ]]; then
        echo "psnr: ffmpeg printed no PSNR for $1 against $2" >&2
        return 1
    fi
    echo "$db"
}
