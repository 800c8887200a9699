#!/usr/bin/env bash
# The compiler's costs: compile time of a 64-piece plan (goal: a few ms), and
# the render of a 60 s, 10-cut edit against a plain transcode of the same
# source with the same encoder settings, in the same run.
# usage: bench/compile/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bench_run_binary compile "$build"

bench_tmpdir compile
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440 \
  -t 60 -c:v libx264 -c:a aac -shortest "$tmp/source.mp4"

mapfile -t edit < <("$bin" render-args "$tmp/source.mp4" "$tmp/edit.mp4")
start=$(date +%s%N)
ffmpeg -nostdin "${edit[@]}" 2>/dev/null
mid=$(date +%s%N)
ffmpeg -nostdin -y -hide_banner -loglevel warning -i "$tmp/source.mp4" -c:v libx264 -x264-params rc-lookahead=10 \
  -pix_fmt yuv420p -movflags +faststart -c:a aac -b:a 192k -ac 2 "$tmp/plain.mp4" 2>/dev/null
end=$(date +%s%N)
edit_ms=$(( (mid - start) / 1000000 ))
plain_ms=$(( (end - mid) / 1000000 ))
echo "render of the 10-cut edit (52 s out): ${edit_ms} ms"
echo "plain transcode (60 s):               ${plain_ms} ms"
awk -v e="$edit_ms" -v p="$plain_ms" 'BEGIN { printf "edit / transcode: %.2f\n", e / p }'
