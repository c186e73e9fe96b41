#!/bin/sh
# Decode and lossy delivery against their peers, whole process against
# whole process, each writing a file, the tools of one row interleaved run
# by run, every run pinned to one core. Decode rows: `zent-engine decode x
# out.wav` (32-bit float WAV) beside the reference tools for each format,
# then the render of the large test graph
# (tests/engine/render/make_large_graph.py), which has no peer. Lossy rows:
# `zent-engine render` of a one-clip graph of the source to MP3 320 kb/s
# (encode and the read-back it always does) against `lame -b 320 -q 2` then
# `lame --decode`; to AAC 256 kb/s against ffmpeg's AAC encode then its
# decode. Run by hand, not by CI.
#
# usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir] [decode|lossy|all]
#   CORE=<n>     the core every run is pinned to (default 5)
#   FILES="..."  decode rows, a subset of: wav24 flac mp3 opus vorbis alac aac render
#
# Prints one JSON line first with the machine's load, then one per file and
# tool: runs, minimum and median wall time, median user and system time,
# and the largest peak memory (/usr/bin/time). The source is 24-bit stereo
# 48 kHz pink noise; the test files are made from it once per length and
# kept in the work dir.
#
# Peers (each writes its own output file):
#   wav24   sox x -e floating-point out.wav; ffmpeg -i x -c:a pcm_f32le out.wav
#   flac    flac -d; sox; ffmpeg                        (flac -8 file)
#   mp3     ffmpeg                                      (lame 256 kb/s CBR)
#   opus    opusdec --float; ffmpeg                     (opusenc 160 kb/s)
#   vorbis  oggdec; ffmpeg                              (oggenc -q 6)
#   alac    ffmpeg                                      (ffmpeg ALAC M4A, 24-bit)
#   aac     ffmpeg                                      (ffmpeg AAC-LC M4A, 256 kb/s)
set -eu
build=${1:?usage: scripts/peer-bench.sh <build dir> [minutes] [runs] [work dir]}
minutes=${2:-10}
runs=${3:-5}
work=${4:-$(mktemp -d)}
rows=${5:-all}
core=${CORE:-5}
files=${FILES:-wav24 flac mp3 opus vorbis alac aac render}
engine="$(cd "$build" && pwd)/bin/zent-engine"
root="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$engine" ] || { echo "no $engine" >&2; exit 1; }
for tool in sox ffmpeg flac lame opusenc opusdec oggenc oggdec; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (apt-get install it for benchmarking)" >&2; exit 1; }
done
mkdir -p "$work"

src="$work/source-$minutes.wav"
[ -f "$src" ] || sox -D -n -r 48000 -c 2 -b 24 "$src" synth "$((minutes * 60))" pinknoise vol 0.5

# The test file of a format, made once.
input() {
  case $1 in
    wav24) echo "$src"; return ;;
    flac) out="$work/$minutes.flac"; [ -f "$out" ] || flac -s -8 -f -o "$out" "$src" ;;
    mp3) out="$work/$minutes.mp3"; [ -f "$out" ] || lame --quiet -b 256 "$src" "$out" ;;
    opus) out="$work/$minutes.opus"; [ -f "$out" ] || opusenc --quiet --bitrate 160 "$src" "$out" ;;
    vorbis) out="$work/$minutes.ogg"; [ -f "$out" ] || oggenc -Q -q 6 -o "$out" "$src" ;;
    alac) out="$work/alac-$minutes.m4a"; [ -f "$out" ] || ffmpeg -v error -y -i "$src" -c:a alac "$out" ;;
    aac) out="$work/aac-$minutes.m4a"; [ -f "$out" ] || ffmpeg -v error -y -i "$src" -c:a aac -b:a 256k "$out" ;;
  esac
  echo "$out"
}

# The peers of a format.
peers() {
  case $1 in
    wav24) echo "sox ffmpeg" ;;
    flac) echo "flac sox ffmpeg" ;;
    mp3 | alac | aac) echo "ffmpeg" ;;
    opus) echo "opusdec ffmpeg" ;;
    vorbis) echo "oggdec ffmpeg" ;;
  esac
}

