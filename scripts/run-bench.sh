#!/usr/bin/env bash
# Runs every benchmark of a build: each bench/NAME/run.sh with the build
# directory as its one argument, and the Google Benchmark binaries of the
# benchmarks that have no script (a script runs its own binary). bench/build
# is left out: it is a cold build of its own (run it by hand, pinned to the
# cores it is measured on).
# usage: scripts/run-bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shopt -s nullglob
for dir in "$root"/bench/*/; do
  name=$(basename "$dir")
  [ "$name" = build ] && continue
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
