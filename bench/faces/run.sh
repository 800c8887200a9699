#!/usr/bin/env bash
# The face detector: detections per second on 320-pixel-wide frames against
# OpenCV's Haar frontal-face cascade on the same frames in the same run
# (goal: at least 2x faster), and the faces each finds on the test
# photographs (goal: the same real faces).
# usage: bench/faces/run.sh [build-dir]
set -euo pipefail
build=${1:-${BUILD:-build}}
. "$(dirname "$0")/../lib.sh"
bin="$build/bench/faces/facebench"
[ -x "$bin" ] || cmake --build "$build" --target facebench
bench_tmpdir faces

# 30 s of a talk-like picture: a face photograph that changes place every
# 10 s over a textured background (testsrc2 behind a translucent gray).
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=10:duration=30 -loop 1 \
  -i /usr/lib/python3/dist-packages/skimage/data/astronaut.png -filter_complex \
  "[0]drawbox=x=0:y=0:w=iw:h=ih:color=gray@0.7:t=fill[bg];[1]crop=200:200:130:30,scale=300:300[f];[bg][f]overlay=x='if(lt(t,10),120,if(lt(t,20),500,860))':y=150:shortest=1,format=yuv420p" \
  -c:v libx264 -t 30 "$tmp/talk.mp4"

"$bin" /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml "$tmp/talk.mp4"
