#!/usr/bin/env bash
# Runs every test suite of a build directory with CTest, in parallel.
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
# Tests that talk to the OS keyring need a session bus; they start their own.
exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
