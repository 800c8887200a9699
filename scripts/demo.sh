#!/usr/bin/env bash
# Makes demo media with ffmpeg (a talking-head-like clip whose voice comes
# from espeak-ng, or a tone when it is missing; a still; a music bed) in a
# work folder under the build directory, renders examples/demo.vuro there
# with vux, and prints vux's JSON result.
set -euo pipefail

BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
VUX="$BUILD/vux"
FFMPEG="${FFMPEG:-ffmpeg}"
WORK="$BUILD/demo"
MEDIA="$WORK/media"
mkdir -p "$MEDIA"

ff() { "$FFMPEG" -y -hide_banner -loglevel error "$@"; }

echo "[demo] making media in $MEDIA" >&2
SPEECH="$MEDIA/speech.wav"
if command -v espeak-ng >/dev/null 2>&1; then
  espeak-ng -s 150 -w "$SPEECH" \
    "Hello, and welcome to the vux demo. This clip was cut, joined with a cross fade, \
followed by a photo with a slow zoom, titled, graded, and mixed with a music bed \
that ducks under my voice. Finally the loudness is normalized."
else
  ff -f lavfi -i "sine=frequency=220:duration=8" "$SPEECH"
fi
ff -f lavfi -i "testsrc2=size=640x360:rate=25:duration=9" -i "$SPEECH" \
  -filter_complex "[1:a]aresample=48000,apad=whole_dur=9[a]" -map 0:v -map "[a]" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -t 9 "$MEDIA/talk.mp4"
ff -f lavfi -i "gradients=size=1280x720:seed=7:duration=1" -frames:v 1 "$MEDIA/photo.png"
ff -f lavfi -i "sine=frequency=220:duration=14" -f lavfi -i "sine=frequency=277:duration=14" \
  -f lavfi -i "sine=frequency=330:duration=14" -f lavfi -i "sine=frequency=55:duration=14" \
  -filter_complex "[0][1][2]amix=inputs=3,volume=0.6[chord];[3]volume='0.5+0.5*lt(mod(t,0.5),0.1)':eval=frame[beat];[chord][beat]amix=inputs=2,pan=stereo|c0=c0|c1=c0[out]" \
  -map "[out]" -ar 44100 "$MEDIA/bed.wav"

cp "$ROOT/examples/demo.vuro" "$WORK/demo.vuro"
echo "[demo] rendering $WORK/demo.vuro" >&2
"$VUX" media edit render "$WORK/demo.vuro" -o "$WORK/demo.mp4"
echo "[demo] done: $WORK/demo.mp4" >&2
