# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_MOLTRIX_SELF_UPDATE)
  message(FATAL_ERROR "a Debian package needs a build without the self-updater: configure with "
                      "-DMOLTRIX_SELF_UPDATE=OFF")
endif()
