#!/usr/bin/env bash
# kelvo.exe under Wine, interrupted: Ctrl+C (SIGINT to the process) while frames flow says in one
# line what became of OUTPUT, exits 3 and leaves neither the temporary beside OUTPUT nor the
# workers' module copies in %TEMP%; Ctrl+C while kelvo waits for input ends it within seconds, its
# temporary gone. Ended by force (TerminateProcess, Wine's SIGKILL, SIGTERM, which Wine does not
# pass on to the program), into a new OUTPUT and over an existing one, it leaves no temporary and
# the existing OUTPUT as it was; the next run removes the copies' folders of the runs that no
# longer run.
# Usage: windows_interrupt_test.sh WINE_RUN KELVO_EXE TERMINATE_EXE WORK_FOLDER
set -euo pipefail
wine_run=$1 kelvo=$2 terminate=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"
temp=$("$wine_run" winepath -u "$("$wine_run" cmd /c echo %TEMP% | tr -d '\r')" | tr -d '\r')
temp=${temp%/}
[[ -d $temp ]] || { echo "no temporary folder at $temp" >&2; exit 1; }
threads=3

fail() {
    echo "FAIL: $*" >&2
    [[ ! -s err.txt ]] || echo "kelvo.exe said: $(cat err.txt)" >&2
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
    "$wine_run" "$kelvo" --quiet --threads $threads - "$output" < stream 2> err.txt &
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
            # Folders of a dead run with the same PID may be counted too: a moment more for its
            # own copies and its note of OUTPUT.
            [[ $(wc -w <<<"$folders") -ge $((threads - 1)) ]] && sleep 0.3 && return 0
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
# on Windows), the line saying what became of OUTPUT, no temporary left beside it, an existing
# OUTPUT as it was.
ctrl_c() {
    local frames=$1 stall=$2 output=$3 what=$4 before=${5:-}
    [[ -z $before ]] || printf '%s' "$before" > "$output"
    start "$frames" "$stall" "$output"
    kill -INT "$kelvo_process"
    finish
    [[ $status == 3 ]] || fail "Ctrl+C $what: exit status $status, not 3"
    local says="kelvo: interrupted; $output not written"
    [[ -z $before ]] || says="kelvo: interrupted; $output left as it was"
    [[ $(tr -d '\r' < err.txt) == "$says" ]] || fail "Ctrl+C $what said '$(cat err.txt)', not '$says'"
    if [[ -n $before ]]; then
        [[ $(cat "$output") == "$before" ]] || fail "Ctrl+C $what changed $output"
        rm "$output"
    fi
    ls "$output"* >/dev/null 2>&1 && fail "Ctrl+C $what left $(ls "$output"*)"
    return 0
}

# While frames flow the run stops at its next frame and unloads its copies.
ctrl_c 3000 0 flowing.y4m "while frames flow"
[[ -z $(left_copies "$folders") ]] || fail "Ctrl+C while frames flow left module copies:$(left_copies "$folders")"
ctrl_c 3000 0 existing.y4m "over an existing OUTPUT" "the old content"
echo "Ctrl+C while frames flow: exit 3, one line, nothing left, an existing OUTPUT as it was"

# While kelvo waits for input it ends all the same; its copies wait for the next run.
ctrl_c 5 60 waiting.y4m "while waiting for input"
dead_folders=$folders
echo "Ctrl+C while waiting for input: exit 3, no temporary left"

# Ended by force: no handler runs, yet the system removes the temporary (its delete disposition)
# as the process goes; what was there stays. TerminateProcess gives the status it is told.
for how in TerminateProcess KILL TERM; do
    for output in "$how-new.y4m" "$how-old.y4m"; do
        [[ $output == *-new.y4m ]] || printf 'the old content' > "$output"
        start 3000 0 "$output"
        if [[ $how == TerminateProcess ]]; then
            # The exit code Windows programs see; Wine's own process exits 0 then.
            ended=$("$wine_run" "$terminate" "$pid" 7 | tr -d '\r') || fail "$terminate could not end kelvo.exe ($pid)"
            finish
            [[ $ended == "ended with 7" ]] || fail "TerminateProcess: $ended, not with 7"
            want=7
        else
            kill -"$how" "$kelvo_process"
            finish
            want=$((128 + $(kill -l "$how")))
            [[ $status == "$want" ]] || fail "SIG$how: exit status $status, not $want"
        fi
        left=$(ls "$output".kelvo-*.tmp 2>/dev/null || true)
        [[ -z $left ]] || fail "$how left $left"
        if [[ $output == *-new.y4m ]]; then
            [[ ! -e $output ]] || fail "$how: $output was written"
        else
            [[ $(cat "$output") == "the old content" ]] || fail "$how changed $output"
            rm "$output"
        fi
        # Usually still there; another kelvo.exe in this Wine prefix may have removed them already.
        dead_folders+=" $folders"
    done
    echo "$how: exit $want, no temporary left, an existing OUTPUT as it was"
done

# The next run with workers removes what the runs that no longer run left, and finishes.
python3 clip.py 10 0 > clip.y4m
"$wine_run" "$kelvo" --quiet --threads $threads clip.y4m next.y4m || fail "the next run failed"
[[ -s next.y4m ]] || fail "the next run wrote nothing"
[[ -z $(left_copies "$dead_folders") ]] || fail "the next run left the dead runs' copies:$(left_copies "$dead_folders")"
echo "the next run removed the copies of the runs ended by SIGINT while waiting, TerminateProcess, SIGKILL and SIGTERM"
cd / && rm -rf "$work"
