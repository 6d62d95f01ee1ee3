#!/usr/bin/env bash
# The demo on a phone's video (variable rate, the video starting after the audio): with --check it
# fails unless the filtered file holds every frame of the source once and the picture's two sides
# are one frame.
#   tests/demo_file_test.sh KELVO OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# phone_clip
source "$here/real_sources.sh"
out=$2
rm -rf "$out"
mkdir -p "$out"
phone_clip "$out/phone.mp4"
"$here/../scripts/demo.sh" --check "$1" "$out/demo" "$out/phone.mp4"
