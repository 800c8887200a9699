#!/usr/bin/env bash
# Installs every Debian package that building vux and running its tests need.
# Idempotent: it asks apt only for what is missing, and updates the package
# lists once, only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache make
  # the suites' linker (cmake/deps.cmake)
  lld
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libfmt-dev libicu-dev libsqlite3-dev libssl-dev libzip-dev
  libfreetype-dev libsecret-1-dev
  # the Python sandbox's system-call filter (linked statically)
  libseccomp-dev
  # image codecs (linked statically) and the HEIF command-line decoder
  libjpeg-dev libgif-dev libwebp-dev libheif-examples
  # static archives linked into the executable (cmake/LINKING.md)
  zlib1g-dev libpng-dev libbrotli-dev
  # build-time font preparation (scripts/brand-fonts.sh; npm comes with Node.js)
  python3-fonttools
  # run-time and test-time peers
  ffmpeg sqlite3 python3 dbus dbus-x11 gnome-keyring libsecret-tools
  espeak-ng curl tmux procps fonts-dejavu-core
  # HEIF photos: heif-convert converts them, heif-enc makes the test files
  libheif-examples
  # titles and captions in Japanese, Chinese and Korean: libass falls back to
  # these through fontconfig
  fonts-noto-cjk
  # the face engine (built into a module that vux opens on first use) with its
  # frontal-face cascades; photographs with faces for the detector's tests
  libopencv-objdetect-dev opencv-data python3-skimage opencv-doc
  # JPEG contact sheets of the speaker-side request
  libjpeg-dev
  # the slideshow page is played in a headless browser by its tests
  chromium
  # the image-edit runtime runs on Node.js; its tests run a stand-in runtime
  nodejs
  # the camera ingest server: SSH/SFTP transport (opened on first use) and
  # the FTPS and SFTP clients its tests drive
  libssh-dev lftp openssh-client
  # the reference servers of the camera ingest benchmark (bench/camera runs
  # private instances; the system services are never started, see below)
  vsftpd openssh-server
  # benchmarks (nginx is the reference server of bench/slideshow, run on a
  # private configuration; its system service is never started, see below)
  hyperfine wrk nginx
)

# The brand fonts are fetched with npm; Debian's npm when no Node.js is there.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The S3-compatible store of the artifact service's tests, from npm, kept in
# the repository's tools folder (not committed).
install_s3rver() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tools/s3rver"
  if [ ! -x "$dir/node_modules/.bin/s3rver" ] && command -v npm >/dev/null 2>&1; then
    mkdir -p "$dir"
    (cd "$dir" && npm install --silent --no-audit --no-fund --prefix . s3rver@3.7.1 >/dev/null) ||
      echo "install-deps: s3rver could not be installed; the object store tests will fail" >&2
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_s3rver
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the dpkg lock (parallel builds on one machine): wait for it.
apt_opts=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${apt_opts[@]}" update -q
# Packages that ship a daemon (vsftpd, openssh-server, nginx) must not start it:
# where the machine has no policy denying service starts, one is put in place
# for the install and taken away after it.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
status=0
$SUDO apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}" || status=$?
if [ -n "$made_policy" ]; then $SUDO rm -f "$policy"; fi
[ "$status" -eq 0 ] || exit "$status"
# Nor start them at the next boot: the services installed just now are
# switched off (a server that was there before is left as it was).
for p in "${missing[@]}"; do
  case "$p" in
    vsftpd) unit=vsftpd.service ;;
    openssh-server) unit=ssh.service ;;
    nginx) unit=nginx.service ;;
    *) continue ;;
  esac
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true; fi
done
install_s3rver
