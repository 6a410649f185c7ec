# BLAKE3 from the C sources that Debian's librust-blake3-dev installs: the
# portable code plus the x86-64 assembly kernels, picked at run time by its
# dispatcher.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/bootstrap")
endif()
set(blake3_sources
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND blake3_sources
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
else()
  set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(quorrel_blake3 STATIC ${blake3_sources})
target_include_directories(quorrel_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_definitions(quorrel_blake3 PRIVATE ${blake3_defs})
set_target_properties(quorrel_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(dep::blake3 ALIAS quorrel_blake3)
