#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh            release build in build/
#   scripts/build.sh asan       AddressSanitizer + UBSan build in build-asan/
#   scripts/build.sh fuzz       libFuzzer targets (clang) in build-fuzz/
#   scripts/build.sh tsan       ThreadSanitizer build of the thread tests in build-tsan/
# Extra arguments go to the build tool (for example a target name).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
[ $# -gt 0 ] && shift

# ccache keys on paths relative to the checkout, so clones in other folders hit.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"

case "$flavour" in
  release) dir=build; options=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; options=(-DCMAKE_BUILD_TYPE=Release -DZENT_SANITIZE=ON) ;;
  fuzz) dir=build-fuzz; options=(-DCMAKE_BUILD_TYPE=Release -DZENT_FUZZ=ON
                                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan) dir=build-tsan; options=(-DCMAKE_BUILD_TYPE=Release -DZENT_TSAN=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cd "$root"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
fi
if [ $# -eq 0 ]; then
  case "$flavour" in
    fuzz) set -- zent_fuzzers ;;
    tsan) set -- zent_tsan_tests ;;
  esac
fi
cmake --build "$dir" -- "$@"
