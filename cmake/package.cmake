# Installing the launcher as a desktop program, and its Debian package (cpack -G DEB). Only the launcher program
# and what the desktop needs to show and start it are installed; the tools and tests stay in the build folder.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(MOLTRIX_APP_ID example.moltrix.launcher)
set(PACKAGE_NAME cindervox-launcher)
set(PACKAGE_MAINTAINER "The MOLTRIX team <launcher@moltrix.example>")
set(dist ${CMAKE_SOURCE_DIR}/launcher/app/dist)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME})

# Where Debian keeps the programs of games and of what belongs to them.
set(program_dir games)
install(TARGETS cindervox-launcher RUNTIME DESTINATION ${program_dir})
install(CODE "set(desktop_template [[${dist}/${MOLTRIX_APP_ID}.desktop.in]])
              set(desktop_file [[${CMAKE_BINARY_DIR}/dist/${MOLTRIX_APP_ID}.desktop]])
              set(program_path [[${program_dir}/$<TARGET_FILE_NAME:cindervox-launcher>]])
              set(applications_dir [[${CMAKE_INSTALL_DATADIR}/applications]])")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake)
configure_file(${dist}/${MOLTRIX_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/dist/${MOLTRIX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/${MOLTRIX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The bundle's icons by the hicolor theme's size folders.
foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/launcher/app/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${MOLTRIX_APP_ID}.png)
endforeach()

# What Debian asks of every package's documentation: the copyright and a compressed changelog.
configure_file(${dist}/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/dist/changelog RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "could not compress the package's changelog")
endif()
install(FILES ${dist}/copyright ${CMAKE_BINARY_DIR}/dist/changelog.gz
              ${CMAKE_SOURCE_DIR}/launcher/ui/fonts/LICENSE_UBUNTU_UFL.txt DESTINATION ${doc_dir})

set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The MOLTRIX team")
set(CPACK_PACKAGE_CONTACT ${PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the online game MOLTRIX")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://moltrix.example)
# The summary is the synopsis; this is the text below it.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Signs in, installs the game from several build hosts, keeps it up to date,\n"
  "repairs a damaged install and starts the game. Links of the form\n"
  "moltrix://join/CODE open the launcher with a squad's join code.")
# dpkg-shlibdeps declares the libraries the program links against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without lspci the system probe finds no graphics adapter.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pciutils)
# A package manager owns the installed file: a packaged launcher must not replace itself. And a Debian package is
# built with the distribution's hardening flags.
set(CPACK_MOLTRIX_SELF_UPDATE ${MOLTRIX_SELF_UPDATE})
set(CPACK_MOLTRIX_HARDENING ${MOLTRIX_HARDENING})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_check.cmake)
include(CPack)
