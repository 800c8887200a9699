#!/usr/bin/env bash
# Cached image hits per second of the slideshow server (album mode, the media
# cache warmed by one request per image) with wrk, against the same files
# served by Debian's nginx on loopback in the same run, on a private
# configuration with as many workers as this script may use cores. Both
# answer the same paths in turn, rounds alternating vux, nginx, nginx, vux.
# Goal: at least 0.5x nginx.
#
# usage: bench/slideshow/run.sh [build-dir]   (DURATION=10s, CONNECTIONS=64)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_build_dir "${1:-}"
platform=$(bench_target slideshow_bench_platform slideshow)
vux=$(bench_target vux)
command -v wrk >/dev/null || { echo "wrk is required (scripts/install-deps.sh)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is required (scripts/install-deps.sh)" >&2; exit 1; }
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
bench_tmpdir slideshow

# Four noisy photographs of about 250 KB, where both servers find them under
# the same path.
images="$tmp/www/api/images/variant"
mkdir -p "$images" "$tmp/src"
for i in 1 2 3 4; do
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1280:rate=1,hue=h=$((i * 60)),noise=alls=10:allf=u" -frames:v 1 \
    -q:v 3 "$tmp/src/photo-$i.jpg"
done
cp "$tmp"/src/*.jpg "$images/"
ls -l "$tmp"/src/*.jpg | awk '{ printf "%s %d bytes\n", $NF, $5 }' | sed "s|$tmp/src/||"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The platform the album comes from; it ends when its input closes.
mkfifo "$tmp/platform.in" "$tmp/platform.out"
"$platform" "$tmp/src" <"$tmp/platform.in" >"$tmp/platform.out" &
exec {platform_fd}>"$tmp/platform.in"
read -r base_url <"$tmp/platform.out"

# The slideshow; the browser it opens is a stub that records the address.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" VUX_DISABLE_KEYRING=1 VUX_NO_UPDATE_CHECK=1 \
  VUX_BASE_URL="$base_url" VUX_TOKEN=pat-fake-platform
mkdir -p "$HOME/bin"
printf '#!/bin/sh\necho "$1" > "%s/browser.url"\n' "$HOME" >"$HOME/bin/xdg-open"
chmod +x "$HOME/bin/xdg-open"
PATH="$HOME/bin:$PATH" "$vux" media slideshow --album Bench --cache-dir "$tmp/cache" 2>"$tmp/vux.err" &
vux_pid=$!
for _ in $(seq 200); do [ -s "$HOME/browser.url" ] && break; sleep 0.05; done
[ -s "$HOME/browser.url" ] || { cat "$tmp/vux.err" >&2; exit 1; }
vux_url=$(sed 's|^\(http://[^/]*\).*|\1|' "$HOME/browser.url")

# nginx as this user, on a private configuration and a free high port.
ngx="$tmp/nginx"
mkdir -p "$ngx"
ngx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$ngx/nginx.conf" <<CONF
$user_line
worker_processes $(nproc);
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { image/jpeg jpg; }
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    root $tmp/www;
  }
}
CONF
"$nginx" -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" &
ngx_pid=$!
ngx_url="http://127.0.0.1:$ngx_port"

stop() {
  kill "$vux_pid" "$ngx_pid" 2>/dev/null || true
  wait "$vux_pid" "$ngx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap stop EXIT

# Warm the cache, then check that both servers answer every image whole.
for f in "$tmp"/src/*.jpg; do
  curl -sf -o /dev/null "$vux_url/api/images/variant/$(basename "$f")"
done
for _ in $(seq 200); do [ "$(ls "$tmp/cache" | wc -l)" -eq 4 ] && break; sleep 0.05; done
[ "$(ls "$tmp/cache" | wc -l)" -eq 4 ] || { echo "the cache did not store the four images" >&2; exit 1; }
for _ in $(seq 100); do curl -sf -o /dev/null "$ngx_url/api/images/variant/photo-1.jpg" && break; sleep 0.05; done
for f in "$tmp"/src/*.jpg; do
  for url in "$vux_url" "$ngx_url"; do
    curl -sf "$url/api/images/variant/$(basename "$f")" | cmp -s - "$f" || { echo "$url did not serve $f whole" >&2; exit 1; }
  done
done

# wrk cycles over the four images.
cat >"$tmp/images.lua" <<'LUA'
local n = 0
request = function()
  n = n % 4 + 1
  return wrk.format("GET", "/api/images/variant/photo-" .. n .. ".jpg")
end
LUA
rate() {  # URL: requests per second of one wrk run
  wrk -t2 -c"$CONNECTIONS" -d"$DURATION" -s "$tmp/images.lua" "$1" >"$tmp/wrk.txt"
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then cat "$tmp/wrk.txt" >&2; echo "errors from $1" >&2; exit 1; fi
  sed -n 's/^Requests\/sec: *//p' "$tmp/wrk.txt"
}
v1=$(rate "$vux_url"); n1=$(rate "$ngx_url"); n2=$(rate "$ngx_url"); v2=$(rate "$vux_url")
echo "vux slideshow cache hits: $v1, $v2 req/s ($CONNECTIONS connections, $DURATION each)"
echo "nginx, same files:        $n1, $n2 req/s"
awk -v a="$v1" -v b="$v2" -v c="$n1" -v d="$n2" 'BEGIN { printf "ratio: %.3f of nginx (goal >= 0.5)\n", (a + b) / (c + d) }'
