#!/usr/bin/env bash
# The face detector against OpenCV's Haar frontal-face cascade on the same
# grayscale frames in the same run:
#   - the faces each finds, per set of frames (goals: the face in at least 29
#     of the 32 sampler frames and in all four photographs, no more false
#     faces than the Haar cascade);
#   - the same faces frame by frame whether the process may use one core,
#     two or all of them (and whether OpenCV's worker threads run or not);
#   - detections per second against the Haar cascade (goal: at least 2x).
# The frames are made once, before any detection, so every run sees the same
# bytes (x264 is given its thread count: its output depends on it).
# usage: bench/faces/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bin=$(bench_target facebench faces)
bench_tmpdir faces

skimage=/usr/lib/python3/dist-packages/skimage/data
cvdata=/usr/share/doc/opencv-doc/examples/data
astronaut=$skimage/astronaut.png
messi=$cvdata/messi5.jpg
list=$tmp/frames.txt
: >"$list"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# --- sampler: 30 s of a talk-like picture, a face photograph that changes
# place every 10 s over a textured background, sampled as the framing
# sampler does (one frame a second, 320 wide, gray), and the two photographs
# at 320 wide. The face (the photograph's 102-pixel face, from a crop scaled
# 1.5 times) is 153 pixels wide at 1280, 38 at 320.
talk() {  # talk THREADS OUT.mp4
  ff -f lavfi -i testsrc2=size=1280x720:rate=10:duration=30 -loop 1 -i "$astronaut" -filter_complex \
    "[0]drawbox=x=0:y=0:w=iw:h=ih:color=gray@0.7:t=fill[bg];[1]crop=200:200:130:30,scale=300:300[f];[bg][f]overlay=x='if(lt(t,10),120,if(lt(t,20),500,860))':y=150:shortest=1,format=yuv420p" \
    -c:v libx264 -threads "$1" -t 30 "$2"
}
talkFrames() {  # talkFrames SET VIDEO
  ff -i "$2" -vf fps=1,scale=320:180,format=gray -f rawvideo "$tmp/$1.gray"
  for i in $(seq 0 29); do
    x0=$((i < 10 ? 120 : i < 20 ? 500 : 860))
    awk -v s="$1" -v f="$tmp/$1.gray" -v i="$i" -v x0="$x0" \
      'BEGIN { printf "%s %s 320 180 %d %.2f %.2f %.2f %.2f\n", s, f, i, (x0+66)/4, (150+63)/4, 153/4, 153/4 }' >>"$list"
  done
}
photo() {  # photo SET SRC W H FX FY FW FH SRCW SRCH (the face in the source's pixels)
  local out="$tmp/$(basename "$2").$3x$4.gray"
  ff -i "$2" -vf "scale=$3:$4,format=gray" -frames:v 1 -f rawvideo "$out"
  awk -v s="$1" -v f="$out" -v w="$3" -v h="$4" -v fx="$5" -v fy="$6" -v fw="$7" -v fh="$8" -v sw="$9" -v sh="${10}" \
    'BEGIN { kx = w / sw; ky = h / sh; printf "%s %s %d %d 0 %.2f %.2f %.2f %.2f\n", s, f, w, h, fx*kx, fy*ky, fw*kx, fh*ky }' >>"$list"
}
astronautFace=(174 72 102 102 512 512)
messiFace=(227 94 36 36 548 342)

talk 1 "$tmp/talk.mp4"
talkFrames sampler "$tmp/talk.mp4"
photo sampler "$astronaut" 320 320 "${astronautFace[@]}"
photo sampler "$messi" 320 200 "${messiFace[@]}"

# --- photos: both photographs at their own size and at 320 wide.
photo photos "$astronaut" 512 512 "${astronautFace[@]}"
photo photos "$astronaut" 320 320 "${astronautFace[@]}"
photo photos "$messi" 548 342 "${messiFace[@]}"
photo photos "$messi" 320 200 "${messiFace[@]}"

# --- held-in: the two faces moved, scaled to 40 to 160 pixels and darkened
# or brightened, on textured backgrounds made from the same packages'
# pictures, at the sampler's 320 x 180.
backgrounds=("testsrc2=size=320x180:duration=1,drawbox=x=0:y=0:w=iw:h=ih:color=gray@0.6:t=fill"
  "$skimage/brick.png" "$skimage/grass.png" "$cvdata/building.jpg" "$cvdata/board.jpg" "$skimage/gravel.png")
