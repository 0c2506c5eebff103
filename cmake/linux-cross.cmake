# Shared by the Linux cross toolchains: Debian's cross g++ for ${triple}, or
# clang++ aimed at the same triple when the preset names it; either links
# against Debian's cross libraries in /usr/${triple}.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${triple}-g++)
endif()
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The target's own binutils, whichever compiler: the host's cannot strip
# or disassemble another instruction set.
foreach(tool objdump strip readelf)
  string(TOUPPER ${tool} var)
  set(CMAKE_${var} /usr/bin/${triple}-${tool} CACHE FILEPATH "")
endforeach()
# Its programs run under Debian's qemu-user, with the cross libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${triple})
