#!/bin/sh
# Writes the lossy files the decode pins read: half a second of 48 kHz stereo
# tones with a little noise, encoded once by the codec tools. They are kept
# because some encoders choose their vector code by the processor, so a file
# encoded at test time differs from one machine to another. Run it again only
# to take those pins again.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/encoded"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
sox -R -n -r 48000 -c 2 -b 16 "$work/tones.wav" synth 0.5 sine 220 sine 330 gain -6
sox -R -n -r 48000 -c 2 -b 16 "$work/noise.wav" synth 0.5 whitenoise gain -36
sox -R -m "$work/tones.wav" "$work/noise.wav" "$work/in.wav"
lame --quiet -b 128 "$work/in.wav" "$out/tones.mp3"
opusenc --quiet --serial 7 --bitrate 64 "$work/in.wav" "$out/tones.opus"
oggenc -Q -s 7 -q 0 -o "$out/tones.ogg" "$work/in.wav"
ffmpeg -v error -y -i "$work/in.wav" -c:a aac -b:a 64k -fflags +bitexact -f ipod "$out/tones.m4a"
ffmpeg -v error -y -i "$work/in.wav" -c:a aac -b:a 64k -fflags +bitexact -f adts "$out/tones.aac"
