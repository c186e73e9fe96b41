#!/usr/bin/env bash
# Builds and runs the tests of one flavour (release, asan, tsan or fuzz), or
# of asan, tsan and release in turn when none is named (the asan flavour
# replays the fuzz corpora). Each flavour builds only what
# it runs (scripts/flavour.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/flavour.sh"
if [ $# -eq 0 ]; then
  for flavour in asan tsan release; do
    "$0" "$flavour"
  done
  exit 0
fi
flavour="$1"
flavour_settings "$flavour"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$flavour" "${flavour_targets[@]}"
cd "$root/$flavour_dir"
ctest -j"$(nproc)" --output-on-failure --timeout 900 "${flavour_tests[@]}"
