# The build flavours, sourced by build.sh and test.sh. For one flavour it sets
#   flavour_dir      the build folder
#   flavour_options  the CMake options
#   flavour_targets  what the flavour builds for its tests
#   flavour_tests    the ctest selection of the tests it runs
# Every test runs in the flavour where it means most: unit tests under
# AddressSanitizer and UBSan, thread tests under ThreadSanitizer, and the
# end-to-end tests, the long signal tests and the bit-exactness pins against
# the release build that users get; the pins run under the sanitizers too,
# and so do the signal tests' cases that guard memory. The asan flavour also
# runs each fuzz target once over its seed corpus and builds the benchmarks
# (their own code unoptimised, never run) so they keep compiling; the
# release build makes them for measuring when they are named or with
# everything. The fuzz flavour builds the fuzz targets instrumented for
# coverage, for fuzzing runs.
# The asan and fuzz flavours build with clang: it compiles instrumented code
# about twice as fast as gcc, and its UBSan checks pointer arithmetic too.
# ThreadSanitizer stays with gcc, whose shared runtime leaves operator new to
# the allocation counter; the release flavour (the product and its figures)
# builds with the default compiler.
flavour_settings() {
  local clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  case "$1" in
    release)
      flavour_dir=build
      flavour_options=(-DCMAKE_BUILD_TYPE=Release)
      flavour_targets=(zent_programs zent_release_tests)
      flavour_tests=(-L '^(e2e|signal|pin)$') ;;
    asan)
      flavour_dir=build-asan
      flavour_options=(-DCMAKE_BUILD_TYPE=Release -DZENT_SANITIZE=ON "${clang[@]}")
      flavour_targets=(zent_unit_tests zent_fuzzers zent_benchmarks)
      flavour_tests=(-LE '^(e2e|tsan)$') ;;
    tsan)
      flavour_dir=build-tsan
      flavour_options=(-DCMAKE_BUILD_TYPE=Release -DZENT_TSAN=ON)
      flavour_targets=(zent_tsan_tests)
      flavour_tests=(-L '^tsan$') ;;
    fuzz)
      flavour_dir=build-fuzz
      flavour_options=(-DCMAKE_BUILD_TYPE=Release -DZENT_FUZZ=ON "${clang[@]}")
      flavour_targets=(zent_fuzzers)
      flavour_tests=() ;;
    *)
      echo "unknown flavour: $1 (release, asan, tsan or fuzz)" >&2
      return 2 ;;
  esac
}
