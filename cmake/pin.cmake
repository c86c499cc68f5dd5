# The pinned server certificate is compiled in. By default a development certificate and key are made in the
# build folder; tests, tools and the demo serve with that pair. No private key is ever committed.
set(MOLTRIX_DEV_CERT_DIR ${CMAKE_BINARY_DIR}/dev-cert)
set(MOLTRIX_PIN_PEM "" CACHE FILEPATH "PEM file of the server certificate the launcher pins")

if(MOLTRIX_PIN_PEM STREQUAL "")
  find_program(OPENSSL_TOOL openssl REQUIRED)
  if(NOT EXISTS ${MOLTRIX_DEV_CERT_DIR}/dev.pem)
    file(MAKE_DIRECTORY ${MOLTRIX_DEV_CERT_DIR})
    execute_process(
      COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
              -keyout ${MOLTRIX_DEV_CERT_DIR}/dev.key -out ${MOLTRIX_DEV_CERT_DIR}/dev.pem -days 3650
              -subj /CN=moltrix-dev -addext subjectAltName=DNS:localhost,IP:127.0.0.1
      RESULT_VARIABLE cert_rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT cert_rc EQUAL 0)
      message(FATAL_ERROR "could not make the development certificate")
    endif()
  endif()
  set(pin_pem_file ${MOLTRIX_DEV_CERT_DIR}/dev.pem)
else()
  set(pin_pem_file ${MOLTRIX_PIN_PEM})
endif()

file(READ ${pin_pem_file} MOLTRIX_PIN_PEM_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pin_pem_file})
configure_file(${CMAKE_SOURCE_DIR}/cmake/pinned_cert.hpp.in ${CMAKE_BINARY_DIR}/generated/pinned_cert.hpp @ONLY)
