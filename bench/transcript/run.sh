#!/usr/bin/env bash
# Reading and writing a 20,000-cue SRT in-process, next to ffmpeg reading and
# re-writing the same file (`ffmpeg -i x.srt -f srt -`) as the anchor.
set -euo pipefail
build=${BUILD:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/transcript/bench_transcript"
[ -x "$bin" ] || { echo "build bench_transcript first ($bin missing)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vux-bench-transcript-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/make_srt.py" 20000 > "$tmp/x.srt"

"$bin" --benchmark_filter='SRT20k|VTT20k|Realign1000'

echo "== anchor: ffmpeg -i x.srt -f srt - ($(wc -c < "$tmp/x.srt") bytes)"
if command -v hyperfine >/dev/null; then
  hyperfine -w 2 -N "ffmpeg -nostdin -loglevel error -i $tmp/x.srt -f srt -y $tmp/out.srt"
else
  for run in 1 2 3; do
    start=$(date +%s%N)
    ffmpeg -nostdin -loglevel error -i "$tmp/x.srt" -f srt - > /dev/null
    end=$(date +%s%N)
    echo "run $run: $(( (end - start) / 1000000 )) ms"
  done
fi
