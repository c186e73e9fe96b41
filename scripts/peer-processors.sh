#!/bin/sh
# The equaliser, the compressor and the limiter beside widely used Linux
# plug-ins (Debian's lsp-plugins-lv2 and x42-plugins), run as black boxes in
# the same process through lilv by the pair bench
# (tests/engine/processors/peer_pair_bench.cpp): 48 kHz stereo noise
# (uniform in +-0.5, times the row's input gain) in 128-frame blocks, thread
# CPU time per stereo frame, ours and the peer's turns interleaved round by
# round. Pairs:
#   "zent-eq" 8 bells  para_equalizer_x16_stereo, 8 bells at the same
#     frequencies, gains, Q
#   "zent-comp" model 0, -12 dB, 4:1  compressor_stereo, threshold -12 dB, ratio 4
#   "zent-comp" every model (0, 1, 2, 4) at every engine level (1 to 5),
#     threshold -20 dB, drive 0.5  compressor_stereo, threshold -20 dB, ratio 4
#   "zent-limiter" sample peaks ("isp" 0; ceiling -1 dB, release 120 ms,
#     look-ahead 2 ms)  x42-dpl, true peak off, threshold -1 dB, release 120 ms
#   "zent-limiter" defaults (8x true peak)  lsp limiter_stereo, sidechain
#     oversampled "Half x8(3L)", threshold -1 dB, look-ahead 2 ms, release
#     20 ms (its longest), no automatic level regulation, no gain boost
#   "zent-limiter" sample peaks  lsp limiter_stereo as above without
#     oversampling
# each limiter pair idle (the noise as it is: nothing to limit) and limiting
# (+12 dB). One JSON line per pair: both medians, the min and median ratio of
# the rounds and the load average before and after. Installs the plug-ins
# and liblilv-dev when missing (needs root); the pair bench is built when
# lilv is there (scripts/build.sh release peer_pair_bench, after the install
# if it was missing). Run by hand, not by CI.
#
# usage: scripts/peer-processors.sh <build dir> [rounds] [core] [only] [seconds]
#   only: run just the pairs whose name contains it (e.g. limiter)
#   seconds: CPU seconds of each side's turn in a round (default 0.5)
set -eu
build=${1:?usage: scripts/peer-processors.sh <build dir> [rounds] [core] [only] [seconds]}
rounds=${2:-5}
core=${3:-12}
only=${4:-}
seconds=${5:-0.5}
if ! dpkg -s lsp-plugins-lv2 x42-plugins liblilv-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q lsp-plugins-lv2 x42-plugins liblilv-dev >/dev/null
fi
bench="$build/benchmarks/peer_pair_bench"
[ -x "$bench" ] || { echo "no $bench (scripts/build.sh release peer_pair_bench first)" >&2; exit 1; }
taskset -c "$core" "$bench" "$rounds" "$seconds" "$only"
