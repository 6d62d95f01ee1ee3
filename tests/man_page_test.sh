#!/usr/bin/env bash
# kelvo's manual page against kelvo itself: it renders without a warning (groff -ww, standard error
# empty), it says kelvo's version, and its OPTIONS are exactly those kelvo --help lists, each with
# the same value placeholder, so that the two cannot drift apart. It has every section a user looks
# for, and an entry for every exit status kelvo --help names and for each that kelvo, tried, returns.
# --strength and --range give the limits and defaults the module registers, in both.
#   tests/man_page_test.sh MANPAGE KELVO
set -euo pipefail
page=$1 kelvo=$2
fail() { echo "man page test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kelvo_man_XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v groff >/dev/null || fail "groff is missing (./run setup installs it)"

# Wide lines, so that no option's heading is broken; no bold or underlining by overstrike.
groff -ww -man -Tutf8 -rLL=1000n -P-bou "$page" >"$work/page.txt" 2>"$work/warnings" ||
    fail "groff failed on $page: $(cat "$work/warnings")"
[[ ! -s $work/warnings ]] || fail "groff warns about $page:
$(cat "$work/warnings")"

version=$("$kelvo" --version) || fail "kelvo --version failed"
# The footer: "Kelvo 1.0.0   2026   KELVO(1)".
tail -1 "$work/page.txt" | grep -q "^Kelvo ${version#kelvo } " || fail "the page's footer does not say '$version': $(tail -1 "$work/page.txt")"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" OUTPUT EXAMPLES FILES; do
    grep -qx "$section" "$work/page.txt" || fail "no $section section"
done

# An option's heading: "-h, --help", "--range N", "--quiet", at the start of the line.
headings='^(-h, )?--[a-z][a-z-]*( [A-Z][A-Za-z:]*)?'
"$kelvo" --help >"$work/help.txt" || fail "kelvo --help failed"
sed -n 's/^  \(-\)/\1/p' "$work/help.txt" | grep -oE "$headings" | sort >"$work/help_options"
[[ $(wc -l <"$work/help_options") -ge 10 ]] || fail "found only these options in kelvo --help: $(cat "$work/help_options")"
awk '/^OPTIONS$/ { on = 1; next } /^[A-Z]/ && on { exit } on' "$work/page.txt" |
    sed -n 's/^       \(-\)/\1/p' | grep -oE "$headings" | sort >"$work/page_options"
# The placeholder is compared where --help has one; a flag's heading in the page may run on into
# its text ("--info Print ..."), so for flags only the name is compared.
while read -r line; do
    name=${line%% [A-Z]*}
    if [[ $line == "$name" ]]; then
        grep -qE "^${name}( |$)" "$work/page_options" || fail "kelvo --help lists '$line', the man page does not"
    else
        grep -qx -- "$line" "$work/page_options" || fail "kelvo --help lists '$line', the man page does not (as '$(grep -E "^${name}( |$)" "$work/page_options" || echo nothing)')"
    fi
done <"$work/help_options"
while read -r line; do
    name=$(grep -oE '^(-h, )?--[a-z-]+' <<<"$line")
    grep -qE "^${name}( |$)" "$work/help_options" || fail "the man page lists '$name', which kelvo --help does not"
done <"$work/page_options"

# The tracks' limits and defaults, in --help and in the page, are those the module registers
# ("track 0: 強度, default 6, limits 0..31"), in plain words: "0 to 31", "default, 6".
info=$("$kelvo" --info) || fail "kelvo --info failed: $info"
entry() { # OPTION FILE INDENT: the option's entry, its lines joined
    awk -v head="^$3$1( |$)" -v next_head="^$3-" '$0 ~ head { on = 1; print; next } on && $0 ~ next_head { exit } on' "$2" |
        tr -s ' \n' ' '
}
for track in 0:--strength 1:--range; do
    option=${track#*:}
    line=$(grep "^track ${track%%:*}: " <<<"$info") || fail "kelvo --info lists no track ${track%%:*}: $info"
    [[ $line =~ default\ ([0-9]+),\ limits\ ([0-9]+)\.\.([0-9]+)$ ]] || fail "unexpected track line: $line"
    default=${BASH_REMATCH[1]} low=${BASH_REMATCH[2]} high=${BASH_REMATCH[3]}
    for where in "kelvo --help:$work/help.txt:  " "the man page:$work/page.txt:       "; do
        IFS=: read -r what file indent <<<"$where"
        text=$(entry "$option" "$file" "$indent")
        [[ -n $text ]] || fail "$what has no entry for $option"
        grep -q "\b$low to $high\b" <<<"$text" || fail "$what does not give $option as $low to $high: $text"
        grep -qE "default[:,]? $default\b" <<<"$text" || fail "$what does not give $option's default, $default: $text"
        grep -qiE "track [0-9]|module's (default|limits)" <<<"$text" && fail "$what speaks of the module, not the numbers, for $option: $text"
    done
done

# Every exit status --help names has its entry; one after a signal (128 + N) is named in that entry.
awk '/^EXIT STATUS$/ { on = 1; next } /^[A-Z]/ && on { exit } on' "$work/page.txt" >"$work/statuses.txt"
has_entry() {
    if (($1 >= 128)); then
        grep -qE "^       128 \+ N$" "$work/statuses.txt" && grep -qE "(^| )$1 after " "$work/statuses.txt"
    else
        grep -qE "^       $1( |$)" "$work/statuses.txt"
    fi
}
named=$(grep -oE '[0-9]+ (success|bad command line|any other failure|after [A-Za-z+]+)' "$work/help.txt" | cut -d' ' -f1)
[[ $(wc -w <<<"$named") -ge 5 ]] || fail "kelvo --help names only these exit statuses: $named"
for status in $named; do
    has_entry "$status" || fail "exit status $status, which kelvo --help names, has no entry"
done

# What kelvo returns, tried: each status has its entry and --help names it. Signals at their
# default actions (a background job of a script would ignore SIGINT).
fifo=$work/input.fifo
mkfifo "$fifo"
returned() {
    local s=0
    "$@" </dev/null >/dev/null 2>"$work/said" || s=$?
    echo "$s"
}
interrupted() { # kelvo waiting to open the FIFO, ended by signal $1
    env --default-signal "$kelvo" --quiet "$fifo" "$work/out.y4m" 2>"$work/said" &
    local pid=$! s=0
    sleep 0.5
    kill -"$1" "$pid"
    wait "$pid" || s=$?
    echo "$s"
}
declare -A tried=(
    [0]=$(returned "$kelvo" --version)
    [1]=$(returned "$kelvo" "$work/none.y4m" "$work/out.y4m")
    [2]=$(returned "$kelvo" --no-such-option)
    [130]=$(interrupted INT)
    [143]=$(interrupted TERM)
)
for want in "${!tried[@]}"; do
    [[ ${tried[$want]} == "$want" ]] || fail "kelvo returned ${tried[$want]} where $want was expected"
    has_entry "$want" || fail "kelvo returns $want, which EXIT STATUS does not list"
    grep -qw "$want" <<<"$named" || fail "kelvo returns $want, which kelvo --help does not name"
done
echo "$(wc -l <"$work/help_options") options, as kelvo --help lists them; exit statuses $(tr '\n' ' ' <<<"$named")listed and tried; no warnings"
