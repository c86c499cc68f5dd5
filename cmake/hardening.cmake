# The distribution's hardening flags, as dpkg-buildflags gives them with every hardening feature on: fortified C
# library calls (the flags optimise, which fortification needs), stack protector, read-only relocations bound at
# start. A Debian package is built with them; other builds, the sanitizer builds among them, keep their own.
option(MOLTRIX_HARDENING "build with the distribution's hardening flags (dpkg-buildflags), as a Debian package is" OFF)

function(cv_build_flags var kind)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get ${kind}
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags (from dpkg-dev) could not give the ${kind} of a hardened build")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

if(MOLTRIX_HARDENING)
  cv_build_flags(cppflags CPPFLAGS)
  cv_build_flags(cxxflags CXXFLAGS)
  cv_build_flags(ldflags LDFLAGS)
  add_compile_options(${cppflags} ${cxxflags})
  add_link_options(${ldflags})
endif()
