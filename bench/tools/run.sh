#!/usr/bin/env bash
# The local ffmpeg tools (media concat, mix, visualize, collage) against the
# same ffmpeg runs done by hand in the same run: a wrapper ffmpeg records every
# argument vector vux starts (and keeps the list and subtitle files vux removes
# afterwards), then the vectors are replayed directly. The filter listings
# that vux asks for (capability checks) are not replayed: by hand nobody asks.
# For mix the replay is the two-pass loudness workflow of a normaliser done by
# hand with the same filters: a loudnorm measurement of each input, then one
# run of the ducking and limiting graph with the gains that follow from them.
# Each command and its replay run ROUNDS times, interleaved. Prints the times
# and the overhead ratio per command (goal: at most 1.05).
# usage: bench/tools/run.sh [build-dir]   (ROUNDS=3 by default)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bench_tmpdir tools
ROUNDS=${ROUNDS:-3}
REAL="$(command -v ffmpeg)"
VUX="$build/vux"
[ -x "$VUX" ] || cmake --build "$build" --target vux
ff() { "$REAL" -hide_banner -loglevel error -nostdin -y "$@"; }

# ---- inputs
mkdir -p "$tmp/in"
for i in 1 2 3; do
  ff -f lavfi -i "testsrc2=size=1280x720:rate=30" -f lavfi -i "sine=frequency=$((300 * i))" -t 4 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "$tmp/in/clip$i.mp4"
done
ff -f lavfi -i "testsrc2=size=640x360:rate=30" -f lavfi -i sine -t 4 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -c:a aac "$tmp/in/small.mp4"
# A voice of tone bursts (speech on and off every 2 s) and a shorter music bed.
ff -f lavfi -i "aevalsrc='0.5*sin(2*PI*220*t)*sin(2*PI*3*t)*lt(mod(t,4),2)':d=20:s=48000" "$tmp/in/voice.wav"
ff -f lavfi -i "aevalsrc='0.3*sin(2*PI*110*t)+0.2*sin(2*PI*440*t)|0.3*sin(2*PI*165*t)+0.2*sin(2*PI*330*t)':d=12:s=48000" \
  "$tmp/in/music.wav"
printf '1\n00:00:01,000 --> 00:00:04,000\nFirst line, with a comma\n\n2\n00:00:05,000 --> 00:00:09,000\nSecond line\n' \
  >"$tmp/in/talk.srt"
for i in 1 2 3 4 5 6; do
  ff -f lavfi -i "testsrc2=size=1920x1080:rate=1" -frames:v 1 -update 1 "$tmp/in/photo$i.png"
done

# ---- the recording ffmpeg
mkdir -p "$tmp/rec" "$tmp/keep" "$tmp/vt"
cat >"$tmp/rec/ffmpeg" <<WRAP
#!/usr/bin/env bash
for a; do [ "\$a" = "-filters" ] && exec "$REAL" "\$@"; done
n=\$(ls "$tmp/rec"/run-* 2>/dev/null | wc -l)
printf '%s\0' "\$@" > "$tmp/rec/run-\$(printf %03d \$n)"
cp -p "$tmp/vt"/vux-* "$tmp/keep/" 2>/dev/null
exec "$REAL" "\$@"
WRAP
chmod +x "$tmp/rec/ffmpeg"

now() { date +%s.%N; }
total_vux=0
total_hand=0

# bench_tool NAME OUTPUT ARGS...: records the vectors of one vux run, then
# times vux and the replay ROUNDS times each, interleaved.
bench_tool() {
  local name=$1 out=$2
  shift 2
  rm -f "$tmp/rec"/run-* "$tmp/keep"/*
  TMPDIR="$tmp/vt" "$VUX" "$@" --output "$out" --yes --ffmpeg "$tmp/rec/ffmpeg" >/dev/null 2>"$tmp/err" ||
    { echo "$name: vux failed:" >&2; cat "$tmp/err" >&2; exit 1; }
  rm -f "$out"
  # The files vux removes after its run go back where the recorded vectors name them.
  cp -p "$tmp/keep"/* "$tmp/vt/" 2>/dev/null || true
  local runs=("$tmp/rec"/run-*)
  local v=0 h=0 t0 t1 t2
  for _ in $(seq "$ROUNDS"); do
    t0=$(now)
    TMPDIR="$tmp/vt" "$VUX" "$@" --output "$out" --yes --ffmpeg "$REAL" >/dev/null 2>&1
    t1=$(now)
    for f in "${runs[@]}"; do
      mapfile -d '' args <"$f"
      # A probe (ffmpeg -i alone, no -y) ends with a non-zero status by design;
      # every other run must succeed.
      if [ "${args[0]}" = "-y" ]; then
        "$REAL" "${args[@]}" >/dev/null 2>"$tmp/err" ||
          { echo "$name: replay failed:" >&2; cat "$tmp/err" >&2; exit 1; }
      else
        "$REAL" "${args[@]}" >/dev/null 2>&1 || true
      fi
    done
    t2=$(now)
    v=$(awk -v s="$v" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", s + b - a }')
    h=$(awk -v s="$h" -v a="$t1" -v b="$t2" 'BEGIN { printf "%.6f", s + b - a }')
  done
  total_vux=$(awk -v s="$total_vux" -v x="$v" 'BEGIN { printf "%.6f", s + x }')
  total_hand=$(awk -v s="$total_hand" -v x="$h" 'BEGIN { printf "%.6f", s + x }')
  awk -v n="$name" -v v="$v" -v h="$h" -v r="$ROUNDS" -v k="${#runs[@]}" 'BEGIN {
    printf "%-28s vux %7.3fs  by hand %7.3fs  (%d ffmpeg run(s) x %d)  overhead ratio %.3f\n", n, v, h, k, r, v / h }'
}

cd "$tmp"
bench_tool "concat (stream copy)" "$tmp/concat.mp4" media concat in/clip1.mp4 in/clip2.mp4 in/clip3.mp4
bench_tool "concat (re-encode)" "$tmp/concat-re.mp4" media concat in/clip1.mp4 in/small.mp4 --audio in/music.wav
bench_tool "mix (podcast, 3 bands)" "$tmp/mix.m4a" media mix --voice in/voice.wav --music in/music.wav
bench_tool "mix (ambient, 2-pass)" "$tmp/mix.wav" media mix --voice in/voice.wav --music in/music.wav --style ambient
bench_tool "visualize (showwaves)" "$tmp/viz.mp4" media visualize in/music.wav --subtitles in/talk.srt
bench_tool "visualize (showcqt, cover)" "$tmp/viz-cqt.mp4" media visualize in/music.wav --style showcqt \
  --cover in/photo1.png --aspect 1:1
bench_tool "collage (6 stills, music)" "$tmp/collage.mp4" media collage in/photo1.png in/photo2.png in/photo3.png \
  in/photo4.png in/photo5.png in/photo6.png --seconds-per-photo 1.5 --music-file in/music.wav
awk -v v="$total_vux" -v h="$total_hand" 'BEGIN {
  printf "all tools: vux %.3fs, by hand %.3fs, overhead ratio %.3f (goal <= 1.05)\n", v, h, v / h }'
