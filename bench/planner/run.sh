#!/usr/bin/env bash
# Planning against its anchor: the time of one ffmpeg probe of a small file,
# which every file of a document costs before planning starts. Goal: Normalize
# of a 256-op, 64-segment document under 1 ms.
# usage: bench/planner/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bench_run_binary planner "$build"

bench_tmpdir planner
bench_probe_anchor
plan_us=$(bench_case_us BM_Normalize)
echo "ffmpeg probe of a small file:        ${probe_us} us per run"
echo "Normalize of a 256-op, 64-cut script: ${plan_us} us (goal < 1000 us)"
awk -v p="$plan_us" -v f="$probe_us" 'BEGIN { printf "plan / probe: %.2f %%\n", 100 * p / f }'
