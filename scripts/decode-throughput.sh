#!/bin/sh
# Decode throughput: a 10-minute 24-bit stereo 48 kHz WAV decoded to 32-bit
# floats by zent-engine, ffmpeg and sox, each run three times in turn on the
# same machine; prints the best wall time of each and the ratios.
#
# usage: scripts/decode-throughput.sh <build dir> [work dir]
set -eu
build=${1:?usage: scripts/decode-throughput.sh <build dir> [work dir]}
work=${2:-$(mktemp -d)}
engine="$build/bin/zent-engine"
[ -x "$engine" ] || { echo "no $engine" >&2; exit 1; }
mkdir -p "$work"
in="$work/in.wav"
[ -f "$in" ] || sox -D -n -r 48000 -c 2 -b 24 "$in" synth 600 pinknoise vol 0.5

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
run() {  # name, command...: prints the wall time of one run
  shift
  start=$(now)
  "$@" > /dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc
}

zent="" ffm="" sx=""
for i in 1 2 3; do
  zent="$zent $(run zent "$engine" decode "$in" "$work/zent.wav")"
  ffm="$ffm $(run ffmpeg ffmpeg -v error -y -i "$in" -f f32le "$work/ffmpeg.f32")"
  sx="$sx $(run sox sox "$in" -e floating-point "$work/sox.wav")"
done
z=$(best $zent) f=$(best $ffm) s=$(best $sx)
bytes=$(stat -c %s "$in")
echo "input: $bytes bytes, 600 s of 24-bit stereo at 48 kHz"
printf 'zent-engine decode   %.3f s  %.0f MB/s\n' "$z" "$(echo "$bytes / $z / 1000000" | bc -l)"
printf 'ffmpeg -f f32le      %.3f s  (zent takes %.2f x its time)\n' "$f" "$(echo "$z / $f" | bc -l)"
printf 'sox -e floating-point %.3f s  (zent takes %.2f x its time)\n' "$s" "$(echo "$z / $s" | bc -l)"
rm -f "$work/zent.wav" "$work/ffmpeg.f32" "$work/sox.wav"
