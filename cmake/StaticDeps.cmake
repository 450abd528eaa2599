# Links the dependencies that ship a static archive into the programs instead of loading them as
# shared libraries. quillo-mcp is started once per agent session and ~30 shared libraries cost it
# most of its time before main(): mapping each one and relocating its tables (libcrypto alone
# faults ~120 pages). Only the archives are swapped in; the libraries and what we call stay the
# same. A dependency whose archive (or one of its own dependencies' archives) is missing stays
# shared, so the build works with whatever the installed packages ship.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_quillo_static_default ON)
else()
  set(_quillo_static_default OFF)
endif()
option(QUILLO_STATIC_DEPS "link dependencies that ship a static archive statically" ${_quillo_static_default})

# Libraries of the C runtime: always the shared ones.
set(_quillo_system_libs m pthread dl rt c stdc++ gcc_s)

# The archives for the pkg-config names `names` (in link order, as `pkg-config --static` gives
# them), or an empty list in `out` when one is missing.
function(_quillo_static_archives out names dirs)
  set(archives "")
  foreach(n IN LISTS names)
    if(n IN_LIST _quillo_system_libs)
      list(APPEND archives ${n})
      continue()
    endif()
    find_library(_archive NAMES lib${n}.a HINTS ${dirs} NO_CACHE)
    if(NOT _archive)
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND archives ${_archive})
    unset(_archive)
  endforeach()
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# Links `target` (a pkg-config imported target or a package's imported library) from the
# archives of pkg-config module(s) `modules`: the first archive becomes its location (or, for an
# interface target, its whole link list), the rest its dependencies.
function(quillo_link_static target)
  if(NOT QUILLO_STATIC_DEPS OR NOT TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "_quillo_static_${target}" prefix)
  pkg_check_modules(${prefix} QUIET ${ARGN})
  if(NOT ${prefix}_FOUND)
    message(STATUS "${target}: shared (no pkg-config module ${ARGN})")
    return()
  endif()
  _quillo_static_archives(archives "${${prefix}_STATIC_LIBRARIES}" "${${prefix}_STATIC_LIBRARY_DIRS}")
  if(NOT archives)
    message(STATUS "${target}: shared (a static archive is missing)")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives};Threads::Threads")
  else()
    list(POP_FRONT archives first)
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${first}")
    if(configs)
      foreach(c IN LISTS configs)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${c} "${first}")
      endforeach()
    endif()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${archives} Threads::Threads)
  endif()
  message(STATUS "${target}: static")
endfunction()
