# The Depends of a program that needs nothing but glibc: libc6 at the newest
# GLIBC_ version it imports, which is what dpkg-shlibdeps reads out of
# libc6's symbols file, there only for this machine's own architecture.
# Read by cpack for cross builds, or run as
#   cmake -DPROGRAM=path -DREADELF=readelf -P libc-depends.cmake
if(CPACK_GENERATOR)
  if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
  endif()
  set(PROGRAM ${CPACK_IDLESPIN_PROGRAM})
  set(READELF ${CPACK_IDLESPIN_READELF})
endif()

execute_process(COMMAND ${READELF} -W -d -V ${PROGRAM}
  OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${elf}")
if(NOT needed STREQUAL "Shared library: [libc.so.6]")
  message(FATAL_ERROR "${PROGRAM} needs ${needed}; only libc.so.6 is known")
endif()
string(REGEX MATCHALL "Name: GLIBC_[^ ]*" versions "${elf}")
set(newest)
foreach(v ${versions})
  string(REPLACE "Name: GLIBC_" "" v "${v}")
  if(NOT v MATCHES "^[0-9.]+$")
    message(FATAL_ERROR "${PROGRAM} needs GLIBC_${v}, not a release")
  endif()
  if(NOT newest OR v VERSION_GREATER newest)
    set(newest ${v})
  endif()
endforeach()
if(NOT newest)
  message(FATAL_ERROR "${PROGRAM} imports no versioned glibc symbol")
endif()

set(depends "libc6 (>= ${newest})")
if(CPACK_GENERATOR)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${depends}")
endif()
