# The command line of the demo and the benchmark scripts: one option loop and the checks they share
# (sourced, not run). The script sets `script_name` (its name, which starts every message) and `usage`
# before it sources this file.

# bad_usage MESSAGE: the message and the usage line on standard error, exit 2.
bad_usage() { echo "$script_name: $*" >&2; echo "$usage" >&2; exit 2; }
# die MESSAGE: the message on standard error, exit 1.
die() { echo "$script_name: $*" >&2; exit 1; }

# take_options SPEC ARGUMENT...: the options among ARGUMENTs, which may stand anywhere ("--" ends
# them). SPEC names each option with the variable it sets: "--size=size" takes a value into $size,
# "--check!check" is a flag that sets $check to 1. --help prints $usage and exits 0; an option not
# in SPEC, or one without its value, is a usage error. The other arguments, in order, are left in
# the array `positional`.
take_options() {
    local spec=" $1 " name entry
    shift
    positional=()
    while [[ $# -gt 0 ]]; do
        name=$1
        case $name in
            --help) echo "$usage"; exit 0 ;;
            --) shift; positional+=("$@"); return ;;
            -?*) ;;
            *) positional+=("$1"); shift; continue ;;
        esac
        if [[ $spec == *" $name!"* ]]; then
            entry=${spec#*" $name!"}
            printf -v "${entry%% *}" 1
            shift
        elif [[ $spec == *" $name="* ]]; then
            [[ $# -ge 2 ]] || bad_usage "$name wants a value"
            entry=${spec#*" $name="}
            printf -v "${entry%% *}" '%s' "$2"
            shift 2
        else
            bad_usage "unknown option $name"
        fi
    done
}

# need_size VALUE: VALUE is WxH (BASH_REMATCH then holds W and H).
need_size() { [[ $1 =~ ^([0-9]+)x([0-9]+)$ ]] || bad_usage "--size wants WxH, not $1"; }

# need_count OPTION VALUE [LEAST [WHY]]: VALUE is a whole number of at least LEAST (default 1);
# WHY says what needs that many.
need_count() {
    local least=${3:-1}
    [[ $2 =~ ^[0-9]+$ && $2 -ge 1 ]] || bad_usage "$1 wants a count, not $2"
    [[ $2 -ge $least ]] || bad_usage "$1 wants at least $least${4:+ ($4)}, not $2"
}

# need_program NAME WHERE: NAME is on the PATH; WHERE says what installs it.
need_program() { command -v "$1" >/dev/null || die "$1 is missing ($2)"; }
