# Linux on x86-64, g++ with Debian's musl (musl-tools), static: the build
# that ships.
set(CMAKE_CXX_COMPILER g++)
set(musl_arch x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
