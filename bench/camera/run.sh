#!/usr/bin/env bash
# Upload throughput of the camera ingest server (`vux serve c2c-service`)
# against the reference servers on loopback, in the same run, with the same
# clients and the same 1 GiB file:
#   FTPS: `curl --ssl-reqd -T` to vux, and to vsftpd with TLS
#         (anonymous upload, a private configuration and a certificate made
#         here, run as the current user on a high port)
#   SFTP: OpenSSH `sftp` to vux (password), and to a private sshd with
#         OpenSSH's sftp-server (its own host key and authorized key)
# The time of a vux upload runs until the client has its final reply, so it
# includes the ingest into the fake platform (shown apart, from the server's
# log line). Each pair is run ROUNDS times (default 3), interleaved; the
# ratio is given on the best run of each.
# Goal: vux throughput >= 0.8 x the reference's, for FTPS and for SFTP.
#
# usage: bench/camera/run.sh [build-dir]   (SIZE_MIB=n overrides 1024)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_build_dir "${1:-}"
vux="$build/vux"
fake="$build/bench/upload/upload_fake_storage"  # the fake platform of bench/upload
[ -x "$vux" ] && [ -x "$fake" ] || cmake --build "$build" --target vux upload_fake_storage
for tool in curl sftp ssh-keygen openssl setsid python3 /usr/sbin/vsftpd /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || { echo "camera bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
sftp_server=/usr/lib/openssh/sftp-server
[ -x "$sftp_server" ] || { echo "camera bench: $sftp_server is missing (openssh-server)" >&2; exit 1; }
SIZE_MIB=${SIZE_MIB:-1024}
ROUNDS=${ROUNDS:-3}

tmp=$(mktemp -d "/tmp/vux-bench-camera.XXXXXX")
pids=()
made_run_sshd=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -z "$made_run_sshd" ] || rmdir /run/sshd 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# free_port: a free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# wait_listen PORT: until something accepts on 127.0.0.1:PORT.
wait_listen() {
  for _ in $(seq 200); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" \
      2>/dev/null && return 0
    sleep 0.05
  done
  echo "camera bench: nothing listens on port $1" >&2
  exit 1
}

# A sparse file: zeros from the page cache, so the disk read plays no part
# (neither transport compresses).
truncate -s "${SIZE_MIB}M" "$tmp/C0001.MP4"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 2 -subj /CN=127.0.0.1 2>/dev/null

# ---- the fake platform and vux
mkfifo "$tmp/ctl"
"$fake" <"$tmp/ctl" >"$tmp/fake.out" &
pids+=($!)
exec 3>"$tmp/ctl"
for _ in $(seq 200); do [ "$(wc -l <"$tmp/fake.out")" -ge 2 ] && break; sleep 0.05; done
fake_url=$(head -n 1 "$tmp/fake.out")
[ -n "$fake_url" ] || { echo "camera bench: the fake platform did not start" >&2; exit 1; }

vux_ftp=$(free_port)
vux_sftp=$(free_port)
TOR_VAN_API_URL="$fake_url" C2C_AUTH_SHARED_SECRET=bench-secret C2C_SPOOL_DIR="$tmp/vux-spool" \
  C2C_TLS_CERT_FILE="$tmp/cert.pem" C2C_TLS_KEY_FILE="$tmp/key.pem" VUX_NO_UPDATE_CHECK=1 HOME="$tmp" \
  "$vux" serve c2c-service --listen "127.0.0.1:$vux_ftp" --sftp-listen "127.0.0.1:$vux_sftp" 2>"$tmp/vux.log" &
pids+=($!)

# ---- vsftpd: anonymous upload into its own folder, TLS required
mkdir -p "$tmp/ftproot/up" "$tmp/vsftpd-empty"
chmod 755 "$tmp/ftproot"
chmod 777 "$tmp/ftproot/up"
vs_port=$(free_port)
vs_pasv=$(python3 -c 'import random; print(random.randrange(40000, 60000, 100))')
cat >"$tmp/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$tmp/ftproot
write_enable=YES
anon_upload_enable=YES
anon_umask=077
local_enable=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
rsa_cert_file=$tmp/cert.pem
rsa_private_key_file=$tmp/key.pem
pasv_min_port=$vs_pasv
pasv_max_port=$((vs_pasv + 99))
xferlog_enable=NO
vsftpd_log_file=$tmp/vsftpd.log
secure_chroot_dir=$tmp/vsftpd-empty
CONF
# vsftpd writes its start-up errors to its standard input.
: >"$tmp/vsftpd.err"
/usr/sbin/vsftpd "$tmp/vsftpd.conf" 0<>"$tmp/vsftpd.err" &
pids+=($!)

# ---- sshd with sftp-server, one authorized key
ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd_host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
mkdir -p "$tmp/sftproot"
ssh_port=$(free_port)
cat >"$tmp/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $tmp/sshd_host_key
PidFile none
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
Subsystem sftp $sftp_server
CONF
# Run as root, sshd wants its privilege separation folder (made by the
# system service otherwise).
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd
  made_run_sshd=1
