#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with.
# Idempotent: does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld ccache pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libllvmlibc-19-dev libmpfr-dev libgmp-dev
  sox ffmpeg flac vorbis-tools opus-tools lame mpg123 mediainfo libxml2-utils qemu-user
  python3-mutagen eyed3 sndfile-programs libimage-exiftool-perl id3v2
  libflac-dev libogg-dev libvorbis-dev libopusfile-dev libopus-dev libmpg123-dev
  libebur128-dev libsoxr-dev libfftw3-dev python3-numpy python3-scipy libavcodec-dev
  libmp3lame0 libmp3lame-dev python3-torch
  libasound2-dev strace libplist-dev
  libx11-dev xvfb x11-utils python3-xlib
  jackd2 libasound2-plugins pipewire pipewire-bin pipewire-alsa wireplumber dbus-daemon dbus-bin alsa-utils
)

# Installing pipewire-alsa links this file into ALSA's configuration, which
# makes PipeWire the default PCM of every ALSA client on the machine. The
# tests name their PCMs through configurations of their own, so the link is
# removed again where this install made it: the machine's default stays.
pipewire_default=/etc/alsa/conf.d/99-pipewire-default.conf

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
linked_before=no
[ -e "$pipewire_default" ] || [ -L "$pipewire_default" ] && linked_before=yes
# jackd2 asks whether to allow real-time priority: no, non-interactively
# (the tests run their own server without it).
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
if [ "$linked_before" = no ] && { [ -e "$pipewire_default" ] || [ -L "$pipewire_default" ]; }; then
  echo "removing $pipewire_default (the machine's default PCM stays as it was)"
  $sudo rm -f "$pipewire_default"
fi