# One run of a tool on a file, pinned: appends "<wall> <user> <system> <peak KiB>".
measure() {  # tool (or "lossy", the input then a command line), input, log
  out="$work/out-$1.wav"
  rm -f "$out"
  case $1 in
    zent-engine) set -- "$3" "$engine" decode "$2" "$out" ;;
    ffmpeg) set -- "$3" ffmpeg -v error -y -i "$2" -c:a pcm_f32le "$out" ;;
    sox) set -- "$3" sox "$2" -e floating-point "$out" ;;
    flac) set -- "$3" flac -s -f -d -o "$out" "$2" ;;
    opusdec) set -- "$3" opusdec --quiet --float "$2" "$out" ;;
    oggdec) set -- "$3" oggdec -Q -o "$out" "$2" ;;
    render) set -- "$3" "$engine" render "$2" "$out" ;;
    *) set -- "$3" sh -c "$2" ;;  # a lossy row's command line
  esac
  log=$1
  shift
  taskset -c "$core" /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" > /dev/null 2>&1 ||
    { echo "failed: $*" >&2; exit 1; }
  cat "$work/time.txt" >> "$log"
}

stats() {  # file name, tool, log
  awk -v name="$1" -v tool="$2" '
    { wall[NR] = $1; user[NR] = $2; sys[NR] = $3; if ($4 > peak) peak = $4 }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      m = median(wall, NR); u = median(user, NR); s = median(sys, NR)
      printf "{\"file\":\"%s\",\"tool\":\"%s\",\"runs\":%d,\"minSeconds\":%.3f,\"medianSeconds\":%.3f,", name, tool, NR, wall[1], m
      printf "\"medianUser\":%.2f,\"medianSystem\":%.2f,\"peakMiB\":%.1f}\n", u, s, peak / 1024
    }' "$3"
}

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '{"minutes":%d,"runs":%d,"core":%d,"loadAverage":"%s","cpus":%d}\n' "$minutes" "$runs" "$core" "$load" "$(nproc)"

[ "$rows" != lossy ] || files=""
for name in $files; do
  if [ "$name" = render ]; then
    graph="$work/graph"
    [ -f "$graph/large.json" ] || { mkdir -p "$graph" && python3 "$root/tests/engine/render/make_large_graph.py" "$graph"; }
    : > "$work/render.log"
    i=0
    while [ "$i" -lt "$runs" ]; do
      measure render "$graph/large.json" "$work/render.log"
      i=$((i + 1))
    done
    stats "large-graph-60s" zent-engine-render "$work/render.log"
    continue
  fi
  in=$(input "$name")
  tools="zent-engine $(peers "$name")"
  for tool in $tools; do : > "$work/$tool.log"; done
  i=0
  while [ "$i" -lt "$runs" ]; do
    for tool in $tools; do measure "$tool" "$in" "$work/$tool.log"; done
    i=$((i + 1))
  done
  for tool in $tools; do stats "$name-$minutes-min" "$tool" "$work/$tool.log"; done
done
# A lossy row: name, our command line, the peer's name and command line.
lossy() {
  : > "$work/zent-lossy.log"
  : > "$work/peer-lossy.log"
  i=0
  while [ "$i" -lt "$runs" ]; do
    measure lossy "$2" "$work/zent-lossy.log"
    measure lossy "$4" "$work/peer-lossy.log"
    i=$((i + 1))
  done
  stats "$1" zent-engine "$work/zent-lossy.log"
  stats "$1" "$3" "$work/peer-lossy.log"
}

if [ "$rows" != decode ]; then
  frames=$((minutes * 60 * 48000))
  printf '{"version":3,"rate":48000,"frames":%d,"sources":["%s"],"tracks":[{"clips":[{"source":0,"length":%d}]}]}\n' \
    "$frames" "$src" "$frames" > "$work/graph.json"
  lossy "mp3-320-$minutes-min" "'$engine' render '$work/graph.json' '$work/zent.mp3' --format mp3 --kbps 320" \
    lame "lame --quiet -b 320 -q 2 '$src' '$work/lame.mp3' && lame --quiet --decode '$work/lame.mp3' '$work/lame.wav'"
  lossy "aac-256-$minutes-min" "'$engine' render '$work/graph.json' '$work/zent.m4a' --format aac --kbps 256" \
    ffmpeg "ffmpeg -v error -y -i '$src' -c:a aac -b:a 256k '$work/ffmpeg.m4a' && ffmpeg -v error -y -i '$work/ffmpeg.m4a' -c:a pcm_f32le '$work/ffmpeg.wav'"
fi

load=$(cut -d' ' -f1-3 /proc/loadavg)
printf '{"loadAverageAfter":"%s"}\n' "$load"