positions=("0.25 0.45" "0.5 0.5" "0.75 0.4" "0.35 0.6" "0.65 0.55")
n=0
fi=0
for face in "$astronaut 225 123 102" "$messi 245 112 36"; do  # source, face centre and size in its pixels
  read -r src cx cy fs <<<"$face"
  si=0
  for size in 40 48 56 64 75 90 110 135 160; do
    bi=0
    for bright in -0.25 0 0.2; do
      read -r px py <<<"${positions[$(((si + bi + fi) % 5))]}"
      bg=${backgrounds[$(((si * 3 + bi + fi) % 6))]}
      # The face's top-left corner, kept 2 pixels inside the frame; the crop
      # around it is twice the face.
      read -r fx fy cs ox oy < <(awk -v s="$size" -v px="$px" -v py="$py" 'function clamp(v, lo, hi) { return v < lo ? lo : v > hi ? hi : v }
        BEGIN { cx = clamp(px*320, s/2+2, 320-s/2-2); cy = clamp(py*180, s/2+2, 180-s/2-2)
                printf "%.2f %.2f %d %d %d\n", cx-s/2, cy-s/2, 2*s, int(cx-s+0.5), int(cy-s+0.5) }')
      if [[ $bg == testsrc2* ]]; then bgin=(-f lavfi -i "$bg"); else bgin=(-i "$bg"); fi
      out="$tmp/held$n.gray"
      ff "${bgin[@]}" -i "$src" -filter_complex \
        "[0]scale=320:180:force_original_aspect_ratio=increase,crop=320:180,setsar=1[bg];[1]crop=$((2 * fs)):$((2 * fs)):$((cx - fs)):$((cy - fs)),scale=$cs:$cs[f];[bg][f]overlay=x=$ox:y=$oy,eq=brightness=$bright,format=gray" \
        -frames:v 1 -f rawvideo "$out"
      echo "held $out 320 180 0 $fx $fy $size $size" >>"$list"
      n=$((n + 1))
      bi=$((bi + 1))
    done
    si=$((si + 1))
  done
  fi=$((fi + 1))
done

# --- faceless: the packages' other pictures (no frontal face in any), at
# 320 wide, and ffmpeg's test patterns.
for img in "$cvdata"/*.jpg "$cvdata"/*.png "$skimage"/*.png "$skimage"/*.jpg; do
  case $(basename "$img") in
  messi5.jpg | astronaut.png | camera.png | Blender_Suzanne*) continue ;;  # faces, or nearly
  esac
  out="$tmp/faceless-$(basename "$img").gray"
  ff -i "$img" -frames:v 1 -vf "scale=320:-2,format=gray" -f rawvideo "$out" 2>/dev/null || continue
  h=$(($(stat -c %s "$out") / 320))
  [ "$h" -ge 20 ] && [ $((h * 320)) -eq "$(stat -c %s "$out")" ] || continue
  echo "faceless $out 320 $h 0 - - - -" >>"$list"
done
for src in testsrc2 smptebars mandelbrot cellauto sierpinski gradients; do
  ff -f lavfi -i "$src=s=320x180" -frames:v 1 -vf format=gray -f rawvideo "$tmp/pattern-$src.gray"
  echo "faceless $tmp/pattern-$src.gray 320 180 0 - - - -" >>"$list"
done

# --- x264's thread count changes its output: the same talk encoded with 2
# and 8 threads (what the sampler saw on 2- and 8-core machines).
for t in 2 8; do
  talk "$t" "$tmp/talk-t$t.mp4"
  talkFrames "x264-t$t" "$tmp/talk-t$t.mp4"
done

"$bin" report /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml "$list"

# --- the same faces on one core, two cores and all of them.
all=$(nproc)
runs=("0" "0,1" "")
same=yes
for cores in "${runs[@]}"; do
  if [ -z "$cores" ]; then
    "$bin" faces "$list" >"$tmp/faces-all.txt"
    cmp -s "$tmp/faces-all.txt" "$tmp/faces-0.txt" || same=no
  elif [ "$all" -ge "$(($(tr -cd , <<<"$cores" | wc -c) + 1))" ]; then
    taskset -c "$cores" "$bin" faces "$list" >"$tmp/faces-$cores.txt"
    [ "$cores" = 0 ] || cmp -s "$tmp/faces-$cores.txt" "$tmp/faces-0.txt" || same=no
  fi
done
echo "same faces, frame by frame, on 1, 2 and $all cores: $same"
