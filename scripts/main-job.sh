#!/usr/bin/env bash
# Builds the engine and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release zent-engine
"$root/build/bin/zent-engine" --version
