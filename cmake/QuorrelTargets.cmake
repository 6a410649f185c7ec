# Helpers that keep per-folder CMakeLists short. Sources are found by glob so that
# adding a module is adding its files: `name.cpp`/`name.h` beside `name_test.cpp`.

# Every include is written from the repository root: "vorn-base/src/types.h".
set(QUORREL_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})

# quorrel_library(<target> DIR <dir> [DEPS <targets>...] [EXCLUDE <regex>...])
# A static library of every *.cpp under DIR except *_test.cpp, and, when tests are
# on, one test executable <target>_tests of every *_test.cpp under DIR.
function(quorrel_library target)
  cmake_parse_arguments(ARG "" "DIR;COSTLY_TESTS" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c ${ARG_DIR}/*.S)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    set(skip FALSE)
    foreach(rx IN LISTS ARG_EXCLUDE)
      if(f MATCHES "${rx}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${QUORREL_INCLUDE_ROOT})
  if(ARG_DEPS)
    target_link_libraries(${target} ${scope} ${ARG_DEPS})
  endif()
  if(sources)
    target_compile_options(${target} PRIVATE ${QUORREL_WARNINGS})
  endif()
  if(QUORREL_BUILD_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} quorrel_test_support GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_tests PRIVATE ${QUORREL_WARNINGS} ${QUORREL_TEST_OPTIMIZE})
    quorrel_isolate_tests(${target}_tests)
    # Without printed values a table's case has one name in every run: a
    # value that gtest can only print as its bytes shows addresses.
    # ctest starts the tests it knows to be costly first; a fresh build has no
    # costs of an earlier run, so the slowest unit tests (COSTLY_TESTS, a
    # gtest filter) are given one above the process tests' own (1000), or one
    # of them started last holds up the end of the whole run by its own length.
    set(filter "")
    if(ARG_COSTLY_TESTS)
      set(filter TEST_FILTER "-${ARG_COSTLY_TESTS}")
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QUORREL_TEST_DISCOVERY_TIMEOUT}
        NO_PRETTY_VALUES
        TEST_FILTER "${ARG_COSTLY_TESTS}"
        PROPERTIES ENVIRONMENT "QUORREL_BUILD_DIR=${PROJECT_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "${QUORREL_TEST_ENVIRONMENT_MODIFICATION}" COST 1500)
    endif()
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QUORREL_TEST_DISCOVERY_TIMEOUT}
      NO_PRETTY_VALUES ${filter}
      PROPERTIES ENVIRONMENT "QUORREL_BUILD_DIR=${PROJECT_BINARY_DIR}"
      ENVIRONMENT_MODIFICATION "${QUORREL_TEST_ENVIRONMENT_MODIFICATION}")
  endif()
endfunction()
