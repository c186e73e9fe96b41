#!/bin/sh
# Decode against its peers, whole process against whole process: each file
# decoded by `zent-engine decode x out.wav` and by
# `ffmpeg -i x -c:a pcm_f32le out.wav` (both writing a float WAV), the two
# interleaved, several runs each; prints one JSON line per file and tool with
# the minimum and median wall time and the largest peak memory
# (/usr/bin/time -v). Run by hand, not by CI.
#
# usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir]
# Rows: ALAC M4A (24-bit stereo 48 kHz) and AAC M4A (256 kb/s stereo).
set -eu
build=${1:?usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir]}
minutes=${2:-10}
runs=${3:-5}
work=${4:-$(mktemp -d)}
engine="$build/bin/zent-engine"
[ -x "$engine" ] || { echo "no $engine" >&2; exit 1; }
mkdir -p "$work"

src="$work/source-$minutes.wav"
[ -f "$src" ] || sox -D -n -r 48000 -c 2 -b 24 "$src" synth "$((minutes * 60))" pinknoise vol 0.5
make() {  # name, ffmpeg codec options...
  out="$work/$1-$minutes.m4a"
  shift
  [ -f "$out" ] || ffmpeg -v error -y -i "$src" "$@" "$out"
}
make alac -c:a alac
make aac -c:a aac -b:a 256k

# One run: "<seconds> <peak KiB>".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" > /dev/null 2>&1
  cat "$work/time.txt"
}
stats() {  # name, tool, file of "<seconds> <KiB>" lines
  sort -n "$3" | awk -v name="$1" -v tool="$2" '
    { t[NR] = $1; if ($2 > m) m = $2 }
    END { printf "{\"file\":\"%s\",\"tool\":\"%s\",\"runs\":%d,\"minSeconds\":%.3f,\"medianSeconds\":%.3f,\"peakMiB\":%.1f}\n",
          name, tool, NR, t[1], t[int((NR + 1) / 2)], m / 1024 }'
}

for name in alac aac; do
  in="$work/$name-$minutes.m4a"
  : > "$work/zent.txt"
  : > "$work/ffmpeg.txt"
  i=0
  while [ "$i" -lt "$runs" ]; do
    measure "$engine" decode "$in" "$work/zent.wav" >> "$work/zent.txt"
    measure ffmpeg -v error -y -i "$in" -c:a pcm_f32le "$work/ffmpeg.wav" >> "$work/ffmpeg.txt"
    i=$((i + 1))
  done
  stats "$name-$minutes-min.m4a" zent-engine "$work/zent.txt"
  stats "$name-$minutes-min.m4a" ffmpeg "$work/ffmpeg.txt"
done
