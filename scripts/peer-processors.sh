#!/bin/sh
# The equaliser, the compressor and the limiter beside widely used Linux
# plug-ins (Debian's lsp-plugins-lv2 and x42-plugins), run as black boxes
# through a small LV2 host of our own (scripts/peer/lv2_bench.cpp): 48 kHz
# stereo noise (uniform in +-0.5) in 128-frame blocks, CPU time per stereo
# frame. Ours come from the Google Benchmark processor benchmarks (the same
# block loop and noise). Pairs:
#   "zent-eq" 8 bells (BM_EqMinimumPhase8Bells)  para_equalizer_x16_stereo, 8 bells at the same frequencies, gains, Q
#   "zent-comp" model 0, -12 dB, 4:1 (CompPeerSettings)  compressor_stereo, threshold -12 dB, ratio 4
#   "zent-limiter" defaults (8x true peak, ceiling -1 dB, release 120 ms,
#     look-ahead 2 ms), at 0 dB and +6 dB input gain  x42-dpl, true peak on,
#     threshold -1 dB, release 120 ms, same input gain
#   the same defaults  lsp limiter_stereo, sidechain oversampled "Half x8(3L)",
#     threshold -1 dB, look-ahead 2 ms, release 20 ms (its longest), no
#     automatic level regulation, no gain boost
#   "zent-limiter" sample peaks ("isp" 0)  lsp limiter_stereo as above without
#     oversampling
# Each pair runs interleaved, pinned to one core; one JSON line per pair with
# the medians, the ratio and the load average. Installs the plug-ins and
# liblilv-dev when missing (needs root). Run by hand, not by CI.
#
# usage: scripts/peer-processors.sh <build dir> [runs] [core] [only]
#   only: run just the pairs whose name contains it (e.g. limiter)
set -eu
build=${1:?usage: scripts/peer-processors.sh <build dir> [runs] [core] [only]}
runs=${2:-5}
core=${3:-1}
only=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
for b in eq_bench compressor_bench dynamics_bench; do
  [ -n "$only" ] || [ -x "$build/benchmarks/$b" ] || { echo "no $build/benchmarks/$b (build it first)" >&2; exit 1; }
done
if ! dpkg -s lsp-plugins-lv2 x42-plugins liblilv-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q lsp-plugins-lv2 x42-plugins liblilv-dev >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -o "$work/lv2_bench" "$root/scripts/peer/lv2_bench.cpp" $(pkg-config --cflags --libs lilv-0)

lsp=http://lsp-plug.in/plugins/lv2
# The benchmark's bands: b = 0..7 at 60 (b + 1)^2 Hz, -5 dB (even b) or +4 dB, Q 1.2.
bells=""
for b in 0 1 2 3 4 5 6 7; do
  gain=$(python3 -c "print(10 ** ((4 if $b % 2 else -5) / 20))")
  bells="$bells ft_$b=1 f_$b=$((60 * (b + 1) * (b + 1))) g_$b=$gain q_$b=1.2"
done

ours() {  # benchmark binary, filter: ns per frame
  taskset -c "$core" "$build/benchmarks/$1" --benchmark_filter="$2" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["benchmarks"][0]["time_per_frame"] * 1e9)'
}
peer() {  # label, plug-in (under lsp's URI, or a whole URI), settings...: ns per frame
  label=$1 plugin=$2
  shift 2
  case "$plugin" in http:*) uri=$plugin ;; *) uri=$lsp/$plugin ;; esac
  taskset -c "$core" "$work/lv2_bench" "$uri" "$label" 1 "$@" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["ns_per_frame"])'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pair() {  # name, our binary, our filter, peer plug-in, peer settings...
  name=$1 binary=$2 filter=$3 plugin=$4
  shift 4
  case "$name" in *"$only"*) ;; *) return 0 ;; esac
  [ -x "$build/benchmarks/$binary" ] || { echo "no $build/benchmarks/$binary (build it first)" >&2; exit 1; }
  : > "$work/ours" && : > "$work/peer"
  i=0
  while [ "$i" -lt "$runs" ]; do
    ours "$binary" "$filter" >> "$work/ours"
    peer "$name" "$plugin" "$@" >> "$work/peer"
    i=$((i + 1))
  done
  a=$(median < "$work/ours") p=$(median < "$work/peer")
  printf '{"pair":"%s","zent_ns_per_frame":%.2f,"peer":"%s","peer_ns_per_frame":%.2f,"ratio":%.2f,"runs":%d,"core":%d,"load":"%s"}\n' \
    "$name" "$a" "$plugin" "$p" "$(echo "$a / $p" | bc -l)" "$runs" "$core" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

pair "eq 8 bells" eq_bench 'BM_EqMinimumPhase8Bells$' para_equalizer_x16_stereo $bells
pair "comp model 0, -12 dB, 4:1" compressor_bench 'CompPeerSettings' compressor_stereo al=0.251189 cr=4
dpl=http://gareus.org/oss/lv2/dpl#stereo
limiter="th=0.891251 lk=2 rt=20 alr=0 boost=0"
pair "limiter true peak" dynamics_bench 'limiter/defaults/48k$' $dpl truepeak=1 threshold=-1 release=0.12
pair "limiter true peak, +6 dB" dynamics_bench 'limiter/limiting/48k$' $dpl truepeak=1 threshold=-1 release=0.12 gain=6
pair "limiter 8x sidechain" dynamics_bench 'limiter/defaults/48k$' limiter_stereo ovs=10 $limiter
pair "limiter sample peaks" dynamics_bench 'limiter/sample-peaks/48k$' limiter_stereo ovs=0 $limiter
