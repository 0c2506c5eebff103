# The .rpm: the .deb's files and units, built with Debian's rpm tools.
list(APPEND CPACK_GENERATOR RPM)
set(CPACK_RPM_PACKAGE_LICENSE ISC)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_SUMMARY "Keep one processor busy with time nothing else wants")
# Debian's paragraph mark means nothing to rpm.
string(REPLACE "\n.\n" "\n\n" CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/pkg/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/pkg/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_SOURCE_DIR}/pkg/rpm/postun)
# Directories that systemd or the base system own, not this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/lib/systemd /usr/lib/systemd/system /usr/lib/systemd/system-generators
  /usr/lib/udev /usr/lib/udev/rules.d
  /usr/share/man /usr/share/man/man1 /usr/share/lintian /usr/share/lintian/overrides)
# Debian's lintian override is the .deb's business.
set(CPACK_RPM_USER_FILELIST "%exclude /usr/share/lintian/overrides/idlespin")
# No build-id links, and the build's own time and host name left out.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1
%define _buildhost reproducible
%define packager ${CPACK_PACKAGE_CONTACT}
%define clamp_mtime_to_source_date_epoch 1")
# rpm would ask for a loader, from the GNU_HASH a static PIE has too.
set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
