# Link against Debian's musl for ${musl_arch} as a static PIE: the program
# then needs nothing from the machine it runs on, whatever its libc and its
# age.  g++ compiles against musl's headers instead of glibc's and links
# musl's rcrt1.o, crti.o, crtn.o and libc.a by hand: Debian's
# musl-gcc wrapper knows no static PIE.  The program uses nothing of the C++
# library, so none is linked.  Expects CMAKE_CXX_COMPILER and musl_arch.
set(IDLESPIN_STATIC ON)
set(musl /usr/lib/${musl_arch}-linux-musl)
if(NOT EXISTS ${musl}/rcrt1.o)
  message(FATAL_ERROR "no musl in ${musl}: tools/setup --all installs it")
endif()
foreach(f include crtbeginS.o crtendS.o libgcc.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${f}
    OUTPUT_VARIABLE gcc_${f} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
set(CMAKE_CXX_FLAGS_INIT
  "-nostdinc -isystem /usr/include/${musl_arch}-linux-musl -isystem ${gcc_include}")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_CXX_COMPILER> <FLAGS> \
<CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static-pie -nostdlib \
${musl}/rcrt1.o ${musl}/crti.o ${gcc_crtbeginS.o} <OBJECTS> -o <TARGET> \
<LINK_LIBRARIES> -L${musl} -lc ${gcc_libgcc.a} ${gcc_crtendS.o} ${musl}/crtn.o")
