#!/usr/bin/env bash
# Edit-language parsing against its anchor: the time of one ffmpeg probe of a
# small file. Goal: ParseText >= 50 MB/s and a 256-op parse under 1 % of the
# probe.
# usage: bench/vuro/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bench_run_binary vuro "$build"

bench_tmpdir vuro
bench_probe_anchor
parse_us=$(bench_case_us BM_ParseText)
echo "ffmpeg probe of a small file: ${probe_us} us per run"
echo "ParseText of a 256-op script:  ${parse_us} us"
awk -v p="$parse_us" -v f="$probe_us" 'BEGIN { printf "parse / probe: %.3f %%\n", 100 * p / f }'
