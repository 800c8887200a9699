#!/usr/bin/env bash
# Commands per second through the server agent's long poll against the fake
# platform on loopback: a dataset `count` over 1,000,000 rows, split into
# the platform round trip (a command that runs nothing) and the query alone
# (the store answering the same question in process).
# usage: bench/agent/run.sh [build-dir]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
bench_run_binary agent "$build"
