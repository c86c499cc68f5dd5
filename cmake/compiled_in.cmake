# The pinned server certificate and the public key of update packages are compiled in from files that build
# settings name. When a setting is empty, a development file is made once in the build folder and used instead;
# tests, tools and the demo use those. No private or secret key is ever committed.

# Replaces the program name that starts the command in the list VAR with the program's path.
function(cv_find_tool var)
  list(POP_FRONT ${var} program)
  find_program(CV_TOOL_${program} ${program} REQUIRED)
  set(${var} ${CV_TOOL_${program}} ${${var}} PARENT_SCOPE)
endfunction()

# Writes HEADER from TEMPLATE with @file_text@ set to the text of the file that SETTING names, or to what ENCODE
# prints for it. MAKE is the command that makes DEV_FILE when SETTING names no file.
function(cv_compile_in SETTING)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WHAT;DEV_FILE;TEMPLATE;HEADER" "MAKE;ENCODE")
  set(file "${${SETTING}}")
  if(file STREQUAL "")
    set(file ${arg_DEV_FILE})
    if(NOT EXISTS ${file})
      get_filename_component(dev_dir ${file} DIRECTORY)
      file(MAKE_DIRECTORY ${dev_dir})
      cv_find_tool(arg_MAKE)
      execute_process(COMMAND ${arg_MAKE} INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "could not make the development ${arg_WHAT}")
      endif()
    endif()
  endif()
  set(rc 0)
  if(arg_ENCODE)
    cv_find_tool(arg_ENCODE)
    execute_process(COMMAND ${arg_ENCODE} ${file} OUTPUT_VARIABLE file_text RESULT_VARIABLE rc ERROR_QUIET)
  else()
    file(READ ${file} file_text)
  endif()
  if(NOT rc EQUAL 0 OR file_text STREQUAL "")
    message(FATAL_ERROR "could not read the ${arg_WHAT} ${file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  configure_file(${arg_TEMPLATE} ${arg_HEADER} @ONLY)
endfunction()

set(MOLTRIX_PIN_PEM "" CACHE FILEPATH "PEM file of the server certificate the launcher pins")
set(MOLTRIX_DEV_CERT_DIR ${CMAKE_BINARY_DIR}/dev-cert)
cv_compile_in(MOLTRIX_PIN_PEM WHAT certificate
  DEV_FILE ${MOLTRIX_DEV_CERT_DIR}/dev.pem
  MAKE openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
       -keyout ${MOLTRIX_DEV_CERT_DIR}/dev.key -out ${MOLTRIX_DEV_CERT_DIR}/dev.pem -days 3650
       -subj /CN=moltrix-dev -addext subjectAltName=DNS:localhost,IP:127.0.0.1
  TEMPLATE ${CMAKE_SOURCE_DIR}/cmake/pinned_cert.hpp.in HEADER ${CMAKE_BINARY_DIR}/generated/pinned_cert.hpp)

# The update key goes in as the Base64 text of its minisign public-key file; the development pair has no password.
set(MOLTRIX_UPDATE_PUBKEY "" CACHE FILEPATH "minisign public-key file that update packages must be signed with")
set(dev_update_key_dir ${CMAKE_BINARY_DIR}/dev-update-key)
cv_compile_in(MOLTRIX_UPDATE_PUBKEY WHAT "update key"
  DEV_FILE ${dev_update_key_dir}/update.pub
  MAKE minisign -G -W -f -p ${dev_update_key_dir}/update.pub -s ${dev_update_key_dir}/update.key
  ENCODE base64 -w 0
  TEMPLATE ${CMAKE_SOURCE_DIR}/cmake/update_key.hpp.in HEADER ${CMAKE_BINARY_DIR}/generated/update_key.hpp)
