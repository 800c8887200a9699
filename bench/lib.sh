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

# bench_target TARGET [SUBDIR]: prints the path of the executable TARGET of
# $build (under bench/SUBDIR when given), building it first when missing.
bench_target() {
  local path="$build/${2:+bench/$2/}$1"
  [ -x "$path" ] || cmake --build "$build" --target "$1" >&2
  echo "$path"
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

# bench_fake_gemini ARGS...: starts the fake Gemini of bench/gemini (built
# first when missing) with ARGS and points vux at it with a private home
# under $tmp: exports HOME, XDG_CONFIG_HOME, GEMINI_API_KEY and
# GOOGLE_GEMINI_BASE_URL. The fake ends with the script (its input closes).
bench_fake_gemini() {
  local fake url
  fake=$(bench_target gemini_bench_fake gemini)
  mkfifo "$tmp/gemini.in" "$tmp/gemini.out"
  "$fake" "$@" <"$tmp/gemini.in" >"$tmp/gemini.out" &
  exec {bench_gemini_fd}>"$tmp/gemini.in"
  read -r url <"$tmp/gemini.out" || { echo "the fake Gemini did not start" >&2; exit 1; }
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" VUX_DISABLE_KEYRING=1 VUX_NO_UPDATE_CHECK=1 \
    GEMINI_API_KEY=bench-key GOOGLE_GEMINI_BASE_URL="$url"
  mkdir -p "$HOME"
}

# bench_ffmpeg_capture DIR...: writes $tmp/ffmpeg, a wrapper of the real
# ffmpeg (set as $real_ffmpeg) to pass to vux with --ffmpeg. Each run it
# starts records its argument vector as NUL-separated words in
# $tmp/runs/<start time>, and hard-links the files at the top of every DIR
# into $tmp/keep/<start time>/<DIR>, so that bench_ffmpeg_replay can put
# back what vux writes for ffmpeg and removes after the run.
bench_ffmpeg_capture() {
  real_ffmpeg=$(command -v ffmpeg)
  mkdir -p "$tmp/runs" "$tmp/keep"
  {
    echo '#!/usr/bin/env bash'
    echo "n=\$(date +%s%N)-\$\$"
    for d in "$@"; do
      echo "mkdir -p '$tmp/keep/'\$n'$d' && find '$d' -maxdepth 1 -type f -exec ln -f -t '$tmp/keep/'\$n'$d' {} + 2>/dev/null"
    done
    echo "printf '%s\\0' \"\$@\" >'$tmp/runs/'\$n"
    echo "exec '$real_ffmpeg' \"\$@\""
  } >"$tmp/ffmpeg"
  # The timing wrapper of bench_ffmpeg_replay's profiled run: the start and
  # end of every ffmpeg run, in nanoseconds, one line each.
  {
    echo '#!/usr/bin/env bash'
    echo "s=\$(date +%s%N)"
    echo "'$real_ffmpeg' \"\$@\""
    echo "rc=\$?"
    echo "echo \"\$s \$(date +%s%N)\" >>'$tmp/ffmpeg-times'"
    echo "exit \$rc"
  } >"$tmp/ffmpeg-timed"
  chmod +x "$tmp/ffmpeg" "$tmp/ffmpeg-timed"
}

# bench_ffmpeg_replay ROUNDS GOAL VUX ARGS...: after a captured run, times
# the vux command (given the real ffmpeg; "{n}" in an argument becomes the
# round number) against the recorded ffmpeg runs replayed directly, in
# alternating rounds; prints both sides, the overhead ratio against GOAL,
# the peak memory of the vux runs, and the time one more vux run spends
# outside ffmpeg (bench/ffmpeg_replay.py).
bench_ffmpeg_replay() {
  local rounds=$1 goal=$2
  shift 2
  python3 "$root/bench/ffmpeg_replay.py" "$tmp/runs" "$tmp/keep" "$real_ffmpeg" "$tmp/ffmpeg-timed" \
    "$tmp/ffmpeg-times" "$rounds" "$goal" -- "$@"
}
