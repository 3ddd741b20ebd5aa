# The storage library the programs link, and what `cmake --install` puts on a node.
#
#   ORV_MAKER_LIBS (default OFF)
#     OFF: the programs link the stand-in storage library (standin_dwex), as every test does.
#     ON:  they link the maker's libdwex_io.so.1, libdwex_rpc.so.1 and libkeldis_auth.so.1,
#          found in ORV_MAKER_LIBS_DIR or the system's library directories; configuring stops
#          when one is missing. The build is then the three programs only: the stand-ins, the
#          tests and the benchmarks need the stand-in library and are left out of it.
#
#   Included before the directories (it defines platform_dwex_lib, which the bindings link);
#   orv_install() after them.
#
# Installed, under CMAKE_INSTALL_PREFIX (default /usr, where the kernel target runs the tool as
# its reservation helper, /usr/bin/orvane-target): bin/ the three programs; lib/systemd/system/
# (ORV_SYSTEMD_UNIT_DIR) a unit for each daemon, naming the programs under the prefix the
# install is run with (cmake --install --prefix P); in a build with shared project libraries
# (ORV_SHARED_LIBS, the sanitizer builds) also the programs' libraries in lib/orvane-target/.
# Nothing of the stand-ins but, in such a build, the stand-in storage library the programs link.

option(ORV_MAKER_LIBS "Link the maker's storage libraries instead of the stand-in library" OFF)
set(ORV_MAKER_LIBS_DIR "" CACHE PATH "Directory of the maker's storage libraries (ORV_MAKER_LIBS)")

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
set(ORV_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Directory of the daemons' systemd units, relative to the install prefix")

add_library(platform_dwex_lib INTERFACE)
if(ORV_MAKER_LIBS)
  set(orv_maker_libs)
  foreach(name dwex_io dwex_rpc keldis_auth)
    find_library(ORV_MAKER_LIB_${name} NAMES lib${name}.so.1 ${name} HINTS ${ORV_MAKER_LIBS_DIR})
    if(NOT ORV_MAKER_LIB_${name})
      message(FATAL_ERROR
        "ORV_MAKER_LIBS is on, but the maker's storage library lib${name}.so.1 is not found "
        "(searched ORV_MAKER_LIBS_DIR='${ORV_MAKER_LIBS_DIR}' and the system's library "
        "directories). Point -DORV_MAKER_LIBS_DIR=<dir> at the directory that holds "
        "libdwex_io.so.1, libdwex_rpc.so.1 and libkeldis_auth.so.1, or configure with "
        "-DORV_MAKER_LIBS=OFF to link the stand-in library.")
    endif()
    # Imported by its path: a node has the runtime file lib<name>.so.1 only, which "-l<name>"
    # would not find.
    add_library(orv_maker_${name} SHARED IMPORTED)
    set_target_properties(orv_maker_${name} PROPERTIES IMPORTED_LOCATION ${ORV_MAKER_LIB_${name}})
    list(APPEND orv_maker_libs orv_maker_${name})
  endforeach()
  message(STATUS "Storage libraries: the maker's, in ${ORV_MAKER_LIB_dwex_io}")
  target_link_libraries(platform_dwex_lib INTERFACE ${orv_maker_libs})
  # The tests run against the stand-in cluster: a normal variable hides the cached option from
  # orv_test, so they are defined but not built.
  set(BUILD_TESTING OFF)
  set(ORV_BENCH OFF)
else()
  target_link_libraries(platform_dwex_lib INTERFACE standin_dwex)
endif()

# Directories left out of the default build with the maker's libraries: their targets exist
# (others name them in tests) but nothing builds them.
function(orv_excluded_with_maker_libs dir out)
  set(${out} FALSE PARENT_SCOPE)
  if(ORV_MAKER_LIBS AND dir MATCHES "^(standin/|test/|bench$|fuzz$)")
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The shared project libraries a target needs, itself excluded.
function(orv_shared_closure target out)
  set(seen)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(libs)
  foreach(t IN LISTS seen)
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT imported)
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

function(orv_install)
  set(programs orvane-target orvane-target-manager orvane-target-monitor)
  install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(ORV_SHARED_LIBS)
    set(libdir lib/orvane-target)
    set(libs)
    foreach(p IN LISTS programs)
      orv_shared_closure(${p} l)
      list(APPEND libs ${l})
    endforeach()
    list(REMOVE_DUPLICATES libs)
    set_target_properties(${programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${libdir}")
    set_target_properties(${libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${libs} LIBRARY DESTINATION ${libdir})
  endif()
  # The units name the programs under the prefix of the install itself, so that an install
  # with --prefix gets units that start what it installed.
  set(units orvane-target-manager.service orvane-target-monitor.service)
  set(out ${PROJECT_BINARY_DIR}/systemd)
  foreach(u IN LISTS units)
    install(CODE "
      file(READ \"${PROJECT_SOURCE_DIR}/systemd/${u}.in\" text)
      set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      string(REPLACE \"@BINDIR@\" \"\${bindir}\" text \"\${text}\")
      file(WRITE \"${out}/${u}\" \"\${text}\")")
    install(FILES ${out}/${u} DESTINATION ${ORV_SYSTEMD_UNIT_DIR})
  endforeach()
endfunction()
