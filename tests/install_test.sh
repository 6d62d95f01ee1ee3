#!/usr/bin/env bash
# cmake --install into a temporary prefix, then the installed kelvo, away from the build tree: it
# finds its modules in ../lib/kelvo by default and by a build's name, and filters a clip; `man
# kelvo` finds the installed manual page, which names the paths of this install.
#   tests/install_test.sh BUILD_DIR MODULE_SUFFIX BUILD_LIST
set -euo pipefail
build=$1 suffix=$2 list=$3
prefix=$(mktemp -d /tmp/kelvo_install_XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
mapfile -t modules < <(awk '!/^[ \t]*(#|$)/ { print "lib/kelvo/" $1 }' "$list")
[[ ${#modules[@]} -gt 0 ]] || fail "no builds in $list"
for f in bin/kelvo "${modules[@]/%/$suffix}" share/doc/kelvo/README.md share/doc/kelvo/docs/kelvo.md share/doc/kelvo/LICENSE share/man/man1/kelvo.1; do
    [[ -f $prefix/$f ]] || fail "no $f after the install; it holds: $(cd "$prefix" && find . -type f)"
done
kelvo=$prefix/bin/kelvo

info=$("$kelvo" --info) || fail "the installed kelvo --info failed"
grep -qx "module: $prefix/lib/kelvo/Kelvo_[A-Za-z0-9]*$suffix" <<<"$info" ||
    fail "the default build is not the installed one: $info"
by_name=$("$kelvo" --info --plugin Kelvo_SSE | head -1)
[[ $by_name == "module: $prefix/lib/kelvo/Kelvo_SSE$suffix" ]] || fail "--plugin Kelvo_SSE loads: $by_name"

# Identical frames come back byte for byte: the clip went through the installed module.
clip=$prefix/clip.y4m
{
    printf 'YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C444\n'
    for n in 1 2 3 4 5; do
        printf 'FRAME\n'
        head -c 96 /dev/zero | tr '\0' 'P'
    done
} >"$clip"
"$kelvo" --quiet --plugin Kelvo_SSE - - <"$clip" >"$prefix/out.y4m" || fail "the installed kelvo failed to filter"
cmp -s "$clip" "$prefix/out.y4m" || fail "the installed kelvo changed identical frames"
# man as a user runs it, with the prefix's manual pages on MANPATH.
if command -v man >/dev/null; then
    chmod 755 "$prefix" # man may read the page as its own user
    page=$(MANPATH=$prefix/share/man MANWIDTH=100 man -P cat kelvo 2>&1) || fail "man kelvo failed: $page"
    grep -q '^ *kelvo - run the Mirevale temporal noise filter' <<<"$page" || fail "man kelvo shows: $(head -5 <<<"$page")"
    grep -q 'lib/kelvo' <<<"$page" || fail "man kelvo does not say where the modules are looked for"
    # The paths it names (FILES, SEE ALSO) are this install's, written in when it was installed, and
    # each is there: the README first.
    grep -q 'PREFIX' <<<"$page" && fail "man kelvo names PREFIX, not the installed paths"
    mapfile -t named < <(grep -oE "$prefix(/[A-Za-z0-9._-]*[A-Za-z0-9_])+" <<<"$page" | sort -u)
    [[ " ${named[*]} " == *" $prefix/share/doc/kelvo/README.md "* ]] ||
        fail "man kelvo does not name $prefix/share/doc/kelvo/README.md; it names: ${named[*]}"
    for f in "${named[@]}"; do
        [[ -e $f ]] || fail "man kelvo names $f, which the install does not hold"
    done
    # And the pages it lists under SEE ALSO, beside the README in docs/.
    pages=$(awk '/^SEE ALSO$/ { on = 1; next } /^[A-Z]/ && on { exit } on' <<<"$page" | grep -oE '^ +[a-z-]+\.md$' | tr -d ' ')
    [[ -n $pages ]] || fail "man kelvo lists no page under SEE ALSO"
    for p in $pages; do
        [[ -f $prefix/share/doc/kelvo/docs/$p ]] || fail "man kelvo lists $p, which is not in $prefix/share/doc/kelvo/docs"
    done
else
    echo "install test: no man program here: the page's presence alone is checked" >&2
fi
echo "installed and ran from $prefix"
