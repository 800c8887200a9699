#!/usr/bin/env bash
# The Python execution service end to end, against anchors timed in the
# same run:
#   request to result for a trivial program (signed POST /execute, sandbox
#   folder, egress proxy, runner, static check, limits, answer)
#                                   against python3 -c 'pass' started directly
#                                   goal: at most 3x
#   executions per second at 8 concurrent requests.
# usage: bench/sandbox/run.sh [build-dir]   (RUNS=n overrides the 40 runs)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
[ -x "$build/vux" ] || cmake --build "$build" --target vux
bench_tmpdir sandbox
chmod 755 "$tmp"
python3 "$(dirname "$0")/sandbox_bench.py" "$build/vux" "$tmp" "${RUNS:-40}"
