#!/usr/bin/env bash
# Prepares the brand fonts that the executable embeds, with their licence
# texts, from npm packages that ship them under the SIL Open Font License:
#   Inter (Regular, Medium, SemiBold, Bold), Instrument Serif Italic and
#   M PLUS Rounded 1c Bold as TrueType files; Lalezar only as web fonts split
#   by script, which are joined back into one TrueType font with fontTools.
#
# Usage: brand-fonts.sh OUTDIR
#
# The package tarballs are pinned by version and SHA-256 and kept in a cache
# (VUX_DEPS_CACHE, else $XDG_CACHE_HOME/vux-deps, else ~/.cache/vux-deps), so
# a rebuild needs no network. Every output is written under a temporary name
# and renamed into place. Needs npm and Debian's python3-fonttools.
set -euo pipefail

out=${1:?usage: brand-fonts.sh OUTDIR}
cache=${VUX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vux-deps}/npm
python=/usr/bin/python3  # Debian's, which has python3-fonttools

# spec sha256 of the tarball
packages=(
  "@expo-google-fonts/inter@0.4.3 ce7557da2ece87820d79ca4dc58d6f34765d00292361c303e8311acd3eba8884"
  "@expo-google-fonts/instrument-serif@0.4.1 96d3d504c0f31969b0d820031231a4f0ac47991c6aa1dd063f449884edca7a9e"
  "@expo-google-fonts/m-plus-rounded-1c@0.4.4 273d6b5f5a4de023effb8192adfa898806545e6495f6ca062bc19f067eec76bb"
  "@fontsource/lalezar@5.3.0 eeccebe64eb85867a9b78258e325daa1e1743eaee96c7f08a79fe8e7274f832e"
)

mkdir -p "$cache" "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/vux-brandfonts-XXXXXX")
trap 'rm -rf "$work"' EXIT

sha256() { sha256sum "$1" | cut -d' ' -f1; }

# The cached tarball of a package, fetched and checked when missing.
tarball() {
  local spec=$1 want=$2
  local file
  file="$cache/$(echo "${spec#@}" | tr '/@' '--').tgz"
  if [ -f "$file" ] && [ "$(sha256 "$file")" = "$want" ]; then
    echo "$file"
    return
  fi
  local dl="$work/dl"
  rm -rf "$dl" && mkdir -p "$dl"
  (cd "$dl" && npm pack "$spec" --silent >/dev/null)
  local got
  got=$(ls "$dl"/*.tgz)
  if [ "$(sha256 "$got")" != "$want" ]; then
    echo "brand-fonts: $spec: tarball checksum $(sha256 "$got") is not the pinned $want" >&2
    exit 1
  fi
  mv "$got" "$file.tmp.$$" && mv "$file.tmp.$$" "$file"
  echo "$file"
}

for entry in "${packages[@]}"; do
  read -r spec sum <<<"$entry"
  name=${spec%@*}
  dir="$work/${name##*/}"
  mkdir -p "$dir"
  tgz=$(tarball "$spec" "$sum")
  tar -xzf "$tgz" -C "$dir"
done

# Copies one file to OUTDIR/NAME through a temporary name.
put() {
  local src=$1 name=$2
  [ -s "$src" ] || { echo "brand-fonts: missing $src" >&2; exit 1; }
  cp "$src" "$out/.$name.tmp"
  mv "$out/.$name.tmp" "$out/$name"
}

inter="$work/inter/package"
put "$inter/400Regular/Inter_400Regular.ttf" Inter-Regular.ttf
put "$inter/500Medium/Inter_500Medium.ttf" Inter-Medium.ttf
put "$inter/600SemiBold/Inter_600SemiBold.ttf" Inter-SemiBold.ttf
put "$inter/700Bold/Inter_700Bold.ttf" Inter-Bold.ttf
put "$inter/LICENSE_FONT" inter-OFL.txt

serif="$work/instrument-serif/package"
put "$serif/400Regular_Italic/InstrumentSerif_400Regular_Italic.ttf" InstrumentSerif-Italic.ttf
put "$serif/LICENSE_FONT" instrumentserif-OFL.txt

mplus="$work/m-plus-rounded-1c/package"
put "$mplus/700Bold/MPLUSRounded1c_700Bold.ttf" MPLUSRounded1c-Bold.ttf
put "$mplus/LICENSE_FONT" mplusrounded1c-OFL.txt

lalezar="$work/lalezar/package"
"$python" - "$work/Lalezar-Regular.ttf" "$lalezar"/files/lalezar-{arabic,latin,latin-ext,vietnamese}-400-normal.woff <<'EOF'
# Joins the script subsets of one web font into a single TrueType font.
import io
import sys

from fontTools.merge import Merger
from fontTools.ttLib import TTFont

parts = []
stamp = None
for path in sys.argv[2:]:
    font = TTFont(path)
    stamp = stamp or (font["head"].created, font["head"].modified)
    font.flavor = None  # WOFF -> plain sfnt
    buf = io.BytesIO()
    font.save(buf)
    buf.seek(0)
    parts.append(buf)
merged = Merger().merge(parts)
merged["head"].created, merged["head"].modified = stamp  # the same bytes on every build
merged.recalcTimestamp = False
merged.save(sys.argv[1])
EOF
put "$work/Lalezar-Regular.ttf" Lalezar-Regular.ttf
put "$lalezar/LICENSE" lalezar-OFL.txt
