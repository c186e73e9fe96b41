#!/usr/bin/env bash
# What this build decodes, runs and writes: one line.
#   bash examples/version/version.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"
: "${ZENT_PLUGIN_HOST:=$here/../../build/bin/zent-plugin-host}"

# The plug-in host greets with the protocol it speaks and the formats it loads.
"$ZENT_PLUGIN_HOST" --version
"$ZENT_ENGINE" --version
