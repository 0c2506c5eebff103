# clang 14's linker plugin builds link-time-optimised code for the
# soft-float ABI unless told, and ld then refuses to mix it with the rest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND CMAKE_CXX_LINK_OPTIONS_IPO -Wl,-plugin-opt=-target-abi=lp64d)
endif()
