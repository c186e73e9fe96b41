#!/bin/sh
# The dynamics processors against their nearest ffmpeg filters, whole
# process against whole process: the limiter and the clipper against
# alimiter and asoftclip, the multiband against a four-band mcompand, the
# gate against agate and the FET cell against acompressor. A stereo 48 kHz
# source is rendered by `zent-engine render` through a one-track graph with
# one insert, and filtered by ffmpeg, each writing a 32-bit float WAV. Each tool also runs without the effect (an empty insert list, anull),
# and the difference is the effect's own cost. Runs interleave; prints one
# JSON line per row with the best wall time and the effect's cost in ns per
# sample and channel. Run by hand, not by CI.
#
# usage: scripts/dynamics-peer.sh <build dir> [minutes] [runs] [work dir]
set -eu
build=${1:?usage: scripts/dynamics-peer.sh <build dir> [minutes] [runs] [work dir]}
minutes=${2:-2}
runs=${3:-3}
work=${4:-$(mktemp -d)}
engine="$build/bin/zent-engine"
[ -x "$engine" ] || { echo "no $engine" >&2; exit 1; }
mkdir -p "$work"

frames=$((minutes * 60 * 48000))
src="$work/in.wav"
[ -f "$src" ] || sox -D -n -r 48000 -c 2 -e floating-point -b 32 "$src" synth "$((minutes * 60))" pinknoise vol 0.9

graph() {  # file, insert list
  printf '{"version":3,"rate":48000,"frames":%d,"sources":["%s"],"tracks":[{"clips":[{"source":0,"length":%d}],"inserts":[%s]}]}\n' \
    "$frames" "$src" "$frames" "$2" > "$work/$1.json"
}
graph plain ''
graph limiter '{"processor":"zent-limiter","params":{"release":60,"look":3,"engine":3},"latency":261}'
graph clipper1 '{"processor":"zent-clipper","params":{"drive":6,"engine":1},"latency":148}'
graph clipper2 '{"processor":"zent-clipper","params":{"drive":6,"engine":2},"latency":151}'
graph clipper3 '{"processor":"zent-clipper","params":{"drive":6,"engine":3},"latency":276}'
graph mb1 '{"processor":"zent-mb","params":{},"latency":0}'
graph mb2 '{"processor":"zent-mb","params":{"engine":2},"latency":0}'
graph gate '{"processor":"zent-gate","params":{},"latency":0}'
graph fet1 '{"processor":"zent-fet-cell","params":{"pre":6},"latency":92}'

seconds() {  # command...: wall seconds of one run
  /usr/bin/time -f '%e' -o "$work/time.txt" "$@" > /dev/null 2>&1
  cat "$work/time.txt"
}
best() { sort -n | head -1; }

# name, tool, command...
row() {
  name=$1 tool=$2
  shift 2
  : > "$work/$name.times"
  i=0
  while [ "$i" -lt "$runs" ]; do
    seconds "$@" >> "$work/$name.times"
    i=$((i + 1))
  done
  best < "$work/$name.times" > "$work/$name.best"
}

zent() { row "$1" zent-engine "$engine" render "$work/$1.json" "$work/out.wav" --bits 32f --dither none; }
ff() { name=$1; shift; row "$name" ffmpeg ffmpeg -v error -y -i "$src" -af "$@" -c:a pcm_f32le "$work/ff.wav"; }

zent plain
zent limiter
zent clipper1
zent clipper2
zent clipper3
zent mb1
zent mb2
zent gate
zent fet1
ff ffplain anull
ff alimiter alimiter=limit=0.891:attack=3:release=60:level=0
ff softclip1 asoftclip=type=hard:oversample=1
ff softclip8 asoftclip=type=tanh:oversample=8
ff softclip16 asoftclip=type=tanh:oversample=16
# Four bands split at 120, 1000 and 6000 Hz (the multiband's defaults).
ff mcompand "mcompand=args='0.005,0.1 6 -47/-40,-34/-34,-17/-33 120 | 0.003,0.05 6 -47/-40,-34/-34,-17/-33 1000 | 0.000625,0.0125 6 -47/-40,-34/-34,-15/-33 6000 | 0,0.025 6 -38/-31,-28/-28,-0/-25 22000'"
ff agate agate
ff acompressor acompressor

report() {  # name, tool, baseline, what
  t=$(cat "$work/$1.best")
  base=$(cat "$work/$3.best")
  awk -v n="$1" -v tool="$2" -v what="$4" -v t="$t" -v b="$base" -v s="$((frames * 2))" 'BEGIN {
    printf "{\"row\":\"%s\",\"tool\":\"%s\",\"what\":\"%s\",\"seconds\":%.3f,\"effectNsPerSampleCh\":%.1f}\n",
      n, tool, what, t, (t - b) / s * 1e9 }'
}
report plain zent-engine plain "render without an insert"
report limiter zent-engine plain "zent-limiter, render pass settings (engine 3, isp, look 3)"
report clipper1 zent-engine plain "zent-clipper engine 1 (tanh knee, 8x)"
report clipper2 zent-engine plain "zent-clipper engine 2 (ADAA, 16x)"
report clipper3 zent-engine plain "zent-clipper engine 3 (ADAA, 16x, low-pass)"
report ffplain ffmpeg ffplain "anull"
report alimiter ffmpeg ffplain "alimiter (sample peaks, no oversampling)"
report softclip1 ffmpeg ffplain "asoftclip hard, no oversampling"
report softclip8 ffmpeg ffplain "asoftclip tanh, 8x"
report softclip16 ffmpeg ffplain "asoftclip tanh, 16x"
report mb1 zent-engine plain "zent-mb defaults (peak detector)"
report mb2 zent-engine plain "zent-mb engine 2 (quadrature envelope)"
report mcompand ffmpeg ffplain "mcompand, four bands at 120, 1000, 6000 Hz"
report gate zent-engine plain "zent-gate defaults"
report agate ffmpeg ffplain "agate defaults"
report fet1 zent-engine plain "zent-fet-cell engine 1 (8x curve)"
report acompressor ffmpeg ffplain "acompressor defaults (no oversampling)"
