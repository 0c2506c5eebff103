# Read by cpack before it makes each package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_IDLESPIN_EPOCH})
endif()
if(CPACK_IDLESPIN_LIBC_DEPENDS)
  include(${CPACK_IDLESPIN_LIBC_DEPENDS})
endif()
