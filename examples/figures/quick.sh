#!/usr/bin/env bash
# The machine's facts, then the fixed series of bench runs that compare
# machines, in its short form (--quick: a few seconds; without it, minutes).
# success: {"event":"done"}
#   bash examples/figures/quick.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" figures --quick
