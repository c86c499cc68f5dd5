# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND (CPACK_MOLTRIX_SELF_UPDATE OR NOT CPACK_MOLTRIX_HARDENING))
  message(FATAL_ERROR "a Debian package needs a build without the self-updater and with the distribution's "
                      "hardening flags: configure with -DMOLTRIX_SELF_UPDATE=OFF -DMOLTRIX_HARDENING=ON")
endif()
