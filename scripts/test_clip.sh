# The test clips, the PSNR figure, the helpers for parallel jobs, for timing commands and for the
# processors to pin them to, shared by scripts/demo.sh, scripts/side_by_side.sh, scripts/quality_bench.sh,
# scripts/pipeline_bench.sh and scripts/editor_bench.sh (sourced, not run).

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

# The photograph the quality benchmark and the demo pan across (Debian's mate-backgrounds).
pan_photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg

# pan_clip SIZE FRAMES CLEAN: a slow pan, 2 pixels a frame to the right, across the photograph
# (scaled to twice SIZE's width), as 8-bit 4:2:0 Y4M into CLEAN: footage-like content, fine detail
# beside soft out-of-focus areas, and every pixel moving.
pan_clip() {
    local size=$1 frames=$2 clean=$3 w=${1%x*} h=${1#*x}
    [[ -f $pan_photo ]] || { echo "pan_clip: $pan_photo is missing (./run setup installs mate-backgrounds)" >&2; return 1; }
    ffmpeg -nostdin -hide_banner -loglevel error -y -loop 1 -framerate 25 -i "$pan_photo" \
        -vf "scale=$((2 * w)):-2,crop=$w:$h:x='min(iw-$w\,iw*0.4+2*n)':y='(ih-$h)*0.45'" \
        -frames:v "$frames" -pix_fmt yuv420p "$clean"
}

# job RESULT COMMAND ...: COMMAND in the background, at most $max_jobs at once; what it prints goes
# into RESULT when it succeeds, what it says on standard error into RESULT.err.
job() {
    local result=$1
    shift
    while [[ $(jobs -rp | wc -l) -ge $max_jobs ]]; do
        wait -n || true
    done
    { "$@" >"$result.part" 2>"$result.err" && mv "$result.part" "$result"; } &
}

# result FILE: what a job printed; fails, with the job's last lines, if the job failed.
result() {
    [[ -f $1 ]] && { cat "$1"; return; }
    tail -n 5 "$1.err" >&2
    echo "a job failed: $(basename "$1")" >&2
    return 1
}

# best_of_sweep PREFIX: of the strengths in `sweep`, the one whose job "PREFIX K" printed the
# highest PSNR: sets best_k and best_db, and swept[K] to each strength's PSNR.
best_of_sweep() {
    local k db
    best_db=-1 best_k= swept=()
    for k in "${sweep[@]}"; do
        db=$(result "$1 $k")
        swept[$k]=$db
        if awk -v a="$db" -v b="$best_db" 'BEGIN { exit !(a > b) }'; then
            best_db=$db best_k=$k
        fi
    done
}

# The median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# timed FILE COMMAND ...: runs COMMAND with its output to /dev/null and appends its elapsed and its
# processor seconds to FILE; stops the script (the caller's die), with the command's last lines, if
# it fails. $work is the caller's scratch folder.
timed() {
    local file=$1 status=0 wall user sys TIMEFORMAT='%R %U %S'
    shift
    { time "$@" >/dev/null 2>"$work/stderr"; } 2>"$work/time" || status=$?
    if [[ $status -ne 0 ]]; then
        tail -n 5 "$work/stderr" >&2
        die "exit status $status from: $*"
    fi
    read -r wall user sys <"$work/time"
    echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$file"
}

# fps FILE: frames per second ($frames a run) at the median elapsed time in FILE; cpu_share FILE:
# the median of processor over elapsed time.
fps() { awk '{ print $1 }' "$1" | median | awk -v n="$frames" '{ printf "%.1f", n / $1 }'; }
cpu_share() { awk '{ print $2 / $1 }' "$1" | median | awk '{ printf "%.2f", $1 }'; }

# ratios FILE_A FILE_B: run by run, B's elapsed time over A's (A's fps over B's), one a line.
ratios() { paste -d ' ' "$1" "$2" | awk '{ printf "%.3f\n", $3 / $1 }'; }

# The processors of a taskset list (0-3,8,10-11), one a line, in increasing order.
expand_cpus() {
    local part
    for part in ${1//,/ }; do
        if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
            seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        elif [[ $part =~ ^[0-9]+$ ]]; then
            echo "$part"
        else
            return 1
        fi
    done | sort -n -u
}

# pin_cpus LIST: sets `cpus` to the processors of LIST (as taskset takes it; empty: the first eight
# this process may run on), each of which this process must be allowed; the caller's bad_usage
# and die report a list that is not one.
pin_cpus() {
    local list=$1 allowed c
    allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    [[ -z $list || $list =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] ||
        bad_usage "--cpus wants a list such as 0-7 or 0,2,4, not $list"
    mapfile -t cpus < <(expand_cpus "${list:-$allowed}")
    [[ ${#cpus[@]} -ge 1 ]] || die "no processors to pin to in '${list:-$allowed}'"
    for c in "${cpus[@]}"; do
        expand_cpus "$allowed" | grep -qx "$c" || die "processor $c is not one this process may run on ($allowed)"
    done
    if [[ -z $list && ${#cpus[@]} -gt 8 ]]; then
        cpus=("${cpus[@]:0:8}")
    fi
}

# first N: the first N processors of `cpus`, as taskset takes them.
first() { local IFS=,; echo "${cpus[*]:0:$1}"; }

# The shapes of footage --strength auto must hold on, as people feed it.
footage_shapes=(phone first_five every_twice twos fade lead_in cut still)
# Their camera-like noise: stronger in luma than in chroma, fresh on every frame.
footage_noise="noise=c0s=12:c1s=7:c2s=7:allf=t:all_seed=4242"

# footage_shape_clips SIZE FRAMES DIR: for each shape NAME, DIR/NAME.y4m (clean) and DIR/NAME-n.y4m
# (noisy), FRAMES frames of a slow pan across the photograph at SIZE (pan_clip). The noise comes
# where a camera puts it, before what an editor or a conversion adds:
#   phone        a variable-rate video (FFV1 in Matroska, frames 1/25 s apart give or take 0.45 of
#                that, the first at 0 and the second 5/25 s later) converted to Y4M by ffmpeg's
#                defaults, as kelvo's first pipeline does: its first frame four times, some repeats
#   first_five   the first frame five times
#   every_twice  every frame twice (what a conversion to twice the rate does)
#   twos         the picture held on twos, fresh grain on every frame
#   fade         a fade in from black over the first 30 frames
#   lead_in      12 black frames before the clip
#   cut          a cut in the middle, to ffmpeg's testsrc2
#   still        the first frame repeated: no two frames differ
footage_shape_clips() {
    local size=$1 frames=$2 dir=$3 v
    local ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
    pan_clip "$size" "$frames" "$dir/pan.y4m"
    "${ff[@]}" -i "$dir/pan.y4m" -vf "$footage_noise" "$dir/pan-n.y4m"
    _shape() {
        "${ff[@]}" -i "$dir/pan.y4m" -vf "$2" -frames:v "$frames" "$dir/$1.y4m"
        "${ff[@]}" -i "$dir/pan-n.y4m" -vf "$2" -frames:v "$frames" "$dir/$1-n.y4m"
    }
    _shape first_five "tpad=start=4:start_mode=clone"
    _shape every_twice "setpts=2*PTS,fps=25"
    _shape fade "fade=in:0:30"
    _shape lead_in "tpad=start=12:color=black"
    _shape still "select=eq(n\,0),loop=loop=$((frames - 1)):size=1"
    "${ff[@]}" -i "$dir/every_twice.y4m" -vf "$footage_noise" "$dir/twos-n.y4m"
    cp "$dir/every_twice.y4m" "$dir/twos.y4m"
    "${ff[@]}" -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v $((frames / 2)) -pix_fmt yuv420p "$dir/bars.y4m"
    "${ff[@]}" -i "$dir/bars.y4m" -vf "$footage_noise" "$dir/bars-n.y4m"
    for v in "" -n; do
        "${ff[@]}" -i "$dir/pan$v.y4m" -i "$dir/bars$v.y4m" \
            -filter_complex "[0:v]trim=end_frame=$((frames / 2))[a];[a][1:v]concat=n=2:v=1[v]" -map "[v]" "$dir/cut$v.y4m"
        "${ff[@]}" -i "$dir/pan$v.y4m" -vf "setpts='if(eq(N,0),0,(N+4+0.45*sin(N*1.7))/25/TB)'" -fps_mode vfr \
            -c:v ffv1 "$dir/phone$v.mkv"
        "${ff[@]}" -i "$dir/phone$v.mkv" -frames:v "$frames" -strict -1 -f yuv4mpegpipe "$dir/phone$v.y4m"
    done
    unset -f _shape
}
