# Builds the Windows installer and portable zip (cmake -P, from the `installer` target).
cmake_minimum_required(VERSION 3.25)

set(core_help "put sing-box.exe (1.11 or later, windows-amd64) and, if it uses one, wintun.dll in a folder and configure with -DZELNOR_CORE_DIR=<folder>")
if(CORE_DIR STREQUAL "")
  message(FATAL_ERROR "The tunnel core is missing (ZELNOR_CORE_DIR is not set): ${core_help}. "
                      "Without it the package could not connect.")
endif()
if(NOT EXISTS "${CORE_DIR}/sing-box.exe")
  message(FATAL_ERROR "The tunnel core is missing (${CORE_DIR}/sing-box.exe): ${core_help}. "
                      "Without it the package could not connect.")
endif()
foreach(tool MAKENSIS ZIP)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found: install nsis and zip (scripts/install-deps)")
  endif()
endforeach()

set(core_files sing-box.exe)
if(EXISTS "${CORE_DIR}/wintun.dll")
  list(APPEND core_files wintun.dll)
endif()

# "<sha256>  <version>/<file>" lines; '#' starts a comment.
file(STRINGS "${HASH_LIST}" lines)
set(known)
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-fA-F]+)[ \t]+([^ \t]+)/([^/ \t]+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" h)
    list(APPEND known "${h}:${CMAKE_MATCH_3}")
  endif()
endforeach()
foreach(f IN LISTS core_files)
  file(SHA256 "${CORE_DIR}/${f}" h)
  if(NOT "${h}:${f}" IN_LIST known)
    if(UNVERIFIED)
      message(WARNING "\n*** ${f} (sha256 ${h}) is NOT in ${HASH_LIST}.\n"
                      "*** Packaged only because ZELNOR_CORE_UNVERIFIED_FOR_TESTS is on: never ship this package.\n")
    else()
      message(FATAL_ERROR "${CORE_DIR}/${f} (sha256 ${h}) does not match any entry of ${HASH_LIST}: "
                          "use a vetted core, or have the release manager add its hash.")
    endif()
  endif()
endforeach()

# Signing: every program of the package, the uninstaller and the installer, or none.
set(sign_args)
if(SIGN_PFX)
  if(NOT EXISTS "${SIGN_PFX}")
    message(FATAL_ERROR "ZELNOR_SIGN_PFX names no file: ${SIGN_PFX}")
  endif()
  if(NOT SIGN_PASSWORD_FILE OR NOT EXISTS "${SIGN_PASSWORD_FILE}")
    message(FATAL_ERROR "ZELNOR_SIGN_PASSWORD_FILE must name the file that holds the password of ${SIGN_PFX}")
  endif()
  if(NOT OSSLSIGNCODE OR NOT EXISTS "${OSSLSIGNCODE}")
    message(FATAL_ERROR "osslsigncode not found: install it (scripts/install-deps)")
  endif()
  # %1 is the file makensis hands over.
  set(sign_command "\"${CMAKE_COMMAND}\" \"-DOSSLSIGNCODE=${OSSLSIGNCODE}\" \"-DPFX=${SIGN_PFX}\" \"-DPASSWORD_FILE=${SIGN_PASSWORD_FILE}\" \"-DTIMESTAMP_URL=${SIGN_TIMESTAMP_URL}\" \"-DFILE=%1\" -P \"${SIGN_SCRIPT}\"")
  set(sign_args "-DSIGN_COMMAND=${sign_command}")
  # The certificate's thumbprint, which the next builds pin to accept this signer's updates.
  execute_process(COMMAND openssl pkcs12 -in "${SIGN_PFX}" -passin "file:${SIGN_PASSWORD_FILE}" -nokeys -clcerts
                  COMMAND openssl x509 -noout -fingerprint -sha256
                  OUTPUT_VARIABLE fingerprint ERROR_VARIABLE ignored RESULT_VARIABLE rc)
  string(REGEX REPLACE ".*=" "" fingerprint "${fingerprint}")
  string(REGEX REPLACE "[:\n\r ]" "" fingerprint "${fingerprint}")
  string(TOLOWER "${fingerprint}" fingerprint)
  if(rc EQUAL 0 AND fingerprint MATCHES "^[0-9a-f]+$")
    message(STATUS "Update signer: -DZELNOR_UPDATE_SIGNER_SHA256=${fingerprint}")
    if(RELEASE AND NOT fingerprint STREQUAL UPDATE_SIGNER)
      message(FATAL_ERROR "This package is signed by ${fingerprint}, but its program pins ZELNOR_UPDATE_SIGNER_SHA256="
                          "${UPDATE_SIGNER}: its updates would be refused. Configure with the signing certificate's thumbprint.")
    endif()
  endif()
elseif(RELEASE)
  message(WARNING "\n"
    "******************************************************************************\n"
    "*** THIS RELEASE PACKAGE IS NOT SIGNED. Windows SmartScreen and antivirus   ***\n"
    "*** programs will warn about it or block it. Configure with                ***\n"
    "***   -DZELNOR_SIGN_PFX=<file> -DZELNOR_SIGN_PASSWORD_FILE=<file>           ***\n"
    "*** (see the README's section on signing) before shipping it.              ***\n"
    "******************************************************************************")
else()
  message(STATUS "The Windows package is not signed (a test build; ZELNOR_SIGN_PFX not set)")
endif()

set(stage "${OUT_DIR}/stage/Zelnor")
file(REMOVE_RECURSE "${OUT_DIR}/stage")
file(MAKE_DIRECTORY "${stage}")
file(COPY "${CLIENT}" "${CTL}" DESTINATION "${stage}")
foreach(f IN LISTS core_files)
  file(COPY "${CORE_DIR}/${f}" DESTINATION "${stage}")
endforeach()
# The connection service's own payload (Program Files, installed by an elevated step):
# the service and its core. Not in the portable zip.
set(service_stage "${OUT_DIR}/stage-service")
file(REMOVE_RECURSE "${service_stage}")
file(MAKE_DIRECTORY "${service_stage}")
file(COPY "${SERVICE}" DESTINATION "${service_stage}")
foreach(f IN LISTS core_files)
  file(COPY "${CORE_DIR}/${f}" DESTINATION "${service_stage}")
endforeach()

if(SIGN_PFX)
  foreach(exe "${stage}/zelnor.exe" "${stage}/zelnorctl.exe" "${service_stage}/zelnor-service.exe")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DOSSLSIGNCODE=${OSSLSIGNCODE}" "-DPFX=${SIGN_PFX}"
                            "-DPASSWORD_FILE=${SIGN_PASSWORD_FILE}" "-DTIMESTAMP_URL=${SIGN_TIMESTAMP_URL}"
                            "-DFILE=${exe}" -P "${SIGN_SCRIPT}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "signing ${exe} failed")
    endif()
  endforeach()
endif()

set(setup "${OUT_DIR}/Zelnor-${VERSION}-setup.exe")
file(REMOVE "${setup}")
execute_process(COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 "-DSTAGE=${stage}" "-DSERVICE_STAGE=${service_stage}" "-DOUTFILE=${setup}"
                        "-DVERSION=${VERSION}" "-DICON=${ICON}" ${sign_args} "${NSIS_SCRIPT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "makensis failed")
endif()

set(portable "${OUT_DIR}/Zelnor-${VERSION}-portable.zip")
file(REMOVE "${portable}")
execute_process(COMMAND "${ZIP}" -q -r -X "${portable}" Zelnor WORKING_DIRECTORY "${OUT_DIR}/stage" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip failed")
endif()
message(STATUS "Windows package: ${setup}\n   portable: ${portable}")
