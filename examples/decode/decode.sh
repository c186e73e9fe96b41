#!/usr/bin/env bash
# Makes a FLAC file with render, then decodes it back to WAV at 44.1 kHz.
#   bash examples/decode/decode.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" render "$here/../song.json" song.flac --format flac --bits 16 --from 0 --to 96000 >/dev/null
"$ZENT_ENGINE" decode song.flac song-44100.wav --rate 44100 --progress
