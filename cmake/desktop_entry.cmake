# Run when installing, the only time the prefix is known (cmake --install --prefix, cpack): writes the desktop
# entry with the program's absolute path, since whatever starts it without /usr/games on PATH (root, sudo, a
# service's xdg-open) would not find it by name. Reads desktop_template, desktop_file, program_path and
# applications_dir, the last two relative to the prefix.
set(exec_program "${CMAKE_INSTALL_PREFIX}/${program_path}")
if(NOT exec_program MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
  # One quoted argument, in which a backslash escapes \ " ` and $.
  foreach(c "\\" "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" exec_program "${exec_program}")
  endforeach()
  set(exec_program "\"${exec_program}\"")
endif()
# A literal % is doubled beside the field codes, and every backslash escaped once more as in any string value.
string(REPLACE "%" "%%" exec_program "${exec_program}")
string(REPLACE "\\" "\\\\" exec_program "${exec_program}")
configure_file(${desktop_template} ${desktop_file} @ONLY)
file(INSTALL ${desktop_file} DESTINATION "${CMAKE_INSTALL_PREFIX}/${applications_dir}")
