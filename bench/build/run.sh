#!/usr/bin/env bash
# The cost of building vux: a cold configure and build of the whole tree in a
# fresh build folder, with the flags of `make test` (Ninja, RelWithDebInfo,
# warnings as errors) and without ccache. Prints
#   - the build's CPU-seconds: the sum of the durations of its steps in
#     .ninja_log (each step runs on one core, so on a machine busy with other
#     work this is an upper bound),
#   - the wall time of the configure and of the build,
#   - the 20 costliest steps,
#   - the cost per top folder (src/<package>, tests/<suite>, ...) and per
#     kind of step (compile, precompiled header, link/archive, other).
# Pinned to two cores it is the CI figure:
#   taskset -c 0,1 bench/build/run.sh
# It builds with as many jobs as the cores it may use (`nproc`, as
# `make test` does).
#
# usage: bench/build/run.sh [build-dir]
#   build-dir: the folder to build in; it must not exist yet and is kept
#   afterwards (its .ninja_log for a closer look). Without it the build goes
#   to a temporary folder that is removed at the end.
# CMAKE_FLAGS adds configure flags (e.g. CMAKE_FLAGS=-DVUX_BENCH=OFF).
# Never run by scripts/run-bench.sh: it is a cold build, not a benchmark of
# a build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in cmake ninja python3; do
  command -v "$tool" >/dev/null || { echo "build bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ -n "${1:-}" ]; then
  [ -e "$1" ] && { echo "build bench: $1 exists; give a folder that does not" >&2; exit 1; }
  mkdir -p "$1"
  build=$(cd "$1" && pwd)
else
  build=$(mktemp -d "/tmp/vux-bench-build.XXXXXX")
  trap 'rm -rf "$build"' EXIT
fi

export CCACHE_DISABLE=1
jobs=$(nproc)
echo "build bench: $root -> $build, $jobs jobs on cores $(taskset -pc $$ 2>/dev/null | sed 's/.*: //')"

t0=$(date +%s%N)
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_WERROR=ON ${CMAKE_FLAGS:-} \
  >"$build/configure.log" 2>&1 || { tail -n 50 "$build/configure.log" >&2; exit 1; }
t1=$(date +%s%N)
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 80 "$build/build.log" >&2; exit 1; }
t2=$(date +%s%N)

python3 "$root/bench/build/ninja_log.py" "$build" "$(( (t1 - t0) / 1000000 ))" "$(( (t2 - t1) / 1000000 ))"
