#!/usr/bin/env bash
# Photo scenes: vux media edit render of a 20-photo gallery edit against the
# same ffmpeg runs done by hand (a wrapper ffmpeg records every argument
# vector vux starts, then they are replayed directly; goal: overhead ratio
# at most 1.05), the compile time of scene plans, and the per-frame cost of
# the two per-pixel filters of photo scenes (the hero reveal and the
# contact-sheet card flip) measured in ffmpeg against the same chain
# without them.
# usage: bench/scenes/run.sh [build-dir]
set -euo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
. "$ROOT/bench/lib.sh"
bench_tmpdir scenes
bench_run_binary scenes "$BUILD"
[ -x "$BUILD/vux" ] || cmake --build "$BUILD" --target vux
REAL="$(command -v ffmpeg)"
W=540 H=960 FRAMES=45 JOIN=9

# 20 photos of 1280x960 and the gallery edit: 1.5 s scenes walking left.
mkdir -p "$tmp/media"
script="$tmp/gallery.vuro"
: >"$script"
for i in $(seq 1 20); do
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=s=1280x960:r=1,hue=h=$((i * 18))" -frames:v 1 \
    "$tmp/media/photo$i.jpg"
  printf 'scene "g%d" frames=%d fps=30 layout=gallery photos="[{\\"path\\":\\"media/photo%d.jpg\\",\\"frame\\":\\"fill\\"}]"\n' \
    "$i" "$FRAMES" "$i" >>"$script"
  [ "$i" -lt 20 ] && printf 'join after="g%d" effect=push frames=%d impact=4 fps=30 direction=left\n' "$i" "$JOIN" >>"$script"
done

# The wrapper writes each argument vector as NUL-separated words, one file
# per run, and keeps the graph files vux removes after the render.
mkdir -p "$tmp/keep"
cat >"$tmp/ffmpeg" <<WRAP
#!/usr/bin/env bash
n=\$(ls "$tmp"/run-* 2>/dev/null | wc -l)
printf '%s\0' "\$@" > "$tmp/run-\$(printf %03d \$n)"
cp -p "$tmp"/vuro-graph-*.txt "$tmp/keep/" 2>/dev/null
exec "$REAL" "\$@"
WRAP
chmod +x "$tmp/ffmpeg"
render() { "$BUILD/vux" media edit render "$script" -o "$1" --width $W --height $H "${@:2}" >/dev/null 2>&1; }
FFMPEG="$tmp/ffmpeg" render "$tmp/capture.mp4"
cp -p "$tmp"/keep/* "$tmp"/ 2>/dev/null || true

now() { date +%s.%N; }
t0=$(now)
render "$tmp/vux.mp4" --ffmpeg "$REAL"
t1=$(now)
for f in "$tmp"/run-*; do
  mapfile -d '' args <"$f"
  args=("${args[@]/$tmp\/capture.mp4/$tmp/hand.mp4}")
  # Probes end with a non-zero status by design (no output file).
  "$REAL" "${args[@]}" >/dev/null 2>&1 || true
done
t2=$(now)
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$tmp/vux.mp4")
awk -v a="$t0" -v b="$t1" -v c="$t2" -v f="$frames" 'BEGIN {
  v = b - a; h = c - b;
  printf "20-photo gallery edit (%d frames, '"$W"'x'"$H"'):\n", f
  printf "  vux media edit render: %.3fs\n  same ffmpeg runs by hand: %.3fs\n  overhead ratio: %.3f (goal <= 1.05)\n", v, h, v / h }'

# Per-frame cost of the per-pixel filters at 1080x1920: the chain with the
# filter against the same chain without it, over N frames (the reveal costs
# seconds per frame, so N stays small).
N=10
mapfile -t filters < <("$bin" filters 1080 1920 $N)
time_chain() {
  local size=$1 chain=$2 s e
  s=$(date +%s%N)
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=s=$size:r=30,format=rgba" -frames:v $N -vf "$chain" -f null -
  e=$(date +%s%N)
  echo $(( (e - s) / 1000 ))
}
base_full=$(time_chain 1080x1920 "format=rgba,null")
reveal=$(time_chain 1080x1920 "format=rgba,${filters[0]}")
base_tile=$(time_chain "${filters[2]}" "format=rgba,null")
flip=$(time_chain "${filters[2]}" "format=rgba,${filters[1]}")
awk -v b="$base_full" -v r="$reveal" -v bt="$base_tile" -v f="$flip" -v n=$N -v tile="${filters[2]}" 'BEGIN {
  printf "hero reveal, 1080x1920 canvas: %.1f ms per frame\n", (r - b) / n / 1000
  printf "contact flip, one %s tile: %.1f ms per frame while it turns\n", tile, (f - bt) / n / 1000 }'
