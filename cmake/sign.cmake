# The publisher's signatures, opt-in (README.md here): given a code-signing
# certificate and key, the Windows program (loose, in the ZIP and in the
# MSI) and the MSI get an Authenticode signature (authenticode.cmake); given
# a GnuPG key, the .rpm is signed by rpmsign (rpmsign.cmake).  Given
# neither, the packages are made as before, byte for byte.  Each may also
# be given in the environment at the first configure.
set(IDLESPIN_SIGN_CERT "$ENV{IDLESPIN_SIGN_CERT}" CACHE FILEPATH
  "Authenticode: the publisher's code-signing certificate, then its chain, PEM")
set(IDLESPIN_SIGN_KEY "$ENV{IDLESPIN_SIGN_KEY}" CACHE STRING
  "Authenticode: the certificate's private key, PEM or DER")
set(IDLESPIN_SIGN_OPTIONS "$ENV{IDLESPIN_SIGN_OPTIONS}" CACHE STRING
  "Authenticode: more options for osslsigncode sign, a list (-readpass;FILE)")
set(IDLESPIN_GPG_KEY "$ENV{IDLESPIN_GPG_KEY}" CACHE STRING
  "The .rpm: the GnuPG key that signs it, its fingerprint or user ID")

# What authenticode.cmake signs with, for the MSI's tools and the install;
# every signature is dated the changelog's newest entry.
set(SIGN_SETTINGS)
set(SIGN_INPUTS)
if(WIN32 AND (IDLESPIN_SIGN_CERT OR IDLESPIN_SIGN_KEY))
  if(NOT IDLESPIN_SIGN_CERT OR NOT IDLESPIN_SIGN_KEY)
    message(FATAL_ERROR "Authenticode needs both IDLESPIN_SIGN_CERT and IDLESPIN_SIGN_KEY")
  endif()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  set(SIGN_SETTINGS ${PROJECT_BINARY_DIR}/sign-settings.cmake)
  file(CONFIGURE OUTPUT ${SIGN_SETTINGS} CONTENT "set(OSSLSIGNCODE [[${OSSLSIGNCODE}]])
set(SIGN_CERT [[${IDLESPIN_SIGN_CERT}]])
set(SIGN_KEY [[${IDLESPIN_SIGN_KEY}]])
set(SIGN_OPTIONS [[${IDLESPIN_SIGN_OPTIONS}]])
set(SIGN_TIME ${CPACK_IDLESPIN_EPOCH})
" @ONLY)
  # What the MSI is signed with: a new certificate signs it again.
  set(SIGN_INPUTS ${SIGN_SETTINGS} ${IDLESPIN_SIGN_CERT}
    ${PROJECT_SOURCE_DIR}/cmake/authenticode.cmake)
  if(EXISTS ${IDLESPIN_SIGN_KEY})
    list(APPEND SIGN_INPUTS ${IDLESPIN_SIGN_KEY})
  endif()
  # For msi.cmake, which runs them: strip and msibuild, each followed by a
  # signature of what it wrote.
  function(signing_tool var real)
    get_filename_component(name ${real} NAME)
    set(tool ${PROJECT_BINARY_DIR}/signing/${name})
    file(CONFIGURE OUTPUT ${tool} CONTENT "#!/bin/sh
exec '${CMAKE_COMMAND}' '-DSIGN_SETTINGS=${SIGN_SETTINGS}' -P '${PROJECT_SOURCE_DIR}/cmake/authenticode.cmake' '${real}' \"$@\"
" @ONLY)
    file(CHMOD ${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(${var} ${tool} PARENT_SCOPE)
  endfunction()
  find_program(MSIBUILD msibuild REQUIRED)
  signing_tool(SIGNING_STRIP ${CMAKE_STRIP})
  signing_tool(SIGNING_MSIBUILD ${MSIBUILD})
else()
  file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/sign-settings.cmake ${PROJECT_BINARY_DIR}/signing)
endif()

if(IDLESPIN_GPG_KEY AND IDLESPIN_STATIC)
  find_program(RPMSIGN rpmsign REQUIRED)
  # Debian's rpm would look for gpg2.
  find_program(GPG gpg REQUIRED)
  set(CPACK_IDLESPIN_RPMSIGN ${RPMSIGN} --define "__gpg ${GPG}")
  set(CPACK_IDLESPIN_GPG_KEY ${IDLESPIN_GPG_KEY})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/rpmsign.cmake)
endif()
