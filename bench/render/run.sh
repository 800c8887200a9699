#!/usr/bin/env bash
# vux media edit render of examples/demo.vuro against the same ffmpeg runs
# done by hand: a wrapper ffmpeg records every argument vector vux starts,
# then the recorded vectors are replayed directly. Prints both times and the
# overhead ratio (goal: at most 1.05).
# usage: bench/render/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
WORK="$build/demo"
[ -f "$WORK/media/talk.mp4" ] || bash "$root/scripts/demo.sh" "$build" >/dev/null
REAL="$(command -v ffmpeg)"
BENCH="$(mktemp -d "${TMPDIR:-/tmp}/vux-bench-render-XXXXXX")"
trap 'rm -rf "$BENCH"' EXIT
# The wrapper writes each argument vector as NUL-separated words, one file per
# run, and keeps copies of the overlay and graph files that vux writes beside
# the output and removes after the render, so the replay can use them.
mkdir -p "$BENCH/keep"
cat >"$BENCH/ffmpeg" <<WRAP
#!/usr/bin/env bash
n=\$(ls "$BENCH"/run-* 2>/dev/null | wc -l)
printf '%s\0' "\$@" > "$BENCH/run-\$(printf %03d \$n)"
cp -p "$BENCH"/title-*.ass "$BENCH"/vuro-graph-*.txt "$BENCH"/chapters-*.txt "$BENCH/keep/" 2>/dev/null
exec "$REAL" "\$@"
WRAP
chmod +x "$BENCH/ffmpeg"
FFMPEG="$BENCH/ffmpeg" "$build/vux" media edit render "$WORK/demo.vuro" -o "$BENCH/capture.mp4" >/dev/null 2>&1

now() { date +%s.%N; }
cp -p "$BENCH"/keep/* "$BENCH"/ 2>/dev/null || true
t0=$(now)
"$build/vux" media edit render "$WORK/demo.vuro" -o "$BENCH/vux.mp4" --ffmpeg "$REAL" >/dev/null 2>&1
t1=$(now)
for f in "$BENCH"/run-*; do
  mapfile -d '' args <"$f"
  # Send the replayed render to its own output.
  args=("${args[@]/$BENCH\/capture.mp4/$BENCH/hand.mp4}")
  # Probes end with a non-zero status by design (no output file).
  "$REAL" "${args[@]}" >/dev/null 2>&1 || true
done
t2=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  v = b - a; h = c - b;
  printf "vux media edit render: %.3fs\nsame ffmpeg runs by hand: %.3fs\noverhead ratio: %.3f (goal <= 1.05)\n", v, h, v / h }'
