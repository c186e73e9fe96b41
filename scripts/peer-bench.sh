#!/bin/sh
# Decode and lossy delivery against their peers, whole process against
# whole process, the tools interleaved, several runs each; prints one JSON
# line per row and tool with the minimum and median wall time and the
# largest peak memory (/usr/bin/time). Run by hand, not by CI.
#
# usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir] [decode|lossy|all]
# Decode rows: ALAC M4A (24-bit stereo 48 kHz) and AAC M4A (256 kb/s
# stereo), `zent-engine decode x out.wav` against
# `ffmpeg -i x -c:a pcm_f32le out.wav` (both writing a float WAV).
# Lossy rows: `zent-engine render` of a one-clip graph of the source to MP3
# 320 kb/s (encode and the read-back it always does) against
# `lame -b 320 -q 2` then `lame --decode`; to AAC 256 kb/s against ffmpeg's
# AAC encode then its decode.
set -eu
build=${1:?usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir]}
minutes=${2:-10}
runs=${3:-5}
work=${4:-$(mktemp -d)}
rows=${5:-all}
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
if [ "$rows" != lossy ]; then
  make alac -c:a alac
  make aac -c:a aac -b:a 256k
fi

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

# One row: name, then two command lines as single shell strings.
row() {
  : > "$work/zent.txt"
  : > "$work/peer.txt"
  i=0
  while [ "$i" -lt "$runs" ]; do
    measure sh -c "$2" >> "$work/zent.txt"
    measure sh -c "$4" >> "$work/peer.txt"
    i=$((i + 1))
  done
  stats "$1" zent-engine "$work/zent.txt"
  stats "$1" "$3" "$work/peer.txt"
}

if [ "$rows" != lossy ]; then
  for name in alac aac; do
    in="$work/$name-$minutes.m4a"
    row "$name-$minutes-min.m4a" "'$engine' decode '$in' '$work/zent.wav'" \
      ffmpeg "ffmpeg -v error -y -i '$in' -c:a pcm_f32le '$work/ffmpeg.wav'"
  done
fi

if [ "$rows" != decode ]; then
  frames=$((minutes * 60 * 48000))
  printf '{"version":3,"rate":48000,"frames":%d,"sources":["%s"],"tracks":[{"clips":[{"source":0,"length":%d}]}]}\n' \
    "$frames" "$src" "$frames" > "$work/graph.json"
  row "mp3-320-$minutes-min" "'$engine' render '$work/graph.json' '$work/zent.mp3' --format mp3 --kbps 320" \
    lame "lame --quiet -b 320 -q 2 '$src' '$work/lame.mp3' && lame --quiet --decode '$work/lame.mp3' '$work/lame.wav'"
  row "aac-256-$minutes-min" "'$engine' render '$work/graph.json' '$work/zent.m4a' --format aac --kbps 256" \
    ffmpeg "ffmpeg -v error -y -i '$src' -c:a aac -b:a 256k '$work/ffmpeg.m4a' && ffmpeg -v error -y -i '$work/ffmpeg.m4a' -c:a pcm_f32le '$work/ffmpeg.wav'"
fi
