#!/usr/bin/env bash
# Start-up cost of vux, against anchors timed in the same run:
#   vux --version                  against /bin/true       goal: at most 3x
#   vux whoami (cached token)      against curl of the same request to the
#                                  same local fake         goal: at most 1.2x
# and the number of shared objects `vux --version` maps.
#
# The machine may be busy (other builds): the commands are timed in several
# interleaved rounds with hyperfine, and the ratios are given on the fastest
# run (the least disturbed) and on the median.
#
# usage: bench/startup/run.sh [build-dir]   (RUNS=n overrides the 500 runs
# per command)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
runs=${RUNS:-500}
rounds=5
vux="$build/vux"
server="$build/bench/startup/bench_startup_server"
for tool in hyperfine curl python3; do
  command -v "$tool" >/dev/null || { echo "startup bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$vux" ] && [ -x "$server" ] || cmake --build "$build" --target vux bench_startup_server

bench_tmpdir startup
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The fake serves until its standard input (fd 3 here) closes.
mkfifo "$tmp/ctl"
"$server" <"$tmp/ctl" >"$tmp/server.out" &
server_pid=$!
exec 3>"$tmp/ctl"
i=0
until [ -s "$tmp/server.out" ]; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "startup bench: the fake server did not start" >&2; exit 1; }
  sleep 0.05
done
url=$(head -n 1 "$tmp/server.out")

# A private home with a login saved in the configuration file (no keyring), so
# whoami finds a cached access token and makes exactly one request.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
export VUX_NO_UPDATE_CHECK=1 VUX_DISABLE_KEYRING=1
unset VUX_TOKEN VUX_BASE_URL
mkdir -p "$HOME"
"$vux" login --base-url "$url" --token bench-pat >/dev/null
"$vux" whoami >/dev/null

curl_cmd="curl -sS --fail -H 'Authorization: Bearer bench-access' $url/api/cli-tokens/whoami"
eval "$curl_cmd" >/dev/null

per_round=$((runs / rounds))
[ $per_round -ge 1 ] || per_round=1
r=1
while [ $r -le $rounds ]; do
  hyperfine -N --style none --warmup 10 --runs "$per_round" --export-json "$tmp/round$r.json" \
    /bin/true "$vux --version" "$curl_cmd" "$vux whoami" >/dev/null 2>"$tmp/hyperfine.err" ||
    { cat "$tmp/hyperfine.err" >&2; exit 1; }
  r=$((r + 1))
done

exec 3>&-
wait "$server_pid" || true
server_pid=""
counts=$(sed -n 2p "$tmp/server.out")

objects=$(LD_DEBUG=files LD_DEBUG_OUTPUT="$tmp/ld" "$vux" --version >/dev/null && cat "$tmp"/ld.* |
  sed -n 's/.*file=\([^ ]*\) \[[0-9]*\];  \(needed by\|dynamically loaded by\).*/\1/p' | sort -u)

python3 - "$tmp" "$rounds" "$per_round" "$counts" "$objects" <<'EOF'
import json, statistics, sys
tmp, rounds, per_round, counts, objects = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
times = {}
for r in range(1, rounds + 1):
    for res in json.load(open(f"{tmp}/round{r}.json"))["results"]:
        times.setdefault(res["command"], []).extend(res["times"])
names = list(times)
true_, version, curl, whoami = names
label = {true_: "/bin/true", version: "vux --version", curl: "curl (same request)", whoami: "vux whoami (cached token)"}
def stats(c):
    t = sorted(times[c])
    return t[0] * 1e3, t[len(t) // 10] * 1e3, statistics.median(t) * 1e3
print(f"{'command':28} {'min ms':>8} {'p10 ms':>8} {'median ms':>10}   ({rounds} rounds x {per_round} runs)")
for c in names:
    mn, p10, med = stats(c)
    print(f"{label[c]:28} {mn:8.3f} {p10:8.3f} {med:10.3f}")
def ratio(a, b, goal, what):
    (amin, _, amed), (bmin, _, bmed) = stats(a), stats(b)
    verdict = "met" if amin / bmin <= goal else "MISSED"
    print(f"{what:40} fastest {amin / bmin:5.2f}x  median {amed / bmed:5.2f}x  goal <= {goal}x: {verdict}")
print()
ratio(version, true_, 3.0, "vux --version / /bin/true")
ratio(whoami, curl, 1.2, "vux whoami / curl")
parts = counts.split()
exchanges = int(parts[parts.index("exchange") + 1]) if "exchange" in parts else -1
if exchanges == 1:
    print(f"fake server requests: {counts} (one exchange at login: every whoami used the cached token)")
else:
    print(f"WARNING: fake server requests: {counts}: whoami did not run on the cached token")
objs = objects.split()
print(f"shared objects mapped by vux --version: {len(objs)} ({' '.join(objs)})")
EOF
