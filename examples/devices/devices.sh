#!/usr/bin/env bash
# The audio backends and their devices; --backend null keeps the answer the
# same on every machine (leave it out to see ALSA's devices too).
#   bash examples/devices/devices.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" devices --backend null
