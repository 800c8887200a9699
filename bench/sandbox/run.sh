#!/usr/bin/env bash
# The Python execution service end to end, against an anchor timed in the
# same run:
#   request to answer for print(1) (signed POST /execute, the run's
#   namespaces and tmpfs, egress proxy, runner, static check, limits, answer)
#                                   against python3 -c 'print(1)' started directly,
#                                   with a quiet /tmp and with 100,000 files in a
#                                   1777 folder of /tmp
#                                   goal: at most 0.1 s more, the same in both
#   executions per second at 8 concurrent requests.
# Run it as root to time isolated runs (the service says at its start which
# kind it runs).
# usage: bench/sandbox/run.sh [build-dir]   (RUNS=n overrides the 40 runs)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
[ -x "$build/vux" ] || cmake --build "$build" --target vux
bench_tmpdir sandbox
chmod 755 "$tmp"
python3 "$(dirname "$0")/sandbox_bench.py" "$build/vux" "$tmp" "${RUNS:-40}"
