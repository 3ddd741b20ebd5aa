# Helpers that keep each directory's CMakeLists.txt to a few lines.
#
#   orv_library(NAME [SRCS a.cc ...] [DEPS t ...])
#     One library per directory: static, or shared where ORV_SHARED_LIBS is on. Without SRCS it
#     takes every *.cc of the directory that is not a test (*_test.cc) or a benchmark (*_bench.cc).
#     Includes are rooted at the project root: #include "base/error.h".
#
#   orv_test(FILE [LABEL unit|integration|e2e] [DEPS t ...] [TSAN] [ARGS ...])
#     One test executable for FILE (a *_test.cc), registered with CTest under LABEL (default unit).
#     TSAN also runs it in the ThreadSanitizer build (label tsan).
#
#   orv_tests([LABEL l] [DEPS t ...] [EXCLUDE f ...] [TSAN])
#     orv_test for every *_test.cc of the directory not in EXCLUDE.

set_property(GLOBAL PROPERTY ORV_TSAN_TESTS "")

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
  # own, so a program whose cases share an expensive fixture can be cut into parts.
  cmake_parse_arguments(A "TSAN" "LABEL;TIMEOUT;LOCK" "DEPS;ARGS;PARTS" ${ARGN})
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
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(ORV_SANITIZE STREQUAL "thread")
    if(A_TSAN)
      add_test(NAME ${exe} COMMAND ${exe} --gtest_death_test_style=threadsafe ${A_ARGS})
      set_tests_properties(${exe} PROPERTIES LABELS "tsan;${A_LABEL}")
      orv_test_cost(${exe} ${A_LABEL} "")
      set_property(GLOBAL APPEND PROPERTY ORV_TSAN_TESTS ${exe})
    endif()
    return()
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
  set_tests_properties(${tests} PROPERTIES LABELS "${A_LABEL}")
  if(A_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK ${A_LOCK})
  endif()
  orv_test_cost("${tests}" ${A_LABEL} "${A_TIMEOUT}")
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

function(orv_finish)
  get_property(tsan_tests GLOBAL PROPERTY ORV_TSAN_TESTS)
  add_custom_target(orv_tsan_tests)
  if(tsan_tests)
    add_dependencies(orv_tsan_tests ${tsan_tests})
  endif()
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
