#!/usr/bin/env bash
# vux media highlight on a 5-minute clip, with a fake Gemini that answers at
# once, against the same ffmpeg runs done by hand: a wrapper ffmpeg records
# every argument vector vux starts, then the recorded vectors are replayed
# directly. Prints both times and the overhead ratio (goal: at most 1.10).
# usage: bench/highlight/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
fake="$build/bench/highlight/bench_highlight_gemini"
[ -x "$fake" ] || cmake --build "$build" --target bench_highlight_gemini
[ -x "$build/vux" ] || cmake --build "$build" --target vux
REAL="$(command -v ffmpeg)"
bench_tmpdir highlight

# A 5-minute talk: a moving picture and a tone that pauses every 10 seconds.
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25:duration=300 \
  -f lavfi -i "aevalsrc='0.3*sin(2*PI*220*t)*lt(mod(t,10),8)':s=48000:d=300" \
  -c:v libx264 -preset veryfast -c:a aac -shortest "$tmp/talk.mp4"

coproc FAKE { "$fake"; }
read -r url <&"${FAKE[0]}"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" VUX_DISABLE_KEYRING=1 VUX_NO_UPDATE_CHECK=1 \
  GEMINI_API_KEY=bench-key GOOGLE_GEMINI_BASE_URL="$url"
mkdir -p "$HOME"

# The wrapper writes each argument vector as NUL-separated words, one file per
# run, and keeps copies of the files vux writes for ffmpeg and removes after
# the run (title overlays, filter graphs), so the replay can use them.
mkdir -p "$tmp/keep" "$tmp/runs"
cat >"$tmp/ffmpeg" <<WRAP
#!/usr/bin/env bash
n=\$(ls "$tmp"/runs/ 2>/dev/null | wc -l)
printf '%s\0' "\$@" > "$tmp/runs/\$(printf %03d \$n)"
cp -p "$tmp"/title-*.ass "$tmp"/vuro-graph-*.txt "$tmp/keep/" 2>/dev/null
exec "$REAL" "\$@"
WRAP
chmod +x "$tmp/ffmpeg"
"$build/vux" media highlight "$tmp/talk.mp4" -o "$tmp/capture.mp4" --target-duration 60 --force-transcribe \
  --ffmpeg "$tmp/ffmpeg" >/dev/null 2>&1

now() { date +%s.%N; }
cp -p "$tmp"/keep/* "$tmp"/ 2>/dev/null || true
t0=$(now)
"$build/vux" media highlight "$tmp/talk.mp4" -o "$tmp/vux.mp4" --target-duration 60 --force-transcribe \
  --ffmpeg "$REAL" >/dev/null 2>&1
t1=$(now)
for f in "$tmp"/runs/*; do
  mapfile -d '' args <"$f"
  # Probes end with a non-zero status by design (no output file).
  "$REAL" "${args[@]}" >/dev/null 2>&1 </dev/null || true
done
t2=$(now)
exec {FAKE[1]}>&-
wait "$FAKE_PID" 2>/dev/null || true
awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$(ls "$tmp"/runs | wc -l)" 'BEGIN {
  v = b - a; h = c - b;
  printf "vux media highlight: %.3fs\nsame %d ffmpeg runs by hand: %.3fs\noverhead ratio: %.3f (goal <= 1.10)\n", v, n, h, v / h }'
