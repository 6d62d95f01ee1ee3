#!/usr/bin/env bash
# kelvo.exe under Wine, its standard streams: each closed in turn against INPUT and OUTPUT as "-"
# and as a file (exit status, the line said, what OUTPUT got), a pipe its reader closed (the
# system's reason), and standard output a terminal (the pseudo-terminal `script` makes): refused,
# while a pipe gets the clip.
# Usage: windows_streams_test.sh WINE_RUN KELVO_EXE WORK_FOLDER
set -euo pipefail
wine_run=$1 kelvo=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
python3 - <<'PY'
w, h = 64, 48
with open("in.y4m", "wb") as out:
    out.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (w, h))
    for i in range(12):
        out.write(b"FRAME\n" + bytes((x * 7 + i * 3) % 251 for x in range(w * h * 3 // 2)))
PY
"$wine_run" "$kelvo" --quiet in.y4m want.y4m || fail "the reference run failed"

# INPUT OUTPUT REDIRECTIONS STATUS SAYS GETS: SAYS is the line said ("" for nothing checked), GETS
# the file that gets the clip ("" for none). Wine opens a folder where a closed descriptor was,
# which kelvo.exe takes for the closed stream it is.
cases=(
    "in.y4m|-|>&-|1|kelvo: cannot write standard output: Bad file descriptor|"
    "-|out.y4m|<&-|1|kelvo: cannot read standard input: Bad file descriptor|"
    "-|-|<&- >&-|1|kelvo: cannot read standard input: Bad file descriptor|"
    "in.y4m|out.y4m|<&- >&-|0||out.y4m"
    "in.y4m|out.y4m|2>&-|0||out.y4m"
    "-|out.y4m|< in.y4m >&-|0||out.y4m"
    "in.y4m|-|> std.y4m 2>&-|0||std.y4m"
    "-|-|< in.y4m > std.y4m|0||std.y4m"
)
for c in "${cases[@]}"; do
    IFS='|' read -r input output redirections status says gets <<<"$c"
    s=0
    eval "\"\$wine_run\" \"\$kelvo\" --quiet \"\$input\" \"\$output\" $redirections" 2>err.txt || s=$?
    what="$input $output $redirections"
    [[ $s == "$status" ]] || fail "$what: exit status $s, not $status ($(cat err.txt))"
    said=$(tr -d '\r' <err.txt)
    if [[ -n $says ]]; then
        [[ $said == "$says" ]] || fail "$what said '$said', not '$says'"
    fi
    for f in out.y4m std.y4m; do
        if [[ $f == "$gets" ]]; then
            cmp -s "$f" want.y4m || fail "$what: $f is not the clip"
        elif [[ -s $f ]]; then
            fail "$what wrote $f"
        fi
        rm -f "$f"
    done
    ls ./*.kelvo-*.tmp >/dev/null 2>&1 && fail "$what left $(ls ./*.kelvo-*.tmp)"
    echo "$what: exit $s${said:+, $said}"
done

# A pipe closed by its reader: the system's reason, as on Linux with SIGPIPE ignored.
s=0
"$wine_run" "$kelvo" --quiet in.y4m - 2>err.txt | head -c 10 >/dev/null || s=${PIPESTATUS[0]}
said=$(tr -d '\r' <err.txt)
[[ $said == "kelvo: cannot write standard output at frame "*": Broken pipe" ]] ||
    fail "a closed pipe: exit status $s, said '$said'"
echo "a closed pipe: exit $s, $said"

# A terminal as standard output: refused in one line; through a pipe the clip is written.
s=0
script -qec "\"$wine_run\" \"$kelvo\" --quiet in.y4m - 2>err.txt" /dev/null >terminal.txt || s=$?
[[ $s == 1 ]] || fail "a terminal as standard output: exit status $s, not 1"
said=$(tr -d '\r' <err.txt)
[[ $said == "kelvo: standard output is a terminal: video is not written to one (redirect it: > FILE, or | PROGRAM)" ]] ||
    fail "a terminal as standard output: said '$said'"
(($(wc -c <terminal.txt) < 1000)) || fail "the terminal got $(wc -c <terminal.txt) bytes"
script -qec "\"$wine_run\" \"$kelvo\" --quiet in.y4m - 2>err.txt | cat >std.y4m" /dev/null >/dev/null ||
    fail "through a pipe from a terminal: $(cat err.txt)"
cmp -s std.y4m want.y4m || fail "through a pipe from a terminal: not the clip"
echo "a terminal as standard output: exit 1, $said; a pipe: the clip"
cd / && rm -rf "$work"
