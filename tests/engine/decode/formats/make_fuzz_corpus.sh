#!/bin/sh
# Writes the reader fuzz targets' seed files: a tenth of a second of tones,
# encoded by the codec tools in several shapes. vorbis-open-leak.ogg in each
# folder is not made here: a damaged file kept as fuzzing found it (the Vorbis
# library keeps memory when opening it fails).
set -e
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/fuzz_corpus/flac" "$here/fuzz_corpus/mp3" "$here/fuzz_corpus/ogg"
sox -n -r 44100 -c 2 -b 16 "$work/s44.wav" synth 0.1 sine 440 sine 660
sox -n -r 48000 -c 1 -b 24 "$work/m48.wav" synth 0.1 sine 330
sox -n -r 22050 -c 1 -b 16 "$work/m22.wav" synth 0.1 sine 550
flac -s -f --blocksize=1152 -o "$here/fuzz_corpus/flac/stereo16.flac" "$work/s44.wav"
flac -s -f -o "$here/fuzz_corpus/flac/mono24.flac" "$work/m48.wav"
flac -s -f --ogg -o "$here/fuzz_corpus/flac/ogg.oga" "$work/m22.wav"
lame --quiet -b 64 "$work/s44.wav" "$here/fuzz_corpus/mp3/cbr.mp3"
lame --quiet -V 6 --add-id3v2 --tt Tone "$work/m22.wav" "$here/fuzz_corpus/mp3/vbr-id3.mp3"
lame --quiet -t -b 32 "$work/m22.wav" "$here/fuzz_corpus/mp3/notag.mp3"
oggenc -Q -q 0 "$work/s44.wav" -o "$here/fuzz_corpus/ogg/vorbis.ogg"
opusenc --quiet --bitrate 24 "$work/m48.wav" "$here/fuzz_corpus/ogg/opus.opus"
cp "$here/fuzz_corpus/flac/ogg.oga" "$here/fuzz_corpus/ogg/flac.oga"
