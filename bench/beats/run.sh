#!/usr/bin/env bash
# Beat detection: tempo accuracy on a held set of 27 generated tracks (60 to
# 190 BPM; straight drums, swung drums, plucked chords after 1.5 s of
# silence) as the share within 4 % of the true tempo (goal >= 90 %), and the
# analysis time of a 3-minute MP3 track against ffmpeg's decode of the same
# window (goal: analysis <= 0.2 x decode).
# usage: bench/beats/run.sh [build-dir]
set -euo pipefail
build=${1:-${BUILD:-build}}
. "$(dirname "$0")/../lib.sh"
bin="$build/bench/beats/beatbench"
[ -x "$bin" ] || cmake --build "$build" --target beatbench
bench_tmpdir beats
"$bin" "$tmp"
