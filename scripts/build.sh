#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh            release build of everything in build/
#   scripts/build.sh asan       AddressSanitizer + UBSan build of the unit tests in build-asan/
#   scripts/build.sh tsan       ThreadSanitizer build of the thread tests in build-tsan/
#   scripts/build.sh fuzz       libFuzzer targets (clang) in build-fuzz/
# Extra arguments go to the build tool (for example a target name).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/flavour.sh"
flavour="${1:-release}"
[ $# -gt 0 ] && shift
flavour_settings "$flavour"

# ccache keys on paths relative to the checkout, so clones in other folders hit.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

cd "$root"
if [ ! -f "$flavour_dir/build.ninja" ]; then
  cmake -S . -B "$flavour_dir" -G Ninja "${flavour_options[@]}" >/dev/null
fi
# With no target named (options such as -j4 aside), release builds
# everything; the others build what their tests need.
named=0
for argument in "$@"; do
  case "$argument" in -*) ;; *) named=1 ;; esac
done
if [ $named -eq 0 ] && [ "$flavour" != release ]; then
  set -- "$@" "${flavour_targets[@]}"
fi
cmake --build "$flavour_dir" -- "$@"
