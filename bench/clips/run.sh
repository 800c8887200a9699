#!/usr/bin/env bash
# vux media clips making 5 captioned portrait clips (about 20 s each) from a
# 5-minute talking video, with a fake Gemini that answers the transcription
# and the clip choice at once, against the same ffmpeg runs done by hand: a
# wrapper ffmpeg records every argument vector vux starts, then the recorded
# vectors are replayed directly. Prints both times, the overhead ratio
# (goal: at most 1.10) and the peak memory of the vux runs.
# usage: bench/clips/run.sh [build-dir]   (ROUNDS=2 by default)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
vux=$(bench_target vux)
bench_tmpdir clips

# The talk: espeak-ng sentences repeated over 5 minutes (made by the fake,
# whose transcript matches them) under a moving 640x360 picture.
bench_fake_gemini clips "$tmp" 300
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=300 -i "$tmp/speech.wav" \
  -map 0:v -map 1:a -c:v libx264 -preset veryfast -c:a aac -t 300 "$tmp/talk.mp4"
rm "$tmp/speech.wav"

# Temporary files go to a directory of their own, watched by the wrapper
# with the output folder (caption and title scripts live there).
export TMPDIR="$tmp/tmpdir"
mkdir -p "$TMPDIR"
bench_ffmpeg_capture "$TMPDIR" "$tmp/capture"
"$vux" media clips "$tmp/talk.mp4" -o "$tmp/capture" --count 5 --force-transcribe --ffmpeg "$tmp/ffmpeg" \
  >/dev/null 2>"$tmp/capture.err" || { cat "$tmp/capture.err" >&2; exit 1; }
[ "$(ls "$tmp"/capture/clip-*.mp4 | wc -l)" -eq 5 ] || { echo "the captured run did not make 5 clips" >&2; exit 1; }

bench_ffmpeg_replay "${ROUNDS:-2}" 1.10 "$vux" media clips "$tmp/talk.mp4" -o "$tmp/vux{n}" --count 5 \
  --force-transcribe --ffmpeg "$real_ffmpeg"
