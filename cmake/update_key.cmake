# The public key update packages must be signed with is compiled in, as the Base64 text of its minisign key
# file. By default a development key pair (no password) is made in the build folder; tests sign with pairs of
# their own. No secret key is ever committed.
set(MOLTRIX_DEV_UPDATE_KEY_DIR ${CMAKE_BINARY_DIR}/dev-update-key)
set(MOLTRIX_UPDATE_PUBKEY "" CACHE FILEPATH "minisign public-key file that update packages must be signed with")

if(MOLTRIX_UPDATE_PUBKEY STREQUAL "")
  find_program(MINISIGN_TOOL minisign REQUIRED)
  if(NOT EXISTS ${MOLTRIX_DEV_UPDATE_KEY_DIR}/update.pub)
    file(MAKE_DIRECTORY ${MOLTRIX_DEV_UPDATE_KEY_DIR})
    execute_process(
      COMMAND ${MINISIGN_TOOL} -G -W -f -p ${MOLTRIX_DEV_UPDATE_KEY_DIR}/update.pub
              -s ${MOLTRIX_DEV_UPDATE_KEY_DIR}/update.key
      INPUT_FILE /dev/null RESULT_VARIABLE key_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT key_rc EQUAL 0)
      message(FATAL_ERROR "could not make the development update key pair")
    endif()
  endif()
  set(update_pub_file ${MOLTRIX_DEV_UPDATE_KEY_DIR}/update.pub)
else()
  set(update_pub_file ${MOLTRIX_UPDATE_PUBKEY})
endif()

find_program(BASE64_TOOL base64 REQUIRED)
execute_process(COMMAND ${BASE64_TOOL} -w 0 ${update_pub_file}
  OUTPUT_VARIABLE MOLTRIX_UPDATE_PUBKEY_BASE64 RESULT_VARIABLE b64_rc ERROR_QUIET)
if(NOT b64_rc EQUAL 0 OR MOLTRIX_UPDATE_PUBKEY_BASE64 STREQUAL "")
  message(FATAL_ERROR "could not read the update public key ${update_pub_file}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${update_pub_file})
configure_file(${CMAKE_SOURCE_DIR}/cmake/update_key.hpp.in ${CMAKE_BINARY_DIR}/generated/update_key.hpp @ONLY)
