#!/usr/bin/env bash
# The front page and the pages in docs/: every link to a file of the repository (pictures too)
# names one that is there, and every page in docs/ is linked from the front page.
#   tests/docs_links_test.sh SOURCE_DIR
set -euo pipefail
shopt -s nullglob
cd "$1"
failed=0
pages=(README.md docs/*.md)
for page in "${pages[@]}"; do
    dir=$(dirname "$page")
    # [text](target) and ![text](target), without a scheme; an anchor after # is not checked.
    while IFS= read -r target; do
        target=${target%%#*}
        [[ -z $target ]] && continue
        if [[ ! -e $dir/$target ]]; then
            echo "$page links to $target, which is not there"
            failed=1
        fi
    done < <(grep -oE '\]\([^)[:space:]]+\)' "$page" | sed 's/^](//; s/)$//' | grep -vE '^[a-z]+:')
done
for page in docs/*.md; do
    grep -qF "](${page})" README.md || { echo "README.md does not link to $page"; failed=1; }
done
[[ $failed -eq 0 ]] && echo "${#pages[@]} pages, every link there and every page in docs/ linked from README.md"
exit $failed
