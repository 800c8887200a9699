# Shared pieces of the bench/*/run.sh scripts: source it, do not run it.
#   . "$(dirname "$0")/../lib.sh"
#
# Every script takes one argument, the build directory:
#   bench/NAME/run.sh [build-dir]
# (default: build/ of the repository; a relative path is taken from the
# current directory).

# bench_build_dir [DIR]: sets $build to the build directory as an absolute
# path, and $root to the repository.
bench_build_dir() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local dir=${1:-$root/build}
  build=$(cd "$dir" 2>/dev/null && pwd) || { echo "no build directory: $dir" >&2; exit 1; }
}

# bench_run_binary NAME BUILD_DIR: sets $bin to the Google Benchmark binary
# BUILD_DIR/bench/NAME/bench_NAME (built first when missing) and runs it once
# with console output.
bench_run_binary() {
  local name=$1 build=$2
  bin="$build/bench/$name/bench_$name"
  [ -x "$bin" ] || cmake --build "$build" --target "bench_$name"
  "$bin" --benchmark_format=console
}

# bench_tmpdir NAME: sets $tmp to a fresh directory that is removed when the
# script exits.
bench_tmpdir() {
  tmp=$(mktemp -d "/tmp/vux-bench-$1.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
}

# bench_probe_anchor: the anchor of the in-process benchmarks, one ffmpeg
# probe of a small file (2 s, 320x180, made in $tmp). Sets $probe_us to the
# mean time of one probe over 20 runs, in microseconds.
bench_probe_anchor() {
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine -t 2 \
    -c:v libx264 -c:a aac -shortest "$tmp/small.mp4"
  local runs=20 start end
  start=$(date +%s%N)
  for _ in $(seq $runs); do ffmpeg -hide_banner -i "$tmp/small.mp4" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  probe_us=$(( (end - start) / runs / 1000 ))
}

# bench_case_us NAME: prints the time of the benchmark case NAME of $bin in
# microseconds, one decimal.
bench_case_us() {
  "$bin" --benchmark_filter="$1" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="$1" '$0 ~ name { t=$3; u=$5; gsub(/"/, "", u); if (u == "ns") t = t / 1000; if (u == "ms") t = t * 1000; printf "%.1f", t }'
}
