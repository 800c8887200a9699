#!/usr/bin/env bash
# Planning against its anchor: the time of one ffmpeg probe of a small file,
# which every file of a document costs before planning starts. Goal: Normalize
# of a 256-op, 64-segment document under 1 ms.
# usage: bench/planner/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$build/bench/planner/bench_planner"
[ -x "$bin" ] || cmake --build "$build" --target bench_planner
"$bin" --benchmark_format=console

tmp=$(mktemp -d /tmp/vux-bench-planner.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine -t 2 \
  -c:v libx264 -c:a aac -shortest "$tmp/small.mp4"
runs=20
start=$(date +%s%N)
for _ in $(seq $runs); do ffmpeg -hide_banner -i "$tmp/small.mp4" >/dev/null 2>&1 || true; done
end=$(date +%s%N)
probe_us=$(( (end - start) / runs / 1000 ))
plan_us=$("$bin" --benchmark_filter=BM_Normalize --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_Normalize/ { t=$3; u=$5; gsub(/"/, "", u); if (u == "ns") t = t / 1000; if (u == "ms") t = t * 1000; printf "%.1f", t }')
echo "ffmpeg probe of a small file:        ${probe_us} us per run"
echo "Normalize of a 256-op, 64-cut script: ${plan_us} us (goal < 1000 us)"
awk -v p="$plan_us" -v f="$probe_us" 'BEGIN { printf "plan / probe: %.2f %%\n", 100 * p / f }'
