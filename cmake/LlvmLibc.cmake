# The correctly rounded maths functions come from LLVM libc's static archive.
# A private copy is made in which only C++-mangled (namespaced) symbols stay
# global, so the archive's plain C names (sin, exp, memcpy, ...) never take
# over the platform's for the rest of the program.

set(ZENT_LLVMLIBC_ARCHIVE "/usr/lib/llvm-19/lib/libllvmlibc.a" CACHE FILEPATH "LLVM libc static archive")
if(NOT EXISTS ${ZENT_LLVMLIBC_ARCHIVE})
  message(FATAL_ERROR "LLVM libc not found at ${ZENT_LLVMLIBC_ARCHIVE}: run scripts/install-deps.sh")
endif()

find_program(ZENT_NM nm REQUIRED)
find_program(ZENT_OBJCOPY objcopy REQUIRED)
find_program(ZENT_RANLIB ranlib REQUIRED)

# The archive's namespace carries its version (for example __llvm_libc_19_1_7_).
execute_process(COMMAND ${ZENT_NM} ${ZENT_LLVMLIBC_ARCHIVE}
  OUTPUT_VARIABLE llvmlibc_symbols ERROR_QUIET)
string(REGEX MATCH "_ZN([0-9]+)(__llvm_libc_[0-9_]+)3sinEd" sin_symbol "${llvmlibc_symbols}")
if(NOT sin_symbol)
  message(FATAL_ERROR "no namespaced sin(double) in ${ZENT_LLVMLIBC_ARCHIVE}")
endif()
set(ZENT_LLVMLIBC_NAMESPACE ${CMAKE_MATCH_2})

set(private_archive ${CMAKE_BINARY_DIR}/lib/libzent_llvmlibc.a)
add_custom_command(OUTPUT ${private_archive}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${ZENT_OBJCOPY} --wildcard --keep-global-symbol=_Z* ${ZENT_LLVMLIBC_ARCHIVE} ${private_archive}
  COMMAND ${ZENT_RANLIB} ${private_archive}
  DEPENDS ${ZENT_LLVMLIBC_ARCHIVE}
  COMMENT "Making the private LLVM libc archive"
  VERBATIM)
add_custom_target(zent_llvmlibc_archive DEPENDS ${private_archive})
add_library(zent_llvmlibc STATIC IMPORTED GLOBAL)
set_target_properties(zent_llvmlibc PROPERTIES IMPORTED_LOCATION ${private_archive})
add_dependencies(zent_llvmlibc zent_llvmlibc_archive)
