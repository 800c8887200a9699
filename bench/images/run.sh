#!/usr/bin/env bash
# vux media resize and vux media convert over 100 photos of 12 megapixels
# (4000x3000 JPEGs made here with ffmpeg) against libvips doing the same work
# in the same run, with the same number of files in flight:
#   resize to 1024 wide, JPEG q90:  vux media resize   vs  vips resize --kernel cubic (the same Catmull-Rom
#                                   scaling of the whole decoded photo); vipsthumbnail (which decodes at a
#                                   reduced size) is shown for reference
#   convert JPEG -> PNG:            vux media convert (one batch)  vs  vips copy per file
#   convert PNG -> JPEG q90:        vux media convert (one batch)  vs  vips copy per file (4:2:0 as vux)
# Prints the wall time and the peak resident memory of the largest process of
# each side, and the ratio (goal: vux at most 1.00 of the anchor).
# libvips-tools is installed here when missing (it is not a build dependency).
set -euo pipefail
BUILD="${1:-${BUILD:-build}}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
VUX="$BUILD/vux"
PHOTOS="${IMAGES_BENCH_PHOTOS:-100}"
JOBS="${IMAGES_BENCH_JOBS:-4}"
. "$ROOT/bench/lib.sh"

if ! command -v vips >/dev/null 2>&1 || ! command -v vipsthumbnail >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "bench/images: installing libvips-tools" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
    libvips-tools >/dev/null
fi

bench_tmpdir images
mkdir -p "$tmp/photos"
echo "making $PHOTOS photos of 4000x3000..." >&2
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=4000x3000:rate=25" \
  -vf "noise=alls=10:allf=t" -frames:v "$PHOTOS" -q:v 3 "$tmp/photos/photo-%03d.jpg"

# measure FILE PARALLEL: runs the commands of FILE (one a line, words
# separated by tabs), PARALLEL of them at a time; prints "<seconds> <peak
# resident MiB of the largest process>".
measure() {
  python3 - "$1" "$2" <<'PY'
import os, subprocess, sys, time
path, parallel = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    cmds = [line.rstrip("\n").split("\t") for line in f if line.strip()]
# The Popen objects are kept so that the subprocess module never reaps a
# child itself: every exit is collected here with its resource usage.
running, peak, failed = {}, 0, 0
start = time.monotonic()
while cmds or running:
    while cmds and len(running) < parallel:
        p = subprocess.Popen(cmds.pop(0), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        running[p.pid] = p
    pid, status, usage = os.wait4(-1, 0)
    if pid in running:
        running.pop(pid).returncode = status
        peak = max(peak, usage.ru_maxrss)
        failed += status != 0
if failed:
    sys.exit(f"{failed} command(s) of {path} failed")
print(f"{time.monotonic() - start:.2f} {peak / 1024:.0f}")
PY
}

photos=("$tmp"/photos/*.jpg)
mkdir -p "$tmp"/{vux-resize,vips-resize,thumb,vux-png,vips-png,vux-jpg,vips-jpg}
scale=$(awk 'BEGIN { printf "%.6f", 1024 / 4000 }')
jpgq='[Q=90,subsample-mode=on]'
: >"$tmp/vux-resize.cmds"; : >"$tmp/vips-resize.cmds"; : >"$tmp/thumb.cmds"; : >"$tmp/vips-png.cmds"
for p in "${photos[@]}"; do
  n=$(basename "$p" .jpg)
  printf '%s\tmedia\tresize\t%s\t--width\t1024\t--output\t%s\n' "$VUX" "$p" "$tmp/vux-resize/$n.jpg" >>"$tmp/vux-resize.cmds"
  printf 'vips\tresize\t%s\t%s\t%s\t--kernel\tcubic\n' "$p" "$tmp/vips-resize/$n.jpg$jpgq" "$scale" >>"$tmp/vips-resize.cmds"
  printf 'vipsthumbnail\t%s\t--size\t1024x\t-o\t%s\n' "$p" "$tmp/thumb/%s.jpg$jpgq" >>"$tmp/thumb.cmds"
  printf 'vips\tcopy\t%s\t%s\n' "$p" "$tmp/vips-png/$n.png" >>"$tmp/vips-png.cmds"
done
{ printf '%s\tmedia\tconvert' "$VUX"; printf '\t%s' "${photos[@]}"
  printf '\t--output-dir\t%s\t--to\tpng\t--concurrency\t%s\n' "$tmp/vux-png" "$JOBS"; } >"$tmp/vux-png.cmds"

report() {  # NAME VUX_RESULT ANCHOR_NAME ANCHOR_RESULT
  read -r vt vm <<<"$2"
  read -r at am <<<"$4"
  awk -v n="$1" -v vt="$vt" -v vm="$vm" -v a="$3" -v at="$at" -v am="$am" 'BEGIN {
    printf "%-28s vux %7.2fs %5d MiB | %-26s %7.2fs %5d MiB | ratio %.2f (goal <= 1.00)\n", n, vt, vm, a, at, am, vt / at }'
}

echo "$PHOTOS photos, $JOBS at a time" >&2
r_vux=$(measure "$tmp/vux-resize.cmds" "$JOBS")
r_vips=$(measure "$tmp/vips-resize.cmds" "$JOBS")
r_thumb=$(measure "$tmp/thumb.cmds" "$JOBS")
report "resize to 1024 wide" "$r_vux" "vips resize --kernel cubic" "$r_vips"
read -r tt tm <<<"$r_thumb"
printf '%-28s %38s %7.2fs %5d MiB (decodes at a reduced size; for reference)\n' "" "vipsthumbnail" "$tt" "$tm"

c_vux=$(measure "$tmp/vux-png.cmds" 1)
c_vips=$(measure "$tmp/vips-png.cmds" "$JOBS")
report "convert JPEG -> PNG" "$c_vux" "vips copy" "$c_vips"

pngs=("$tmp"/vux-png/*.png)
: >"$tmp/vips-jpg.cmds"
for p in "${pngs[@]}"; do
  printf 'vips\tcopy\t%s\t%s\n' "$p" "$tmp/vips-jpg/$(basename "$p" .png).jpg$jpgq" >>"$tmp/vips-jpg.cmds"
done
{ printf '%s\tmedia\tconvert' "$VUX"; printf '\t%s' "${pngs[@]}"
  printf '\t--output-dir\t%s\t--to\tjpg\t--concurrency\t%s\n' "$tmp/vux-jpg" "$JOBS"; } >"$tmp/vux-jpg.cmds"
j_vux=$(measure "$tmp/vux-jpg.cmds" 1)
j_vips=$(measure "$tmp/vips-jpg.cmds" "$JOBS")
report "convert PNG -> JPEG" "$j_vux" "vips copy" "$j_vips"
