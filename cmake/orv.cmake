# Helpers that keep each directory's CMakeLists.txt to a few lines.
#
#   orv_library(NAME [SRCS a.cc ...] [DEPS t ...])
#     One library per directory: static, or shared where ORV_SHARED_LIBS is on. Without SRCS it
#     takes every *.cc of the directory that is not a test (*_test.cc) or a benchmark (*_bench.cc).
#     Includes are rooted at the project root: #include "base/error.h".
#
#   orv_test(FILE [LABEL unit|integration|e2e] [DEPS t ...] [TSAN] [CLUSTER] [ARGS ...])
#     One test executable for FILE (a *_test.cc), registered with CTest under LABEL (default unit).
#     TSAN also runs it in the ThreadSanitizer build (label tsan). CLUSTER: it runs a simulated
#     cluster, and takes one of the tree's cluster slots while it runs (orv_finish).
#
#   orv_tests([LABEL l] [DEPS t ...] [EXCLUDE f ...] [TSAN])
#     orv_test for every *_test.cc of the directory not in EXCLUDE.

set_property(GLOBAL PROPERTY ORV_TSAN_TESTS "")

# In the clang sanitizer trees every test unit reads the test and JSON libraries' headers from one
# precompiled header: their parse is most of a test unit's compile, about 45% less CPU a unit in
# the ASan tree. Only under clang: g++'s precompiled headers gave its ASan tree nothing.
# The header is built once, by a program of its own that nothing runs; each unit compiled with it
# names its source in its dependencies, and ccache hashes it (CMakeLists.txt, the launcher).
if(ORV_TEST_PCH)
  # Without a time stamp in it, a header rebuilt alike leaves the units' cache entries valid.
  add_compile_options(-Xclang -fno-pch-timestamp)
  # The header must be read with the same thread support as it was built with, and some
  # libraries ask for -pthread: every unit of the tree compiles with it.
  add_compile_options(-pthread)
  add_executable(orv_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(orv_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(orv_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <deque> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <variant> <vector>
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>)
endif()
set_property(GLOBAL PROPERTY ORV_E2E_PROGRAMS "")

function(orv_library name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  if(NOT A_SRCS)
    file(GLOB A_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER A_SRCS EXCLUDE REGEX "_(test|bench)\\.cc$")
  endif()
  if(A_SRCS)
    if(ORV_SHARED_LIBS)
      add_library(${name} SHARED ${A_SRCS})
    else()
      add_library(${name} STATIC ${A_SRCS})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

function(orv_test file)
  # TIMEOUT: a bound of its own, in seconds. LOCK: tests holding the same lock run one at a time.
  # PARTS: "name=gtest filter" entries; each runs the program's cases that match as a test of its
  # own, so a program whose cases share an expensive fixture can be cut into parts. COST: where it
  # stands in a fresh tree's order (below).
  cmake_parse_arguments(A "TSAN;CLUSTER" "LABEL;TIMEOUT;LOCK;COST" "DEPS;ARGS;PARTS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  get_filename_component(stem ${file} NAME_WE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/-]" "_" prefix "${rel}")
  set(exe "${prefix}_${stem}")
  # Without testing (the demo's build) the program is still defined, for the directories that
  # name it, but not built.
  if(BUILD_TESTING)
    add_executable(${exe} ${file})
  else()
    add_executable(${exe} EXCLUDE_FROM_ALL ${file})
  endif()
  target_link_libraries(${exe} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(TARGET orv_test_pch)
    target_precompile_headers(${exe} REUSE_FROM orv_test_pch)
  endif()
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(labels ${A_LABEL})
  if(ORV_SANITIZE STREQUAL "thread")
    if(NOT A_TSAN)
      return()
    endif()
    set(labels "tsan;${A_LABEL}")
    set_property(GLOBAL APPEND PROPERTY ORV_TSAN_TESTS ${exe})
    # Programs named in the arguments run under the test: orv_finish builds them.
    set_property(TARGET ${exe} PROPERTY ORV_RUN_ARGS "${A_ARGS}")
  endif()
  set(tests)
  if(A_PARTS)
    foreach(part IN LISTS A_PARTS)
      string(FIND "${part}" "=" eq)
      string(SUBSTRING "${part}" 0 ${eq} name)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${part}" ${from} -1 filter)
      add_test(NAME ${exe}.${name}
               COMMAND ${exe} --gtest_death_test_style=threadsafe --gtest_filter=${filter} ${A_ARGS})
      list(APPEND tests ${exe}.${name})
    endforeach()
  else()
    add_test(NAME ${exe} COMMAND ${exe} --gtest_death_test_style=threadsafe ${A_ARGS})
    set(tests ${exe})
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}")
  if(A_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK ${A_LOCK})
  endif()
  if(A_CLUSTER)
    set_tests_properties(${tests} PROPERTIES RESOURCE_GROUPS cluster:1)
  endif()
  orv_test_cost("${tests}" ${A_LABEL} "${A_TIMEOUT}")
  if(A_COST)
    set_tests_properties(${tests} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# Where ctest has no times of an earlier run (a fresh tree), the longer kinds start first, so they
# do not run alone at the end: tests long enough for a bound of their own, then the end-to-end
# tests, then the integration tests.
function(orv_test_cost tests label timeout)
  if(timeout)
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${timeout} COST ${timeout})
  elseif(label STREQUAL "e2e")
    set_tests_properties(${tests} PROPERTIES COST 100)
  elseif(label STREQUAL "integration")
    set_tests_properties(${tests} PROPERTIES COST 10)
  endif()
endfunction()

function(orv_tests)
  cmake_parse_arguments(A "TSAN" "LABEL" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(f IN LISTS files)
    if(NOT f IN_LIST A_EXCLUDE)
      set(extra)
      if(A_TSAN)
        set(extra TSAN)
      endif()
      orv_test(${f} LABEL ${A_LABEL} DEPS ${A_DEPS} ${extra})
    endif()
  endforeach()
endfunction()

# The simulated clusters that may run at once (tests marked CLUSTER): each runs a metadata service
# and the daemons of three nodes, and too many at once on a small machine slow the monitors'
# applies past the manager's 1 s push time-out, so the assignments go round instead of settling.
# ctest reads this spec file by itself; scripts/test passes one sized to the cores it may use.
set(ORV_CLUSTERS 1 CACHE STRING "Simulated clusters the end-to-end tests may run at once")

function(orv_finish)
  get_property(tsan_tests GLOBAL PROPERTY ORV_TSAN_TESTS)
  add_custom_target(orv_tsan_tests)
  if(tsan_tests)
    add_dependencies(orv_tsan_tests ${tsan_tests})
  endif()
  # The end-to-end tests and the programs they start (test/e2e), so that they can begin before the
  # rest of the tree is built (scripts/test).
  get_property(e2e_programs GLOBAL PROPERTY ORV_E2E_PROGRAMS)
  add_custom_target(orv_e2e_tests)
  if(e2e_programs AND BUILD_TESTING)
    add_dependencies(orv_e2e_tests ${e2e_programs})
  endif()
  set(spec ${PROJECT_BINARY_DIR}/ctest-resources.json)
  file(CONFIGURE OUTPUT ${spec} CONTENT
       [=[{"version": {"major": 1, "minor": 0}, "local": [{"cluster": [{"id": "0", "slots": @ORV_CLUSTERS@}]}]}
]=] @ONLY)
  set(CTEST_RESOURCE_SPEC_FILE ${spec} PARENT_SCOPE)
  if(ORV_SANITIZE STREQUAL "thread" AND ORV_TSAN_TESTED_ONLY)
    orv_build_only("${tsan_tests}")
  endif()
endfunction()

# Every target defined in dir and below it.
function(orv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orv_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The ThreadSanitizer tree compiles, instruments and links only what its tests run: the tests,
# the libraries they link and the programs they start (named as dependencies, in a compile
# definition or in the test's arguments as $<TARGET_FILE:...>). Every other target is left out of
# its "all": the ASan tree builds them, and its compile of every unit is the lock analysis.
function(orv_build_only roots)
  set(needed)
  set(queue ${roots})
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(NOT TARGET "${t}")
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported OR t IN_LIST needed)
      continue()
    endif()
    list(APPEND needed ${t})
    set(refs)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(v ${t} ${prop})
      if(v)
        list(APPEND refs ${v})
      endif()
    endforeach()
    foreach(prop COMPILE_DEFINITIONS ORV_RUN_ARGS)
      get_target_property(v ${t} ${prop})
      if(v)
        string(REGEX MATCHALL "TARGET_FILE:[^>]+>" files "${v}")
        foreach(f IN LISTS files)
          string(REGEX REPLACE "^TARGET_FILE:(.*)>$" "\\1" f "${f}")
          list(APPEND refs ${f})
        endforeach()
      endif()
    endforeach()
    list(FILTER refs EXCLUDE REGEX "^::@")
    list(APPEND queue ${refs})
  endwhile()

  orv_targets_below(${PROJECT_SOURCE_DIR} all)
  set(left_out 0)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(t IN_LIST needed OR NOT type MATCHES "^(EXECUTABLE|[A-Z]+_LIBRARY)$" OR type STREQUAL
       "INTERFACE_LIBRARY")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    math(EXPR left_out "${left_out} + 1")
  endforeach()
  list(LENGTH needed n)
  message(STATUS "ThreadSanitizer tree: ${n} targets built, ${left_out} left to the ASan tree")
endfunction()

# orv_static_program(TARGET): a program the system starts once per call (a stand-in tool), linked
# statically so that a call pays no dynamic loading. Libraries on its link line that name shared
# objects take their archives instead (see base). The sanitizer builds keep it dynamic: their
# runtimes need that.
function(orv_static_program target)
  if(NOT ORV_SANITIZE AND NOT ORV_SHARED_LIBS AND NOT ORV_FUZZ)
    set_target_properties(${target} PROPERTIES ORV_STATIC ON)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
