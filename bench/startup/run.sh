#!/usr/bin/env bash
# Start-up cost of `vux --version` and `vux --help` against a bare program
# linked with the same libraries.
# usage: bench/startup/run.sh [build-dir]   (RUNS=n overrides the 200 runs)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
runs=${RUNS:-200}
vux="$build/vux"
anchor="$build/bench/startup/bench_startup_anchor"
[ -x "$vux" ] && [ -x "$anchor" ] || cmake --build "$build" --target vux bench_startup_anchor
export VUX_NO_UPDATE_CHECK=1

# Mean wall time per run in microseconds.
time_runs() {
  start=$(date +%s%N)
  i=0
  while [ $i -lt "$runs" ]; do "$@" >/dev/null 2>&1; i=$((i + 1)); done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

base=$(time_runs "$anchor")
ver=$(time_runs "$vux" --version)
hlp=$(time_runs "$vux" --help)
echo "anchor         ${base} us"
echo "vux --version  ${ver} us  ratio $(awk "BEGIN{printf \"%.2f\", $ver/$base}")"
echo "vux --help     ${hlp} us  ratio $(awk "BEGIN{printf \"%.2f\", $hlp/$base}")"
echo "goal: ratio <= 1.5 and a few ms"
