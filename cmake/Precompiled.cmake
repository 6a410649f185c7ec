# Precompiled headers for the outside headers nearly every translation unit
# parses: the standard library, Asio's coroutine core and, in tests,
# GoogleTest. Parsing them is a large part of a typical compile here.
#
# Two host targets each compile one header (GCC refuses a header built with
# different code-generation settings, so libraries, built -fPIC, and
# executables, built -fPIE, need one each); every other target reuses one of
# them. A target whose flags still differ in a way that matters gets the
# headers parsed as text, which is slower but the same; -Winvalid-pch names it.
#
# Only targets that link the Asio library take part: the header is built with
# its separate-compilation settings.
# Off by default until a whole build and test run with them has been proven
# on a quiet machine.
option(QUORREL_PCH "Precompile the common outside headers" OFF)

# A header is refused by a compile that defines a macro it looks at differently.
# Some packages bring -pthread (so _REENTRANT) and gRPC's abseil brings
# NOMINMAX, others do not: everything is built with both (neither changes
# anything on Linux), so that one header fits every target.
if(QUORREL_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:NOMINMAX>)
endif()

# Kept to what most units include: loading a precompiled header costs time in
# proportion to its size, and with JSON and fmt added the load cost more than
# the parsing it saved, so rarer headers stay out.
set(QUORREL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>)
set(QUORREL_PCH_TEST_HEADERS <gtest/gtest.h>)

# Call once, after every target is defined.
function(quorrel_precompile_headers)
  if(NOT QUORREL_PCH)
    return()
  endif()
  set(host_source ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)

  add_library(quorrel_pch_lib OBJECT ${host_source})
  target_link_libraries(quorrel_pch_lib PRIVATE dep::asio)
  target_compile_options(quorrel_pch_lib PRIVATE ${QUORREL_WARNINGS})
  target_precompile_headers(quorrel_pch_lib PRIVATE ${QUORREL_PCH_HEADERS})

  if(QUORREL_BUILD_TESTS)
    add_library(quorrel_pch_test OBJECT ${host_source})
    # Built as executables are, so that test programs can use it.
    set_target_properties(quorrel_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(quorrel_pch_test PRIVATE -fPIE ${QUORREL_WARNINGS})
    target_link_libraries(quorrel_pch_test PRIVATE dep::asio GTest::gtest)
    target_precompile_headers(quorrel_pch_test PRIVATE ${QUORREL_PCH_HEADERS} ${QUORREL_PCH_TEST_HEADERS})
  endif()

  _quorrel_pch_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^quorrel_pch_" OR t STREQUAL "quorrel_asio")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp(;|$)")
      continue()
    endif()
    set(seen "")
    _quorrel_pch_links(${t} seen)
    if(NOT "quorrel_asio" IN_LIST seen)
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      if(NOT QUORREL_BUILD_TESTS)
        continue()  # only the test host is built -fPIE
      endif()
      set(host quorrel_pch_test)
    else()
      set(host quorrel_pch_lib)  # test helper libraries too: they are built -fPIC
    endif()
    target_precompile_headers(${t} REUSE_FROM ${host})
    target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
  endforeach()
endfunction()

# Every target defined in `dir` and below.
function(_quorrel_pch_targets dir out)
  get_property(mine DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _quorrel_pch_targets(${sub} below)
    list(APPEND mine ${below})
  endforeach()
  set(${out} ${mine} PARENT_SCOPE)
endfunction()

# The names of every target `t` links, directly or through others, in `seen_var`.
function(_quorrel_pch_links t seen_var)
  set(seen ${${seen_var}})
  if(NOT TARGET ${t})
    set(${seen_var} ${seen} PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${t} ALIASED_TARGET)
  if(aliased)
    set(t ${aliased})
  endif()
  get_target_property(type ${t} TYPE)
  set(links "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${t} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND links ${iface})
  endif()
  foreach(l IN LISTS links)
    if(NOT TARGET ${l})
      continue()
    endif()
    get_target_property(real ${l} ALIASED_TARGET)
    if(NOT real)
      set(real ${l})
    endif()
    if(real IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${real} ${l})
    _quorrel_pch_links(${real} seen)
  endforeach()
  set(${seen_var} ${seen} PARENT_SCOPE)
endfunction()
