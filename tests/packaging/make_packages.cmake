# Test fixture: makes the .deb and the .rpm of this build into PACKAGE_DIR,
# which holds nothing else afterwards, so the tests that read them find
# exactly one of each.
#   cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DPACKAGE_DIR=<dir> -P make_packages.cmake
file(REMOVE_RECURSE "${PACKAGE_DIR}")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -G "DEB;RPM" -B "${PACKAGE_DIR}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cpack failed (${failed})")
endif()
# CPack's staging folders are no longer needed and hold a second copy of everything.
file(REMOVE_RECURSE "${PACKAGE_DIR}/_CPack_Packages")
foreach(ext deb rpm)
  file(GLOB made "${PACKAGE_DIR}/*.${ext}")
  list(LENGTH made count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one .${ext} in ${PACKAGE_DIR}, found: ${made}")
  endif()
  message(STATUS "made ${made}")
endforeach()
