#!/usr/bin/env bash
# Runs every benchmark of a build: each bench/NAME/run.sh with the build
# directory as its one argument, and the Google Benchmark binaries of the
# benchmarks that have no script (a script runs its own binary).
# usage: scripts/run-bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shopt -s nullglob
for dir in "$root"/bench/*/; do
  name=$(basename "$dir")
  if [ -f "$dir/run.sh" ]; then
    echo "== bench/$name/run.sh"
    bash "$dir/run.sh" "$build"
    continue
  fi
  for bin in "$build/bench/$name"/bench_*; do
    [ -x "$bin" ] || continue
    echo "== $(basename "$bin")"
    "$bin"
  done
done
