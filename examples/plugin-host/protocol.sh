#!/usr/bin/env bash
# Talks to a zent-plugin-host the way the application does (protocol.py
# prints each frame the host sends as a JSON line), then prints the host's
# greeting with --version. Give a plug-in to load one:
#   bash examples/plugin-host/protocol.sh [CLAP|VST3 <path> <uid>]
# e.g. the repository's test plug-in (scripts/build.sh release zent_test_plugins):
#   bash examples/plugin-host/protocol.sh CLAP "build/bin/test-plugins/Zent Test Gain.clap" zent.test.gain
# Without one it asks for a plug-in that is not there and shows the ERROR.
# success: {"protocol":1,
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_PLUGIN_HOST:=$here/../../build/bin/zent-plugin-host}"

python3 "$here/protocol.py" "$ZENT_PLUGIN_HOST" "$@"
"$ZENT_PLUGIN_HOST" --version
