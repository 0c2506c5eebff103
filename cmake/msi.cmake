# The Windows MSI, built by Debian's wixl from windows/idlespin.wxs: target
# `msi`, made with every Windows build, beside the ZIP.  Included from the
# build, this file adds the target; run with -P, it makes the MSI.
#
# The same source gives the same bytes: the ProductCode is fixed for each
# version and machine, the PackageCode is a hash of everything that goes
# in, and wixl runs at a fixed time (faketime) on files of a fixed date,
# SOURCE_DATE_EPOCH or else 2000-01-01.

# One name space for every GUID of the package: its UpgradeCode.
set(msi_upgrade_code 6F0D2C55-3D6B-4E0B-9C1B-5E2A41D7B1A4)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(WIXL wixl REQUIRED)
  find_program(FAKETIME faketime REQUIRED)
  find_program(MSIBUILD msibuild REQUIRED)
  find_program(ICONV iconv REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(msi_arch x86)
    set(msi_system win32)
  else()
    set(msi_arch x64)
    set(msi_system win64)
  endif()
  set(MSI_FILE ${PROJECT_BINARY_DIR}/idlespin-${PROJECT_VERSION}-${msi_system}.msi)
  set(MSI_STAGE ${PROJECT_BINARY_DIR}/msi)
  set(msi_sources ${PROJECT_SOURCE_DIR}/windows/idlespin.wxs
    ${PROJECT_SOURCE_DIR}/windows/idlespin-start.cmd
    ${PROJECT_SOURCE_DIR}/windows/idlespin.xml
    ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    ${CMAKE_CURRENT_LIST_FILE})
  # The tests run it again, elsewhere and changed.
  set(MSI_COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
    -DEXE=$<TARGET_FILE:idlespin> -DSTRIP=${CMAKE_STRIP}
    -DSTAGE=${MSI_STAGE} -DOUT=${MSI_FILE} -DARCH=${msi_arch}
    -DVERSION=${PROJECT_VERSION} -DWIXL=${WIXL} -DMSIBUILD=${MSIBUILD}
    -DFAKETIME=${FAKETIME} -DICONV=${ICONV} -P ${CMAKE_CURRENT_LIST_FILE})
  add_custom_command(OUTPUT ${MSI_FILE} COMMAND ${MSI_COMMAND}
    DEPENDS idlespin ${msi_sources}
    COMMENT "Making ${MSI_FILE}")
  add_custom_target(msi ALL DEPENDS ${MSI_FILE})
  # The ZIP gets the launcher and the task as the MSI has them.
  install(FILES ${PROJECT_SOURCE_DIR}/windows/idlespin-start.cmd
    ${MSI_STAGE}/idlespin.xml DESTINATION .)
  return()
endif()

# --- Script mode: make OUT from the built program and windows/.
foreach(v SOURCE EXE STRIP STAGE OUT ARCH VERSION WIXL MSIBUILD FAKETIME ICONV)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "msi.cmake: -D${v}= missing")
  endif()
endforeach()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} 946684800)
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP when "%Y-%m-%d %H:%M:%S" UTC)

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
# The program as the ZIP has it: stripped, and no time stamp from strip.
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
    ${STRIP} -o ${STAGE}/idlespin.exe ${EXE} COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${SOURCE}/windows/idlespin-start.cmd ${SOURCE}/README.md
  ${SOURCE}/LICENSE DESTINATION ${STAGE})

# Task Scheduler writes its tasks as UTF-16 and schtasks expects them so.
# An x86 program on 64-bit Windows goes into "Program Files (x86)".
function(utf16_task out folder)
  file(READ ${SOURCE}/windows/idlespin.xml xml)
  string(REPLACE [[encoding="UTF-8"]] [[encoding="UTF-16"]] xml "${xml}")
  string(REPLACE "%ProgramFiles%" "${folder}" xml "${xml}")
  string(REPLACE "\n" "\r\n" xml "${xml}")
  file(WRITE ${STAGE}/${out}.utf8 "${xml}")
  # The byte order mark, then the text.
  execute_process(COMMAND sh -c "printf '\\377\\376'; exec \"$0\" -f UTF-8 -t UTF-16LE \"$1\""
      ${ICONV} ${STAGE}/${out}.utf8
    OUTPUT_FILE ${STAGE}/${out} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${STAGE}/${out}.utf8)
endfunction()
utf16_task(idlespin.xml "%ProgramFiles%")
set(files idlespin.exe idlespin-start.cmd idlespin.xml README.md LICENSE)
if(ARCH STREQUAL "x86")
  utf16_task(idlespin-wow64.xml "%ProgramFiles(x86)%")
  list(APPEND files idlespin-wow64.xml)
  set(defines -D ProgramFiles=ProgramFilesFolder -D SystemFolder=SystemFolder -D Win64=no)
else()
  # SystemFolder is the 32-bit one on 64-bit Windows.
  set(defines -D ProgramFiles=ProgramFiles64Folder -D SystemFolder=System64Folder -D Win64=yes)
endif()

# Everything that goes in, hashed: the PackageCode changes with any of it.
set(inputs "${VERSION} ${ARCH}")
foreach(f ${SOURCE}/windows/idlespin.wxs ${CMAKE_CURRENT_LIST_FILE})
  file(SHA256 ${f} h)
  string(APPEND inputs " ${h}")
endforeach()
foreach(f ${files})
  file(SHA256 ${STAGE}/${f} h)
  string(APPEND inputs " ${f}=${h}")
  execute_process(COMMAND touch -d @${epoch} ${STAGE}/${f} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
macro(guid var name)
  string(UUID ${var} NAMESPACE ${msi_upgrade_code} NAME "${name}" TYPE SHA1 UPPER)
endmacro()
guid(package_code "package ${inputs}")
guid(product_code "product ${VERSION} ${ARCH}")
# Components keep their GUIDs from version to version, one set per machine.
foreach(c Program Task TaskWow64 BootStart)
  guid(guid_${c} "component ${c} ${ARCH}")
  list(APPEND defines -D Guid${c}=${guid_${c}})
endforeach()

# wixl finds sources only by names relative to where it runs.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
    ${FAKETIME} -f "${when}" ${WIXL} -a ${ARCH} -o ${OUT}.tmp
    -D Version=${VERSION} -D ProductCode=${product_code}
    ${defines}
    -D Exe=idlespin.exe -D Launcher=idlespin-start.cmd
    -D Task=idlespin.xml -D TaskWow64=idlespin-wow64.xml
    -D Readme=README.md -D License=LICENSE
    ${SOURCE}/windows/idlespin.wxs
  WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
# wixl draws a new PackageCode every time: put ours in its place.
if(ARCH STREQUAL "x86")
  set(template "Intel;1033")
else()
  set(template "x64;1033")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
    ${FAKETIME} -f "${when}" ${MSIBUILD} ${OUT}.tmp
    -s "idlespin ${VERSION}" "The idlespin developers" "${template}"
    "{${package_code}}"
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUT}.tmp ${OUT})
