#!/usr/bin/env bash
# Block times of a synthetic session of 16 tracks: the offline mix engine,
# then the live engine on two threads, at 256 frames a block.
# success: {"event":"result","mode":"live"
#   bash examples/bench/tracks.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" bench --offline --tracks 16 --blocks 256 --seconds 0.5
"$ZENT_ENGINE" bench --tracks 16 --blocks 256 --threads 2 --seconds 0.5
