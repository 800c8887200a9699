#!/usr/bin/env bash
# Runs every benchmark: Google Benchmark binaries and bench/*/run.sh scripts.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for bin in "$build"/bench/*/bench_*; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin"
done
for script in bench/*/run.sh; do
  echo "== $script"
  BUILD="$build" bash "$script"
done
