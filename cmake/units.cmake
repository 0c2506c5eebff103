# Install the systemd units with the paths they are installed under.  CPack
# installs with a prefix of its own, so they are filled in at install time.
# Expects IDLESPIN_SOURCE_DIR, IDLESPIN_BINARY_DIR and IDLESPIN_BINDIR.
set(bindir ${CMAKE_INSTALL_PREFIX}/${IDLESPIN_BINDIR})
set(unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(generatordir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system-generators)

set(src ${IDLESPIN_SOURCE_DIR}/systemd)
set(out ${IDLESPIN_BINARY_DIR}/systemd)
configure_file(${src}/idlespin@.service.in ${out}/idlespin@.service @ONLY)
configure_file(${src}/idlespin-generator.in ${out}/idlespin-generator @ONLY)

file(INSTALL ${out}/idlespin@.service ${src}/idlespin.slice
     ${src}/idlespin.target
     DESTINATION ${unitdir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${out}/idlespin-generator DESTINATION ${generatordir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# OpenRC's script, for the administrator to copy into /etc/init.d; in
# /etc/init.d on a systemd host, systemd would run it as a SysV script.
configure_file(${IDLESPIN_SOURCE_DIR}/openrc/idlespin.in
               ${IDLESPIN_BINARY_DIR}/openrc/idlespin @ONLY)
file(INSTALL ${IDLESPIN_BINARY_DIR}/openrc/idlespin
     DESTINATION ${CMAKE_INSTALL_PREFIX}/share/doc/idlespin/examples/openrc
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
