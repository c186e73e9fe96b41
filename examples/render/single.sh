#!/usr/bin/env bash
# One file from the command line: examples/song.json as a 24-bit WAV,
# normalised to -16 LUFS, with its progress lines.
#   bash examples/render/single.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZENT_ENGINE:=$here/../../build/bin/zent-engine}"

"$ZENT_ENGINE" render "$here/../song.json" song.wav --bits 24 --normalize lufs --target -16 --progress
