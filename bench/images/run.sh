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

# The work of each side is split in two halves run in the order vux, anchor,
# anchor, vux, so that a machine whose load drifts during the run favours
# neither side; the times of the halves are added, the peaks kept.
versus() {  # NAME ANCHOR_NAME VUX_PARALLEL ANCHOR_PARALLEL  (command files $tmp/{vux,anchor}.{1,2})
  local v1 a1 a2 v2
  v1=$(measure "$tmp/vux.1" "$3"); a1=$(measure "$tmp/anchor.1" "$4")
  a2=$(measure "$tmp/anchor.2" "$4"); v2=$(measure "$tmp/vux.2" "$3")
  awk -v n="$1" -v a="$2" -v v1="$v1" -v v2="$v2" -v a1="$a1" -v a2="$a2" 'BEGIN {
    split(v1, x, " "); split(v2, y, " "); split(a1, p, " "); split(a2, q, " ")
    vt = x[1] + y[1]; vm = x[2] > y[2] ? x[2] : y[2]; at = p[1] + q[1]; am = p[2] > q[2] ? p[2] : q[2]
    printf "%-22s vux %7.2fs %5d MiB | %-26s %7.2fs %5d MiB | ratio %.2f (goal <= 1.00)\n", n, vt, vm, a, at, am, vt / at }'
}

# half N FILE...: the files of half N (1 or 2).
half() {
  local n=$1; shift
  local count=$# i=0
  for f in "$@"; do
    i=$((i + 1))
    if { [ "$n" = 1 ] && [ $i -le $((count / 2)) ]; } || { [ "$n" = 2 ] && [ $i -gt $((count / 2)) ]; }; then
      printf '%s\n' "$f"
    fi
  done
}

photos=("$tmp"/photos/*.jpg)
mkdir -p "$tmp"/{vux-resize,vips-resize,thumb,vux-png,vips-png,vux-jpg,vips-jpg}
scale=$(awk 'BEGIN { printf "%.6f", 1024 / 4000 }')
jpgq='[Q=90,subsample-mode=on]'
echo "$PHOTOS photos, $JOBS at a time" >&2

# Resize: one process a photo on both sides.
for n in 1 2; do
  : >"$tmp/vux.$n"; : >"$tmp/anchor.$n"; : >"$tmp/thumb.$n"
  while read -r p; do
    b=$(basename "$p" .jpg)
    printf '%s\tmedia\tresize\t%s\t--width\t1024\t--output\t%s\n' "$VUX" "$p" "$tmp/vux-resize/$b.jpg" >>"$tmp/vux.$n"
    printf 'vips\tresize\t%s\t%s\t%s\t--kernel\tcubic\n' "$p" "$tmp/vips-resize/$b.jpg$jpgq" "$scale" >>"$tmp/anchor.$n"
    printf 'vipsthumbnail\t%s\t--size\t1024x\t-o\t%s\n' "$p" "$tmp/thumb/%s.jpg$jpgq" >>"$tmp/thumb.$n"
  done < <(half "$n" "${photos[@]}")
done
versus "resize to 1024 wide" "vips resize --kernel cubic" "$JOBS" "$JOBS"
cat "$tmp/thumb.2" >>"$tmp/thumb.1"
read -r tt tm <<<"$(measure "$tmp/thumb.1" "$JOBS")"
printf '%-22s %46s %7.2fs %5d MiB (decodes at a reduced size; reference only)\n' "" "vipsthumbnail" "$tt" "$tm"

# Convert: one vux batch of the half (its own workers) against one vips
# process a photo.
convert_pair() {  # NAME TARGET_EXT VUX_TO OUTDIR_VUX OUTDIR_VIPS VIPS_SUFFIX FILE...
  local name=$1 ext=$2 to=$3 vout=$4 aout=$5 suffix=$6; shift 6
  for n in 1 2; do
    mapfile -t files < <(half "$n" "$@")
    { printf '%s\tmedia\tconvert' "$VUX"; printf '\t%s' "${files[@]}"
      printf '\t--output-dir\t%s\t--to\t%s\t--concurrency\t%s\n' "$vout" "$to" "$JOBS"; } >"$tmp/vux.$n"
    : >"$tmp/anchor.$n"
    for p in "${files[@]}"; do
      b=$(basename "$p"); b=${b%.*}
      printf 'vips\tcopy\t%s\t%s\n' "$p" "$aout/$b.$ext$suffix" >>"$tmp/anchor.$n"
    done
  done
  versus "$name" "vips copy" 1 "$JOBS"
}
convert_pair "convert JPEG -> PNG" png png "$tmp/vux-png" "$tmp/vips-png" "" "${photos[@]}"
convert_pair "convert PNG -> JPEG" jpg jpg "$tmp/vux-jpg" "$tmp/vips-jpg" "$jpgq" "$tmp"/vux-png/*.png
