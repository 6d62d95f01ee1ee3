#!/usr/bin/env bash
# kelvo.exe under Wine, interrupted: Ctrl+C (SIGINT to the process) while frames flow leaves neither
# the temporary beside OUTPUT nor the workers' module copies in %TEMP%; Ctrl+C while kelvo waits for
# input ends it within seconds, its temporary gone; after SIGKILL or SIGTERM (which Wine does not
# pass on to the program) the next run removes the copies' folders of the runs that no longer run.
# Usage: windows_interrupt_test.sh WINE_RUN KELVO_EXE WORK_FOLDER
set -euo pipefail
wine_run=$1 kelvo=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
temp=$("$wine_run" winepath -u "$("$wine_run" cmd /c echo %TEMP% | tr -d '\r')" | tr -d '\r')
temp=${temp%/}
[[ -d $temp ]] || { echo "no temporary folder at $temp" >&2; exit 1; }
threads=3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A 160x120 stream at 50 frames a second, then `stall` seconds without a byte.
cat > clip.py <<'EOF'
import sys, time
frames, stall = int(sys.argv[1]), float(sys.argv[2])
w, h = 160, 120
out = sys.stdout.buffer
out.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h))
try:
    for i in range(frames):
        out.write(b"FRAME\n" + bytes((x * 7 + i * 3) % 251 for x in range(w * h * 3 // 2)))
        out.flush()
        time.sleep(0.02)
    time.sleep(stall)
except BrokenPipeError:
    pass
EOF

# Starts kelvo.exe reading the stream, waits until its temporary and its module copies are there,
# and sets kelvo (the process), pid (its Windows PID) and folders (its copies' folders).
start() {
    local frames=$1 stall=$2 output=$3
    rm -f stream
    mkfifo stream
    python3 clip.py "$frames" "$stall" > stream &
    clip_process=$!
    "$wine_run" "$kelvo" --quiet --threads $threads - "$output" < stream &
    kelvo_process=$!
    pid=
    for _ in $(seq 200); do
        local t
        t=$(ls "$output".kelvo-*.tmp 2>/dev/null | head -1 || true)
        if [[ -n $t ]]; then
            pid=${t#"$output".kelvo-}
            pid=${pid%.tmp}
            pid=${pid%%-*}
            folders=$(cd "$temp" && ls -d "kelvo-$pid-"* 2>/dev/null || true)
            [[ $(wc -w <<<"$folders") -ge $((threads - 1)) ]] && return 0
        fi
        sleep 0.1
    done
    fail "kelvo.exe made no temporary or module copies for $output"
}

# Sets status, the exit status of kelvo.exe, which must end within 20 seconds.
finish() {
    for _ in $(seq 200); do
        kill -0 "$kelvo_process" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$kelvo_process" 2>/dev/null && fail "kelvo.exe did not end"
    status=0
    wait "$kelvo_process" || status=$?
    kill "$clip_process" 2>/dev/null || true
    wait "$clip_process" 2>/dev/null || true
}

left_copies() {
    local f left=
    for f in $1; do
        [[ -e $temp/$f ]] && left+=" $f"
    done
    echo "$left"
}

# Ctrl+C to a run over `frames` frames then `stall` seconds of nothing: exit status 3 (SIGINT's
# on Windows), no temporary left beside OUTPUT.
ctrl_c() {
    local frames=$1 stall=$2 output=$3 what=$4
    start "$frames" "$stall" "$output"
    kill -INT "$kelvo_process"
    finish
    [[ $status == 3 ]] || fail "Ctrl+C $what: exit status $status, not 3"
    ls "$output"* >/dev/null 2>&1 && fail "Ctrl+C $what left $(ls "$output"*)"
    return 0
}

# While frames flow the run stops at its next frame and unloads its copies.
ctrl_c 3000 0 flowing.y4m "while frames flow"
[[ -z $(left_copies "$folders") ]] || fail "Ctrl+C while frames flow left module copies:$(left_copies "$folders")"
echo "Ctrl+C while frames flow: exit 3, nothing left"

# While kelvo waits for input it ends all the same; its copies wait for the next run.
ctrl_c 5 60 waiting.y4m "while waiting for input"
dead_folders=$folders
echo "Ctrl+C while waiting for input: exit 3, no temporary left"

# SIGKILL and SIGTERM: nothing can be done in the run itself (the temporary stays too).
for sig in KILL TERM; do
    start 3000 0 "$sig.y4m"
    kill -"$sig" "$kelvo_process"
    finish
    [[ $status != 0 ]] || fail "SIG$sig: exit status 0"
    # Usually still there; another kelvo.exe in this Wine prefix may have removed them already.
    dead_folders+=" $folders"
    rm -f "$sig".y4m*
done

# The next run with workers removes what the runs that no longer run left, and finishes.
python3 clip.py 10 0 > clip.y4m
"$wine_run" "$kelvo" --quiet --threads $threads clip.y4m next.y4m || fail "the next run failed"
[[ -s next.y4m ]] || fail "the next run wrote nothing"
[[ -z $(left_copies "$dead_folders") ]] || fail "the next run left the dead runs' copies:$(left_copies "$dead_folders")"
echo "the next run removed the copies of the runs ended by SIGINT while waiting, SIGKILL and SIGTERM"
cd / && rm -rf "$work"
