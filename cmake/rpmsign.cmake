# Run by cpack once its packages are made: each .rpm signed by rpmsign with
# the publisher's GnuPG key (GNUPGHOME finds it), dated the changelog's
# newest entry, so that the same package and an RSA key give the same bytes.
foreach(package ${CPACK_PACKAGE_FILES})
  if(package MATCHES "\\.rpm$")
    execute_process(COMMAND ${CPACK_IDLESPIN_RPMSIGN} --addsign
        --define "_gpg_name ${CPACK_IDLESPIN_GPG_KEY}"
        --define "_gpg_sign_cmd_extra_args --faked-system-time ${CPACK_IDLESPIN_EPOCH}!"
        ${package}
      RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(failed)
      message(FATAL_ERROR "rpmsign ${package}: ${said}")
    endif()
  endif()
endforeach()
