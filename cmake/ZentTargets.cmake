# Helpers for the project's own targets.
#
# The CI runs every test in the flavour where it means most, and each flavour
# builds only what it runs (scripts/flavour.sh holds the table):
#   asan     unit tests (label "unit"), the pins (label "pin") and the fuzz
#            targets once over their seed corpora (label "fuzz"); targets
#            zent_unit_tests and zent_fuzzers; and the benchmarks
#            (zent_benchmarks), built so they keep compiling, never run
#   tsan     thread tests (label "tsan"), target zent_tsan_tests
#   fuzz     the fuzz targets instrumented for coverage, for fuzzing runs
#   release  the programs (zent_programs), the end-to-end tests (label "e2e"),
#            the signal tests (label "signal") and the pins again (label
#            "pin"), target zent_release_tests; the benchmarks to run are
#            built here by name or with everything
# A configuration registers only the tests its flavour runs, except release,
# which also builds and registers the unit and thread tests for development.
foreach(aggregate zent_unit_tests zent_release_tests zent_tsan_tests zent_fuzzers zent_benchmarks zent_programs)
  add_custom_target(${aggregate})
endforeach()

# The two programs, wherever in the tree they are defined.
function(zent_collect_programs)
  foreach(program zent-engine zent-plugin-host)
    if(TARGET ${program})
      add_dependencies(zent_programs ${program})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zent_collect_programs)

# Adds every CMakeLists.txt-bearing child folder of the current folder.
function(zent_add_child_dirs)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every test binary shares one precompiled header, and every benchmark
# another: the framework and the standard headers most of their sources
# include. Made once per configuration by a small program of its own, after
# the frameworks are found (tests/CMakeLists.txt).
set(ZENT_PCH_STANDARD_HEADERS <algorithm> <array> <cmath> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <limits> <memory> <random> <string> <string_view> <utility> <vector>)
function(zent_add_pch_owner name framework_header framework_target)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${framework_target})
  target_compile_options(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${framework_header} ${ZENT_PCH_STANDARD_HEADERS})
  # clang stamps the header's build time into it, so every compile that uses
  # it would miss ccache once the header is made again.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# A test binary's sources are compiled a few at a time, each batch one
# generated file that includes them, so they share the parsing and template
# work. Sources that declare the same name at file scope (say a constant in an
# anonymous namespace) go to different batches; the names are read from the
# declarations that start a line, when CMake runs. SEPARATE on a target
# compiles its sources one by one.
set(ZENT_UNITY_BATCH_SIZE 8)

# The names a source declares at file scope: macros, types, aliases, the
# functions and variables whose declaration starts a line, and the constants
# of unnamed enumerations (kName, indented once).
function(zent_file_scope_names path out_var)
  file(STRINGS ${path} lines REGEX "^([A-Za-z_#]|  k[A-Z])")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  k[A-Z]")
      string(REGEX MATCHALL "k[A-Z][A-Za-z0-9_]*" constants "${line}")
      list(APPEND names ${constants})
    elseif(line MATCHES "^  ")
      continue()
    elseif(line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(#|namespace|template|static_assert|extern \"|[A-Z_0-9]+\\()")
      continue()
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) *=")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*) *[(={[;]")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

