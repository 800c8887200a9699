#!/usr/bin/env bash
# Edit-language parsing against its anchor: the time of one ffmpeg probe of a
# small file. Goal: ParseText >= 50 MB/s and a 256-op parse under 1 % of the
# probe.
# usage: bench/vuro/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$build/bench/vuro/bench_vuro"
[ -x "$bin" ] || cmake --build "$build" --target bench_vuro
"$bin" --benchmark_format=console

tmp=$(mktemp -d /tmp/vux-bench-vuro.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine -t 2 \
  -c:v libx264 -c:a aac -shortest "$tmp/small.mp4"
runs=20
start=$(date +%s%N)
for _ in $(seq $runs); do ffmpeg -hide_banner -i "$tmp/small.mp4" >/dev/null 2>&1 || true; done
end=$(date +%s%N)
probe_us=$(( (end - start) / runs / 1000 ))
parse_us=$("$bin" --benchmark_filter=BM_ParseText --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ParseText/ { t=$3; u=$5; gsub(/"/, "", u); if (u == "ns") t = t / 1000; if (u == "ms") t = t * 1000; printf "%.1f", t }')
echo "ffmpeg probe of a small file: ${probe_us} us per run"
echo "ParseText of a 256-op script:  ${parse_us} us"
awk -v p="$parse_us" -v f="$probe_us" 'BEGIN { printf "parse / probe: %.3f %%\n", 100 * p / f }'
