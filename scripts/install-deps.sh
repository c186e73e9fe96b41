#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld ccache pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libllvmlibc-19-dev libmpfr-dev libgmp-dev
  sox ffmpeg flac vorbis-tools opus-tools lame mpg123 mediainfo libxml2-utils qemu-user
  libflac-dev libogg-dev libvorbis-dev libopusfile-dev libopus-dev libmpg123-dev
  libebur128-dev libsoxr-dev libfftw3-dev python3-numpy python3-scipy libavcodec-dev
  libmp3lame0 libmp3lame-dev python3-torch
  libasound2-dev strace libplist-dev
  libx11-dev xvfb x11-utils python3-xlib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
