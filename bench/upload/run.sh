#!/usr/bin/env bash
# Upload throughput of `vux media upload` (multipart, 16 MiB parts, 4 part
# workers) against `curl -T` of the same bytes to the same fake storage on
# loopback, in the same run; and the peak memory of vux for a 1 GiB file
# against a 256 MiB one (it must not grow with the file).
# Goals: vux throughput >= 0.9 x curl's; peak memory flat.
#
# usage: bench/upload/run.sh [build-dir]   (default: $BUILD, then build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=${1:-${BUILD:-build}}
vux="$build/vux"
server="$build/bench/upload/upload_fake_storage"
[ -x "$vux" ] && [ -x "$server" ] || { echo "build vux and upload_fake_storage first (a build with tests)" >&2; exit 1; }
command -v curl >/dev/null && command -v python3 >/dev/null || { echo "curl and python3 are required" >&2; exit 1; }
SIZE_MIB=${SIZE_MIB:-1024}

bench_tmpdir upload
mkfifo "$tmp/ctl"
"$server" <"$tmp/ctl" >"$tmp/server.out" &
server_pid=$!
exec 3>"$tmp/ctl"  # the server serves until this closes
trap 'exec 3>&-; wait $server_pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ "$(wc -l <"$tmp/server.out")" -ge 2 ] && break; sleep 0.05; done
base_url=$(sed -n 1p "$tmp/server.out")
curl_url=$(sed -n 2p "$tmp/server.out")

# Sparse files: the bytes are zeros read from the page cache, so the disk
# plays no part.
truncate -s "${SIZE_MIB}M" "$tmp/big.bin"
truncate -s 256M "$tmp/small.bin"

# run CMD...: prints "<seconds> <peak RSS KiB>" of one run.
run() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
dt = time.monotonic() - t
if p.returncode != 0:
    sys.stderr.write(p.stderr.decode(errors="replace"))
    sys.exit(p.returncode)
print(f"{dt:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}
stored() { curl -s "$base_url/bench/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytes"])'; }

export VUX_BASE_URL="$base_url" VUX_TOKEN=pat-fake-platform VUX_DISABLE_KEYRING=1 VUX_NO_UPDATE_CHECK=1
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$HOME"

before=$(stored)
read -r curl_s curl_rss < <(run curl -sS -f -H "Expect:" -T "$tmp/big.bin" "$curl_url")
after=$(stored)
[ $((after - before)) -eq $((SIZE_MIB * 1048576)) ] || { echo "curl: storage got $((after - before)) bytes" >&2; exit 1; }

before=$after
read -r vux_s vux_rss < <(run "$vux" media upload "$tmp/big.bin" --album Bench)
after=$(stored)
[ $((after - before)) -eq $((SIZE_MIB * 1048576)) ] || { echo "vux: storage got $((after - before)) bytes" >&2; exit 1; }
read -r _ small_rss < <(run "$vux" media upload "$tmp/small.bin" --album Bench)

awk -v size="$SIZE_MIB" -v c="$curl_s" -v v="$vux_s" -v vr="$vux_rss" -v sr="$small_rss" -v cr="$curl_rss" 'BEGIN {
  printf "curl -T           %7.0f MiB/s  (%.2f s, peak %d MiB)\n", size / c, c, cr / 1024
  printf "vux media upload  %7.0f MiB/s  (%.2f s, peak %d MiB)  ratio %.2f\n", size / v, v, vr / 1024, c / v
  printf "vux peak memory: %d MiB for %d MiB, %d MiB for 256 MiB\n", vr / 1024, size, sr / 1024
  printf "goal: ratio >= 0.90 and the peak memory the same for both sizes (within 16 MiB)\n"
}'
