# Install and packages: a ZIP for Windows; for Linux a .deb and a .tar.gz,
# and from the static build an .rpm too.
include(GNUInstallDirs)
# The same bytes from the same source: files, archives and the .rpm's build
# time dated SOURCE_DATE_EPOCH, or else the changelog's latest entry; the
# publisher's signatures always that entry.
file(STRINGS pkg/changelog signoff REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE ".*>  " "" signoff "${signoff}")
execute_process(COMMAND date -d "${signoff}" +%s OUTPUT_VARIABLE CPACK_IDLESPIN_EPOCH
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/pkg/changelog)
# The publisher's signatures, if given a key.
include(${PROJECT_SOURCE_DIR}/cmake/sign.cmake)
if(WIN32)
  set(bindir .)
  set(strip_extra)
else()
  set(bindir ${CMAKE_INSTALL_BINDIR})
  # Stripped as Debian strips: the compiler's banner in .comment goes too.
  set(strip_extra --remove-section=.comment)
endif()
install(TARGETS idlespin RUNTIME DESTINATION ${bindir})
# Packages carry no symbols; the build tree keeps them for the tests.  With
# no SOURCE_DATE_EPOCH strip would stamp the time into a PE header.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND [[${CMAKE_COMMAND}]] -E env SOURCE_DATE_EPOCH=0
    [[${CMAKE_STRIP}]] ${strip_extra}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bindir}/$<TARGET_FILE_NAME:idlespin>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")
if(SIGN_SETTINGS)
  # Signed once stripped: strip would drop the signature.
  install(CODE "include([[${SIGN_SETTINGS}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/authenticode.cmake]])
    authenticode(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bindir}/$<TARGET_FILE_NAME:idlespin>\")")
endif()
if(WIN32)
  install(FILES README.md LICENSE DESTINATION .)
  if(SIGN_SETTINGS)
    # The MSI signed, and the program in it: msi.cmake runs a strip and an
    # msibuild that sign what they make.  msi.cmake itself stays as it is,
    # since the PackageCode of every MSI hashes it.
    set(unsigned_strip ${CMAKE_STRIP})
    set(CMAKE_STRIP ${SIGNING_STRIP})
    set(MSIBUILD ${SIGNING_MSIBUILD})
    include(${PROJECT_SOURCE_DIR}/cmake/msi.cmake)
    set(CMAKE_STRIP ${unsigned_strip})
    unset(MSIBUILD)
    # Signed again when what signs it changes.
    add_custom_command(OUTPUT ${MSI_FILE} APPEND DEPENDS ${SIGN_INPUTS})
  else()
    include(${PROJECT_SOURCE_DIR}/cmake/msi.cmake)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  # Compressed without a time stamp, as Debian ships manual pages.
  add_custom_command(OUTPUT idlespin.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/src/idlespin.1 > idlespin.1.gz
    DEPENDS src/idlespin.1)
  add_custom_target(manpage ALL DEPENDS idlespin.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/idlespin.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  add_custom_command(OUTPUT changelog.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/pkg/changelog > changelog.gz
    DEPENDS pkg/changelog)
  add_custom_target(changelog ALL DEPENDS changelog.gz)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # systemd: idlespin.target, one idlespin@N.service per processor.
  install(CODE "set(IDLESPIN_SOURCE_DIR [[${PROJECT_SOURCE_DIR}]])
                set(IDLESPIN_BINARY_DIR [[${PROJECT_BINARY_DIR}]])
                set(IDLESPIN_BINDIR [[${CMAKE_INSTALL_BINDIR}]])")
  install(SCRIPT cmake/units.cmake)
  set(CPACK_GENERATOR DEB TGZ)
  # Every package staged under /usr, the tarball too, so that the units
  # name /usr/bin/idlespin and not the staging folder.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/pkg/deb/postinst ${PROJECT_SOURCE_DIR}/pkg/deb/prerm
    ${PROJECT_SOURCE_DIR}/pkg/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Debian's name for the machine, in the .deb and the tarball's name.
  set(debian_arch_x86_64 amd64)
  set(debian_arch_aarch64 arm64)
  set(debian_arch_riscv64 riscv64)
  set(arch ${debian_arch_${CMAKE_SYSTEM_PROCESSOR}})
  if(NOT arch)
    message(FATAL_ERROR "no Debian name for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arch})
  set(CPACK_SYSTEM_NAME Linux-${arch})
  if(IDLESPIN_STATIC)
    # It needs nothing installed: no Depends, no Requires, so one package
    # installs on every release; an .rpm for the RHEL, Fedora and SUSE kind.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    install(FILES pkg/deb/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME idlespin)
  elseif(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps knows only this machine's own libc6; for another
    # machine, Depends comes from the glibc versions the program needs.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_IDLESPIN_PROGRAM ${PROJECT_BINARY_DIR}/idlespin)
    set(CPACK_IDLESPIN_READELF ${CMAKE_READELF})
    set(CPACK_IDLESPIN_LIBC_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libc-depends.cmake)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "keep one processor busy with time nothing else wants")
set(CPACK_PACKAGE_DESCRIPTION [[
idlespin lowers its only thread to the idle scheduling priority and then
spins in an empty loop, so one logical processor stays busy whenever
nothing else wants it and is handed over whenever something does. Run one
per logical processor to soak up all spare CPU time without slowing real
work.
.
It takes no options, reads and writes nothing and creates nothing.
systemd units are included: idlespin.target starts one instance per
logical processor in an idle CPU cgroup, sandboxed. Nothing is started
or enabled on install.]])
set(CPACK_PACKAGE_VENDOR "The idlespin developers")
# The guests build the same source as a newer version, to upgrade to.
set(IDLESPIN_PACKAGE_VERSION ${PROJECT_VERSION} CACHE STRING
  "Version of the packages")
set(CPACK_PACKAGE_VERSION ${IDLESPIN_PACKAGE_VERSION})
set(IDLESPIN_MAINTAINER "The idlespin developers <idlespin@users.noreply.example>"
  CACHE STRING "Maintainer of the packages: name <address>")
set(CPACK_PACKAGE_CONTACT "${IDLESPIN_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(IDLESPIN_STATIC)
  # After the description, which the .rpm's is made from.
  include(cmake/rpm.cmake)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack.cmake)
include(CPack)