fi
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
pids+=($!)

wait_listen "$vux_ftp"
wait_listen "$vux_sftp"
wait_listen "$vs_port" || { cat "$tmp/vsftpd.err" >&2; exit 1; }
wait_listen "$ssh_port"

printf '#!/bin/sh\necho bench-pw\n' >"$tmp/askpass"
chmod 700 "$tmp/askpass"
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)

# timed CMD...: runs CMD, prints its wall time in seconds.
timed() {
  local start end
  start=$(date +%s%N)
  "$@" >"$tmp/client.out" 2>&1 || { cat "$tmp/client.out" >&2; echo "camera bench: failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'
}
stored() { curl -s "$fake_url/bench/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["bytes"])'; }
size=$((SIZE_MIB * 1048576))
check_size() {
  local got
  got=$(stat -c %s "$2" 2>/dev/null || echo 0)
  [ "$got" -eq "$size" ] || { echo "camera bench: $1 stored $got bytes" >&2; exit 1; }
  rm -f "$2"
}
# ingest_secs N: the ingest time of the Nth ingest log line of vux, seconds.
ingest_secs() {
  for _ in $(seq 100); do
    [ "$(grep -c ' → album "Bench" (media ' "$tmp/vux.log")" -ge "$1" ] && break
    sleep 0.05
  done
  grep ' → album "Bench" (media ' "$tmp/vux.log" | sed -n "${1}p" | sed 's/.* in //' |
    python3 -c '
import re, sys
t = sys.stdin.read().strip(); s = 0.0
for v, u in re.findall(r"([0-9.]+)(ms|µs|us|ns|s|m|h)", t):
    s += float(v) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}[u]
print(f"{s:.3f}")'
}

results="$tmp/results"
: >"$results"
ingests=0
for round in $(seq "$ROUNDS"); do
  # FTPS
  t=$(timed curl -sS --ssl-reqd --insecure -T "$tmp/C0001.MP4" "ftp://anonymous:@127.0.0.1:$vs_port/up/C0001.MP4")
  check_size vsftpd "$tmp/ftproot/up/C0001.MP4"
  echo "ftps ref $t" >>"$results"
  before=$(stored)
  t=$(timed curl -sS --ssl-reqd --insecure -T "$tmp/C0001.MP4" "ftp://bench:bench-pw@127.0.0.1:$vux_ftp/DCIM/C0001.MP4")
  ingests=$((ingests + 1))
  [ $(($(stored) - before)) -eq "$size" ] || { echo "camera bench: vux FTPS ingest incomplete" >&2; exit 1; }
  echo "ftps vux $t $(ingest_secs $ingests)" >>"$results"
  # SFTP
  t=$(timed sftp -q -i "$tmp/client_key" -P "$ssh_port" "${ssh_opts[@]}" -b - "$(id -un)@127.0.0.1" \
    <<<"put $tmp/C0001.MP4 $tmp/sftproot/C0001.MP4")
  check_size sshd "$tmp/sftproot/C0001.MP4"
  echo "sftp ref $t" >>"$results"
  before=$(stored)
  t=$(SSH_ASKPASS="$tmp/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 timed setsid -w sftp -q -P "$vux_sftp" \
    "${ssh_opts[@]}" -o PreferredAuthentications=password bench@127.0.0.1 <<<"put $tmp/C0001.MP4 /DCIM/C0001.MP4")
  ingests=$((ingests + 1))
  [ $(($(stored) - before)) -eq "$size" ] || { echo "camera bench: vux SFTP ingest incomplete" >&2; exit 1; }
  echo "sftp vux $t $(ingest_secs $ingests)" >>"$results"
done

python3 - "$results" "$SIZE_MIB" "$ROUNDS" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
size, rounds = int(sys.argv[2]), sys.argv[3]
print(f"camera ingest upload of {size} MiB, best of {rounds} rounds (MiB/s; a vux time runs to the final reply and includes the ingest)")
for proto, ref_name in (("ftps", "vsftpd (curl --ssl-reqd -T)"), ("sftp", "sshd + sftp-server (sftp put)")):
    ref = min(float(r[2]) for r in rows if r[0] == proto and r[1] == "ref")
    vux = min((float(r[2]), float(r[3])) for r in rows if r[0] == proto and r[1] == "vux")
    ratio = ref / vux[0]
    wire = vux[0] - vux[1]
    print(f"{proto.upper()}  reference {ref_name:32s} {size / ref:7.0f} MiB/s ({ref:.2f} s)")
    print(f"      vux c2c-service {'':28s} {size / vux[0]:7.0f} MiB/s ({vux[0]:.2f} s, of which ingest {vux[1]:.2f} s;"
          f" receiving alone {size / wire:.0f} MiB/s)  ratio {ratio:.2f} {'ok' if ratio >= 0.8 else 'BELOW GOAL'}")
print("goal: ratio >= 0.80 for FTPS and for SFTP")
PY