function(zent_unity_sources name out_var)
  set(result)
  set(batches 0)
  list(LENGTH ARGN total)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    if(total LESS 2 OR relative MATCHES "^\\.\\." OR NOT relative MATCHES "\\.cpp$")
      list(APPEND result ${path})
      continue()
    endif()
    zent_file_scope_names(${path} names)
    set(chosen ${batches})
    foreach(batch RANGE ${batches})
      if(batch EQUAL batches)
        break()
      endif()
      list(LENGTH batch_${batch}_files size)
      if(size GREATER_EQUAL ZENT_UNITY_BATCH_SIZE)
        continue()
      endif()
      set(clash FALSE)
      foreach(declared IN LISTS names)
        if(declared IN_LIST batch_${batch}_names)
          set(clash TRUE)
          break()
        endif()
      endforeach()
      if(NOT clash)
        set(chosen ${batch})
        break()
      endif()
    endforeach()
    if(chosen EQUAL batches)
      math(EXPR batches "${batches} + 1")
    endif()
    list(APPEND batch_${chosen}_files ${relative})
    list(APPEND batch_${chosen}_names ${names})
  endforeach()
  if(batches GREATER 0)
    math(EXPR last "${batches} - 1")
    foreach(batch RANGE ${last})
      list(LENGTH batch_${batch}_files size)
      if(size EQUAL 1)
        list(APPEND result ${CMAKE_SOURCE_DIR}/${batch_${batch}_files})
        continue()
      endif()
      set(content "// Generated: sources of ${name} compiled together. When two of them clash,\n"
                  "// run CMake again (it regroups them by the names they declare).\n")
      foreach(file IN LISTS batch_${batch}_files)
        string(APPEND content "#include \"${file}\"\n")
      endforeach()
      set(unity_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unity_file} CONTENT "${content}" @ONLY)
      list(APPEND result ${unity_file})
    endforeach()
  endif()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Under clang the libraries share one precompiled header of the standard
