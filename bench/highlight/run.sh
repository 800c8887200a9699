#!/usr/bin/env bash
# vux media highlight on a 5-minute clip, with a fake Gemini that answers at
# once, against the same ffmpeg runs done by hand: a wrapper ffmpeg records
# every argument vector vux starts, then the recorded vectors are replayed
# directly. Prints both times, the overhead ratio (goal: at most 1.10) and
# the peak memory of the vux runs.
# usage: bench/highlight/run.sh [build-dir]   (ROUNDS=2 by default)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
vux=$(bench_target vux)
bench_tmpdir highlight

# A 5-minute talk: a moving picture and a tone that pauses every 10 seconds.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=300 \
  -f lavfi -i "aevalsrc='0.3*sin(2*PI*220*t)*lt(mod(t,10),8)':s=48000:d=300" \
  -c:v libx264 -preset veryfast -c:a aac -shortest "$tmp/talk.mp4"

bench_fake_gemini highlight

# Temporary files go to a directory of their own, watched by the wrapper
# with the output's folder (title overlays and filter graphs live there).
export TMPDIR="$tmp/tmpdir"
mkdir -p "$TMPDIR" "$tmp/out"
bench_ffmpeg_capture "$TMPDIR" "$tmp/out"
"$vux" media highlight "$tmp/talk.mp4" -o "$tmp/out/capture.mp4" --target-duration 60 --force-transcribe \
  --ffmpeg "$tmp/ffmpeg" >/dev/null 2>"$tmp/capture.err" || { cat "$tmp/capture.err" >&2; exit 1; }

bench_ffmpeg_replay "${ROUNDS:-2}" 1.10 "$vux" media highlight "$tmp/talk.mp4" -o "$tmp/out/vux{n}.mp4" \
  --target-duration 60 --force-transcribe --ffmpeg "$real_ffmpeg"
