#!/usr/bin/env bash
# Reading and writing a 20,000-cue SRT in-process, next to ffmpeg reading and
# re-writing the same file (`ffmpeg -i x.srt -f srt -`) as the anchor.
# usage: bench/transcript/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_build_dir "${1:-}"
bin="$build/bench/transcript/bench_transcript"
[ -x "$bin" ] || cmake --build "$build" --target bench_transcript

bench_tmpdir transcript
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
