#!/usr/bin/env bash
# Signed requests per second through the artifact service frame (signature,
# JSON and timestamp checks, then a route that admits) with wrk at 200
# connections, against the shallow health answer of the same server in the
# same run; and the count of accepted requests on both sides, so that none
# is lost. A quarter of the bodies carry a wrong signature and are refused.
# Goal: the signed route keeps at least half the rate of the static answer.
#
# usage: bench/artifacts/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_build_dir "${1:-}"
server="$build/bench/artifacts/artifacts_bench_server"
[ -x "$server" ] || cmake --build "$build" --target artifacts_bench_server
command -v wrk >/dev/null || { echo "wrk is required (scripts/install-deps.sh)" >&2; exit 1; }
DURATION=${DURATION:-10s}

bench_tmpdir artifacts
mkfifo "$tmp/ctl"
"$server" "$tmp/bodies" 2000 <"$tmp/ctl" >"$tmp/server.out" &
server_pid=$!
exec 3>"$tmp/ctl"
for _ in $(seq 100); do [ -s "$tmp/server.out" ] && break; sleep 0.05; done
port=$(sed -n 1p "$tmp/server.out")
url="http://127.0.0.1:$port"

echo "== static: GET /health (200 connections, $DURATION)"
wrk -t4 -c200 -d"$DURATION" "$url/health" | tee "$tmp/static.txt"
echo "== signed: POST /bench (200 connections, $DURATION, 3 of 4 bodies signed right)"
wrk -t4 -c200 -d"$DURATION" -s "$here/signed.lua" "$url/bench" -- "$tmp/bodies" | tee "$tmp/signed.txt"

exec 3>&-
wait "$server_pid"
server_accepted=$(sed -n 's/^accepted //p' "$tmp/server.out")
client_accepted=$(sed -n 's/^client accepted \([0-9]*\).*/\1/p' "$tmp/signed.txt")
static_rps=$(sed -n 's/^Requests\/sec: *//p' "$tmp/static.txt")
signed_rps=$(sed -n 's/^Requests\/sec: *//p' "$tmp/signed.txt")
echo "static ${static_rps} req/s, signed ${signed_rps} req/s"
echo "accepted: server ${server_accepted}, client ${client_accepted} (the server may count requests still in flight when wrk stopped)"
if [ "$server_accepted" -lt "$client_accepted" ]; then
  echo "FAIL: the client saw more acceptances than the route made" >&2
  exit 1
fi
