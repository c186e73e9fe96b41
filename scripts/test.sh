#!/usr/bin/env bash
# Builds one flavour (release by default; asan, fuzz, tsan) and runs its tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$flavour"
case "$flavour" in
  release) dir=build ;;
  asan) dir=build-asan ;;
  fuzz) dir=build-fuzz ;;
  tsan) dir=build-tsan ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cd "$root/$dir"
ctest -j"$(nproc)" --output-on-failure --timeout 900
