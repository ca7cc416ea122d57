# CPack pre-build script: CPack has installed the files to package into its
# staging folder and runs this once per generator, with CPACK_GENERATOR naming
# the one that runs. The staged copy of the program gets the marker of that
# package kind, so a .deb's program answers "deb" and an .rpm's "rpm" while
# the program in the build folder keeps its own marker.
# The generators' names are the tool's codes.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  message(FATAL_ERROR "no package kind for the CPack generator ${CPACK_GENERATOR}")
endif()
set(code ${CPACK_GENERATOR})

set(program "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_KIVO_PROGRAM}")
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "the staged program ${program} does not exist")
endif()
execute_process(COMMAND "${CPACK_KIVO_PACKAGE_KIND_TOOL}" "${program}" ${code} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "kivo-package-kind ${code} failed on ${program}")
endif()
message(STATUS "package kind of ${program}: ${code}")
