# Cross-compile for Linux on arm64 with Debian's musl (musl-dev:arm64),
# static: the arm64 build that ships.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(musl_arch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
