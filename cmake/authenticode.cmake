# Authenticode, with osslsigncode and the publisher's certificate and key
# (sign.cmake writes them into SIGN_SETTINGS), dated the changelog's newest
# entry: RSA signatures hold no randomness, so the same file and key give
# the same signed bytes.  No time-stamping authority: see README.md here.
#
# Included, it gives authenticode(FILE), which signs FILE in place.  Run as
#   cmake -DSIGN_SETTINGS=FILE -P authenticode.cmake TOOL ARG...
# it stands in for TOOL, strip or msibuild as msi.cmake runs them: runs it,
# then signs what it wrote, the file after -o (strip) or else the first
# (msibuild).

function(authenticode file)
  execute_process(COMMAND ${OSSLSIGNCODE} sign -certs ${SIGN_CERT} -key ${SIGN_KEY}
      ${SIGN_OPTIONS} -h sha256 -n idlespin -time ${SIGN_TIME}
      -in ${file} -out ${file}.signed
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${file}.signed ${file})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  include(${SIGN_SETTINGS})
  set(command)
  set(after_script OFF)
  set(signed)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE ${last})
    set(arg "${CMAKE_ARGV${i}}")
    if(after_script)
      if(command AND NOT signed)
        set(signed "${arg}")
      endif()
      if(arg STREQUAL "-o")
        set(signed)
      endif()
      # An argument's own semicolons ("Intel;1033") stay in it.
      string(REPLACE ";" "\\;" arg "${arg}")
      list(APPEND command "${arg}")
    elseif(arg STREQUAL CMAKE_CURRENT_LIST_FILE)
      set(after_script ON)
    endif()
  endforeach()
  execute_process(COMMAND ${command} COMMAND_ERROR_IS_FATAL ANY)
  authenticode(${signed})
endif()