# headers most of their sources include (a source with compile options of its
# own goes without). It changes no code, only how fast the headers are read:
# about a sixth of a library's compile. gcc 12 goes without, as it reports
# -Warray-bounds from inside the standard headers once they are precompiled.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZENT_LIBRARY_PCH_HEADERS <algorithm> <array> <atomic> <bit> <chrono> <cmath> <complex> <cstddef> <cstdint>
      <cstdio> <cstdlib> <cstring> <functional> <limits> <map> <memory> <mutex> <new> <numbers> <optional>
      <stdexcept> <string> <string_view> <thread> <utility> <vector>)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/zent_library_pch.cpp CONTENT "// the libraries' precompiled header\n")
  add_library(zent_library_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/pch/zent_library_pch.cpp)
  target_precompile_headers(zent_library_pch PRIVATE ${ZENT_LIBRARY_PCH_HEADERS})
  target_compile_options(zent_library_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
endif()

# With ZENT_BATCH_LIBRARIES (on unless turned off) the libraries' sources
# are batched as the tests' are: most of a small source's compile time is
# parsing the headers it shares with its neighbours. Batching
# changes no arithmetic: floating-point contraction is off everywhere, so
# inlining across a batch cannot change a result.
# A source keeps its own compile when it has options of its own, brings a
# namespace into scope for whatever follows it, or sets
# SKIP_UNITY_BUILD_INCLUSION.
function(zent_batch_library target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    return()
  endif()
  get_target_property(base ${target} SOURCE_DIR)
  get_target_property(listed ${target} SOURCES)
  set(batched)
  set(alone)
  foreach(source IN LISTS listed)
    if(source MATCHES "\\$<")
      list(APPEND alone ${source})
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${base})
    get_property(options SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
    get_property(flags SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY COMPILE_FLAGS)
    get_property(skip SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION)
    set(directive)
    if(path MATCHES "\\.cpp$" AND EXISTS ${path})
      file(STRINGS ${path} directive REGEX "^using namespace ")
    endif()
    if(options OR flags)
      set_property(SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
    if(options OR flags OR skip OR directive)
      list(APPEND alone ${path})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  zent_unity_sources(${target} batched ${batched})
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${batched})
  if(TARGET zent_library_pch AND NOT target STREQUAL "zent_library_pch")
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM zent_library_pch)
    add_dependencies(${target} zent_library_pch)
  endif()
endfunction()

function(zent_batch_libraries_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    zent_batch_library(${target})
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    zent_batch_libraries_in(${child})
  endforeach()
endfunction()

function(zent_batch_libraries)
  if(ZENT_BATCH_LIBRARIES)
    foreach(top shared engine host)
      zent_batch_libraries_in(${CMAKE_SOURCE_DIR}/${top})
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zent_batch_libraries)

# zent_add_test(NAME name SOURCES ... LIBS ... [E2E] [TSAN] [PIN] [SIGNAL]
#               [SIGNAL_CASES filter] [ASAN_CASES filter] [OPTIMIZE] [SEPARATE] [NO_PCH])
# A GoogleTest executable registered with CTest, of one kind:
#   (none)  a unit test, run under AddressSanitizer and UBSan.
#   TSAN    threads racing on shared state, run under ThreadSanitizer.
#   E2E     runs the built programs, so depends on them; runs against the
#           release build.
#   PIN     pins outputs bit for bit: runs against the release build that
#           users get, and under the sanitizers as well.
#   SIGNAL  a long signal test that needs no sanitizer to catch its faults:
#           the cases SIGNAL_CASES names (a GoogleTest filter, every case by
#           default) run against the release build, where they run two to
#           three times faster; the others stay unit tests, and ASAN_CASES
#           names cases, those that guard memory, that run under the
#           sanitizers as well.
# Test code itself is compiled without optimisation under the sanitizers and
# for E2E tests: it compiles four times faster, while the product's
# libraries keep -O2. OPTIMIZE keeps -O2 for a test whose own code does the
# heavy work (plain loops it compares kernels with, say). SEPARATE compiles the sources one by one instead of in
# batches; NO_PCH leaves out the shared precompiled header (for sources that
# must define something before the standard headers). SERIAL runs each case
# of the release build alone (CTest's RUN_SERIAL): for cases paced by an
# audio server's clock, which a machine full of other tests makes late.
function(zent_add_test)
  cmake_parse_arguments(T "E2E;TSAN;PIN;SIGNAL;OPTIMIZE;SEPARATE;NO_PCH;SERIAL" "NAME;SIGNAL_CASES;ASAN_CASES" "SOURCES;LIBS" ${ARGN})
  if(T_TSAN)
    set(kind tsan)
  elseif(T_E2E)
    set(kind e2e)
  elseif(T_PIN)
    set(kind pin)
  elseif(T_SIGNAL)
    set(kind signal)
    if(NOT T_SIGNAL_CASES)
      set(T_SIGNAL_CASES "*")
    endif()
  else()
    set(kind unit)
  endif()
  set(all_signal FALSE)
  if(kind STREQUAL "signal" AND T_SIGNAL_CASES STREQUAL "*")
    set(all_signal TRUE)
  endif()
  if(ZENT_FUZZ OR (ZENT_TSAN AND NOT kind STREQUAL "tsan") OR
     (ZENT_SANITIZE AND (kind MATCHES "^(tsan|e2e)$" OR (all_signal AND NOT T_ASAN_CASES))))
    return()
  endif()
  set(sources ${T_SOURCES})
  if(NOT T_SEPARATE)
    zent_unity_sources(${T_NAME} sources ${T_SOURCES})
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                        ZENT_TEST_KIND ${kind} ZENT_SIGNAL_CASES "${T_SIGNAL_CASES}")
  set(pch zent_test_pch)
  if((ZENT_SANITIZE OR ZENT_TSAN OR kind STREQUAL "e2e") AND NOT T_OPTIMIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
    set(pch zent_test_pch_o0)
  endif()
  if(NOT T_NO_PCH AND TARGET ${pch})
    target_precompile_headers(${T_NAME} REUSE_FROM ${pch})
  endif()
  if(T_E2E)
    add_dependencies(${T_NAME} zent_programs)
  endif()

  if(ZENT_SANITIZE OR ZENT_TSAN)
    # Under the sanitizers a test binary is one CTest test: starting an
    # instrumented process per case costs more than most cases do. Run one
    # case with --gtest_filter.
    if(kind STREQUAL "tsan")
      add_dependencies(zent_tsan_tests ${T_NAME})
    else()
      add_dependencies(zent_unit_tests ${T_NAME})
    endif()
    if(kind STREQUAL "signal")
      if(NOT all_signal)
        add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_filter=*-${T_SIGNAL_CASES})
        set_tests_properties(${T_NAME} PROPERTIES LABELS unit)
      endif()
      if(T_ASAN_CASES)
        add_test(NAME ${T_NAME}.memory COMMAND ${T_NAME} --gtest_filter=${T_ASAN_CASES})
        set_tests_properties(${T_NAME}.memory PROPERTIES LABELS unit)
      endif()
    else()
      add_test(NAME ${T_NAME} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME} PROPERTIES LABELS ${kind})
    endif()
  else()
    # The release configuration registers each case.
    if(kind MATCHES "^(e2e|pin|signal)$")
      add_dependencies(zent_release_tests ${T_NAME})
    else()
      add_dependencies(zent_${kind}_tests ${T_NAME})
    endif()
    if(kind STREQUAL "signal")
      gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER ${T_SIGNAL_CASES} PROPERTIES LABELS signal)
      if(NOT all_signal)
        gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER -${T_SIGNAL_CASES} PROPERTIES LABELS unit)
      endif()
    else()
      set(serial)
      if(T_SERIAL)
        set(serial RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${kind} ${serial})
    endif()
  endif()
