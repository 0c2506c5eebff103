# Install the systemd units with the paths they are installed under.  CPack
# installs with a prefix of its own, so they are filled in at install time.
# Expects IDLESPIN_SOURCE_DIR, IDLESPIN_BINARY_DIR and IDLESPIN_BINDIR.
set(bindir ${CMAKE_INSTALL_PREFIX}/${IDLESPIN_BINDIR})
set(unitdir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(generatordir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system-generators)
set(libdir ${CMAKE_INSTALL_PREFIX}/lib)

set(src ${IDLESPIN_SOURCE_DIR}/systemd)
set(out ${IDLESPIN_BINARY_DIR}/systemd)
configure_file(${src}/idlespin@.service.in ${out}/idlespin@.service @ONLY)
configure_file(${src}/idlespin-cpus.service.in ${out}/idlespin-cpus.service @ONLY)
configure_file(${src}/idlespin-generator.in ${out}/idlespin-generator @ONLY)
configure_file(${src}/idlespin-cpus.in ${out}/follow-cpus @ONLY)
configure_file(${src}/idlespin-harvest.service.in ${out}/idlespin-harvest.service @ONLY)
configure_file(${src}/idlespin-harvest.in ${out}/harvest @ONLY)

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(INSTALL ${out}/idlespin@.service ${out}/idlespin-cpus.service
     ${out}/idlespin-harvest.service ${src}/idlespin-harvest.timer
     ${src}/idlespin.slice ${src}/idlespin.target
     DESTINATION ${unitdir} FILE_PERMISSIONS ${readable})
file(INSTALL ${out}/idlespin-generator DESTINATION ${generatordir}
     FILE_PERMISSIONS ${runnable})
file(INSTALL ${out}/follow-cpus ${out}/harvest DESTINATION ${libdir}/idlespin
     FILE_PERMISSIONS ${runnable})
file(INSTALL ${src}/60-idlespin.rules DESTINATION ${libdir}/udev/rules.d
     FILE_PERMISSIONS ${readable})

# OpenRC's script, for the administrator to copy into /etc/init.d; in
# /etc/init.d on a systemd host, systemd would run it as a SysV script.
configure_file(${IDLESPIN_SOURCE_DIR}/openrc/idlespin.in
               ${IDLESPIN_BINARY_DIR}/openrc/idlespin @ONLY)
file(INSTALL ${IDLESPIN_BINARY_DIR}/openrc/idlespin
     DESTINATION ${CMAKE_INSTALL_PREFIX}/share/doc/idlespin/examples/openrc
     FILE_PERMISSIONS ${readable})
