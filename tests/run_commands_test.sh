#!/usr/bin/env bash
# ./run explains itself: ./run help (and --help, -h) prints one line for each command and exits 0
# with nothing on standard error; a wrong command prints the same on standard error alone and
# exits 2. Every command the script's dispatch accepts (its case labels, and bench's) has its line,
# every line is a command it accepts, and docs/development.md's list names each of them.
#   tests/run_commands_test.sh SOURCE_DIR
set -euo pipefail
source=$1
fail() { echo "run commands test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kelvo_run_XXXXXX)
trap 'rm -rf "$work"' EXIT

for asked in help --help -h; do
    status=0
    "$source/run" "$asked" >"$work/out-$asked" 2>"$work/err" || status=$?
    [[ $status -eq 0 ]] || fail "./run $asked exits $status"
    [[ ! -s $work/err ]] || fail "./run $asked wrote to standard error: $(cat "$work/err")"
    cmp -s "$work/out-help" "$work/out-$asked" || fail "./run $asked does not print what ./run help prints"
done
for wrong in nonsense "" "--frobnicate"; do
    status=0
    "$source/run" $wrong >"$work/out" 2>"$work/err" || status=$?
    [[ $status -eq 2 ]] || fail "./run ${wrong:-(no command)} exits $status, not 2"
    [[ ! -s $work/out ]] || fail "./run ${wrong:-(no command)} wrote to standard output: $(cat "$work/out")"
    cmp -s "$work/out-help" "$work/err" || fail "./run ${wrong:-(no command)} does not print the help on standard error: $(cat "$work/err")"
done

# The commands, from the dispatch at the end of the script: the labels of its case (four spaces in)
# and of bench's (twelve), "*" aside.
labels() { # INDENT
    awk -v indent="$1" '/^case "\$\{1:-\}" in$/ { on = 1 } on' "$source/run" |
        grep -E "^ {$1}[^ #*][^)]*\)" | sed -E 's/^ +//; s/\).*//' | tr '|' '\n' | sed 's/ //g' | grep -v '^\*$'
}
mapfile -t commands < <(labels 4)
mapfile -t benches < <(labels 12)
[[ ${#commands[@]} -ge 8 && ${#benches[@]} -ge 4 ]] ||
    fail "read only these commands from ./run: ${commands[*]}; bench: ${benches[*]}"
help=$work/out-help
mapfile -t lines < <(grep -E '^  \./run ' "$help")
for command in "${commands[@]}"; do
    case $command in
        --help | -h) grep -qF -- "./run $command" "$help" || fail "./run help does not name ./run $command" ;;
        *) grep -qE "^  \./run $command( |$)" "$help" || fail "./run help has no line for ./run $command" ;;
    esac
done
for bench in "${benches[@]}"; do
    grep -E '^  \./run bench ' "$help" | grep -qE "[ [|]$bench[] |]" || fail "./run help has no line for ./run bench $bench"
done
for line in "${lines[@]}"; do
    read -r _ command sub _ <<<"$line"
    [[ " ${commands[*]} " == *" $command "* ]] || fail "./run help lists ./run $command, which ./run does not take"
    if [[ $command == bench && $sub != \[* ]]; then
        [[ " ${benches[*]} " == *" $sub "* ]] || fail "./run help lists ./run bench $sub, which ./run does not take"
    fi
done
[[ $(grep -vcE '^  \./run ' "$help") -eq 1 ]] || fail "./run help has lines that are not one command's: $(grep -vE '^  \./run ' "$help")"

# docs/development.md's command list, the indented lines of its Commands section.
awk '/^## Commands$/ { on = 1; next } /^## / { on = 0 } on' "$source/docs/development.md" | grep -E '^    \./run ' >"$work/listed" ||
    fail "docs/development.md has no list of ./run commands"
for line in "${lines[@]}"; do
    read -r _ command sub _ <<<"$line"
    name=$command
    [[ $command == bench && $sub != \[* ]] && name="bench $sub"
    grep -qE "^    \./run $name( |$)" "$work/listed" || fail "docs/development.md's list does not name ./run $name"
done
echo "./run help: ${#lines[@]} commands, one line each, every one ./run takes; docs/development.md lists them all"
