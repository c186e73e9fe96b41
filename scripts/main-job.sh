#!/usr/bin/env bash
# Builds the engine and renders the example song to build/example-song.wav,
# printing the render's JSON lines (progress, then the result).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release zent-engine
"$root/build/bin/zent-engine" render "$root/examples/song.json" "$root/build/example-song.wav" \
  --bits 24 --progress --measure --memory
