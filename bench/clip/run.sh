#!/usr/bin/env bash
# RenderClipDoc of a 60-second portrait clip (karaoke captions, editorial
# cards, speaker chips, a title) against the same ffmpeg argument vector run
# by hand in the same run: a wrapper ffmpeg records the render's vector and
# keeps the overlay files, then the vector is replayed directly. Goals: an
# overhead ratio of at most 1.05, and the caption script of 1,000 karaoke
# events under 1 % of the render.
# usage: bench/clip/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/../lib.sh"
bench_run_binary clip "$build"
bench_tmpdir clip

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=220 \
  -t 60 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$tmp/source.mp4"

real=$(command -v ffmpeg)
mkdir -p "$tmp/keep"
cat >"$tmp/ffmpeg" <<WRAP
#!/usr/bin/env bash
case "\$*" in
  *-filter_complex*loudnorm*|*-filters*) ;;
  *-filter_complex*)
    printf '%s\0' "\$@" > "$tmp/render.args"
    cp -p "$tmp"/*.ass "$tmp"/chapters-*.txt "$tmp"/vuro-graph-*.txt "$tmp/keep/" 2>/dev/null || true ;;
esac
exec "$real" "\$@"
WRAP
chmod +x "$tmp/ffmpeg"
"$bin" render "$tmp/source.mp4" "$tmp/capture.mp4" "$tmp/ffmpeg" >/dev/null
cp -p "$tmp"/keep/* "$tmp"/ 2>/dev/null || true

clip_s=$("$bin" render "$tmp/source.mp4" "$tmp/clip.mp4" "$real" | sed -n 's/^renderclipdoc_seconds=//p')
mapfile -d '' args <"$tmp/render.args"
args=("${args[@]/$tmp\/capture.mp4/$tmp/hand.mp4}")
start=$(date +%s%N)
"$real" "${args[@]}" >/dev/null 2>&1
end=$(date +%s%N)
hand_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
ass_us=$(bench_case_us BM_KaraokeScript1000)

echo "RenderClipDoc, 60 s clip:          ${clip_s} s"
echo "same ffmpeg argv by hand:          ${hand_s} s"
awk -v c="$clip_s" -v h="$hand_s" 'BEGIN { printf "overhead ratio: %.3f (goal <= 1.05)\n", c / h }'
echo "caption script, 1,000 karaoke events: ${ass_us} us"
awk -v a="$ass_us" -v c="$clip_s" 'BEGIN { printf "caption script / render: %.3f %% (goal < 1 %%)\n", 100 * a / (c * 1e6) }'
