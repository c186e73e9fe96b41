#!/usr/bin/env bash
# Measures the round trip of the null device wired back to itself: eight
# clicks go out, come back, and the measured frames equal the declared
# latency ("difference": 0). --free runs the null device as fast as it can
# instead of in real time. On hardware, name the device and wire an output
# to an input:
#   zent-engine roundtrip --device alsa --name hw:CARD=USB,DEV=0 --out 0 --in 0
#   bash examples/roundtrip/null-loopback.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" roundtrip --device null --loopback --free