endfunction()

# zent_add_test_variant(NAME test SUFFIX suffix ENV variable=value [FILTER filter])
# Runs a test's cases (those FILTER names, or all) once more with an
# environment of their own, as test<suffix>, wherever the test's cases run:
# say on the portable kernels (ZENT_ENGINE_KERNELS=generic).
function(zent_add_test_variant)
  cmake_parse_arguments(V "" "NAME;SUFFIX;ENV;FILTER" "" ${ARGN})
  if(NOT TARGET ${V_NAME})
    return()
  endif()
  get_target_property(kind ${V_NAME} ZENT_TEST_KIND)
  set(filter "*")
  if(V_FILTER)
    set(filter ${V_FILTER})
  endif()
  set(label ${kind})
  if(kind STREQUAL "signal")
    # A signal test's variant runs where its cases do: all of them against
    # the release build, or, split, each part in its own flavour.
    get_target_property(cases ${V_NAME} ZENT_SIGNAL_CASES)
    if(NOT cases STREQUAL "*" AND NOT filter STREQUAL "*")
      message(FATAL_ERROR "${V_NAME}${V_SUFFIX}: a filtered variant of a test whose cases are split between flavours")
    endif()
    if(ZENT_SANITIZE)
      if(cases STREQUAL "*")
        return()
      endif()
      set(filter "*-${cases}")
      set(label unit)
    elseif(NOT cases STREQUAL "*")
      set(filter ${cases})
    endif()
  endif()
  add_test(NAME ${V_NAME}${V_SUFFIX} COMMAND ${V_NAME} --gtest_filter=${filter})
  set_tests_properties(${V_NAME}${V_SUFFIX} PROPERTIES ENVIRONMENT ${V_ENV} LABELS ${label})
endfunction()

# zent_add_benchmark(NAME name SOURCES ... LIBS ... [NO_PCH])
# A Google Benchmark executable; built, never run by CTest.
function(zent_add_benchmark)
  cmake_parse_arguments(B "NO_PCH" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZENT_BENCHMARKS OR ZENT_FUZZ OR ZENT_TSAN)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  # Under the sanitizers a benchmark is only built, never run, so that it
  # keeps compiling and linking: its own code needs no optimisation there.
  if(ZENT_SANITIZE)
    target_compile_options(${B_NAME} PRIVATE -O0)
  endif()
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
  if(NOT B_NO_PCH AND TARGET zent_benchmark_pch)
    target_precompile_headers(${B_NAME} REUSE_FROM zent_benchmark_pch)
  endif()
  add_dependencies(zent_benchmarks ${B_NAME})
endfunction()

# zent_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
# A libFuzzer target; CTest runs it once over every file of its seed corpus.
# The corpus run sets no RSS limit: libFuzzer's RSS watcher thread can leave a
# small false leak report at exit, and one pass over the seeds needs no limit.
# The fuzz configuration instruments everything for coverage, for fuzzing
# runs. The clang AddressSanitizer configuration builds the same targets over
# its own libraries, uninstrumented for coverage: a pass over the seeds needs
# none, and the libraries are then compiled once for both.
function(zent_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZENT_FUZZ AND NOT (ZENT_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT ZENT_FUZZ)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(zent_fuzzers ${F_NAME})
  add_test(NAME ${F_NAME}.corpus COMMAND ${F_NAME} -runs=0 -rss_limit_mb=0 ${F_CORPUS})
  set_tests_properties(${F_NAME}.corpus PROPERTIES LABELS fuzz)
endfunction()
