# Signs one Windows executable in place with osslsigncode (Authenticode, SHA-256):
# cmake -DFILE=<exe> -DOSSLSIGNCODE=<tool> -DPFX=<certificate and key, PKCS#12>
#       -DPASSWORD_FILE=<file holding the PFX password> [-DTIMESTAMP_URL=<RFC 3161 server>]
#       -P sign-file.cmake
# Used for the programs before they are packaged, and by makensis for the uninstaller and
# the installer (!uninstfinalize, !finalize).
cmake_minimum_required(VERSION 3.25)
foreach(v FILE OSSLSIGNCODE PFX PASSWORD_FILE)
  if(NOT ${v})
    message(FATAL_ERROR "sign-file: ${v} is not set")
  endif()
endforeach()
set(args sign -pkcs12 "${PFX}" -readpass "${PASSWORD_FILE}" -h sha256 -n "Zelnor" -in "${FILE}" -out "${FILE}.signed")
if(TIMESTAMP_URL)
  list(APPEND args -ts "${TIMESTAMP_URL}")
endif()
file(REMOVE "${FILE}.signed")
execute_process(COMMAND "${OSSLSIGNCODE}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE "${FILE}.signed")
  message(FATAL_ERROR "signing ${FILE} failed:\n${out}")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
