#!/usr/bin/env bash
# One render of examples/song.json into five files at once: a plain 24-bit
# WAV, a BWF master brought to -14 LUFS under a -1 dBTP ceiling with tags, a
# 16-bit FLAC at 44.1 kHz, an MP3 at 192 kb/s and a 16-bit slice (frames
# 96000 to 192000). Paths in the list (outputs and tags) are taken from the
# working folder, so the tags file is copied there first.
#   bash examples/render/deliveries.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

cp "$here/tags.json" .
"$ZENT_ENGINE" render "$here/../song.json" --deliveries "$here/deliveries.json" --measure
