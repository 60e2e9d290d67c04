# The Windows package: a per-user NSIS installer and a portable zip, both carrying the
# tunnel core beside zelnor.exe (where the supervisor looks for it). The core cannot be
# fetched here: it comes from ZELNOR_CORE_DIR and must match packaging/sing-box.sha256.
set(ZELNOR_CORE_DIR "" CACHE PATH "Folder with the tunnel core for the package: sing-box.exe (1.11+), wintun.dll when used")
option(ZELNOR_CORE_UNVERIFIED_FOR_TESTS "Package the core without checking its hash (tests with a stand-in only)" OFF)
# Authenticode signing of zelnor.exe, zelnorctl.exe, the uninstaller and the installer:
# a PKCS#12 file with the certificate and its key, and a file holding its password (never
# the password itself on a command line or in the cache).
set(ZELNOR_SIGN_PFX "" CACHE FILEPATH "Code-signing certificate and key (PKCS#12) for the Windows package")
set(ZELNOR_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of ZELNOR_SIGN_PFX")
set(ZELNOR_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signatures (optional)")
find_program(ZELNOR_OSSLSIGNCODE osslsigncode)
find_program(ZELNOR_MAKENSIS makensis)
find_program(ZELNOR_ZIP zip)

# What every packaging run gets; the installer target adds its output folder and signing.
set(ZELNOR_PACKAGE_ARGS
    "-DCORE_DIR=${ZELNOR_CORE_DIR}"
    "-DUNVERIFIED=${ZELNOR_CORE_UNVERIFIED_FOR_TESTS}"
    "-DHASH_LIST=${CMAKE_SOURCE_DIR}/packaging/sing-box.sha256"
    "-DCLIENT=$<TARGET_FILE:zelnor>"
    "-DCTL=$<TARGET_FILE:zelnorctl>"
    "-DSERVICE=$<TARGET_FILE:zelnor-service>"
    "-DNSIS_SCRIPT=${CMAKE_SOURCE_DIR}/windows/installer.nsi"
    "-DICON=${CMAKE_SOURCE_DIR}/windows/zelnor.ico"
    "-DMAKENSIS=${ZELNOR_MAKENSIS}"
    "-DZIP=${ZELNOR_ZIP}"
    "-DVERSION=${PROJECT_VERSION}"
    "-DOSSLSIGNCODE=${ZELNOR_OSSLSIGNCODE}"
    "-DSIGN_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/sign-file.cmake"
    "-DRELEASE=$<IF:$<BOOL:${ZELNOR_BUILD_TESTS}>,OFF,ON>"
    "-DUPDATE_SIGNER=${ZELNOR_UPDATE_SIGNER_SHA256_HEX}")

add_custom_target(installer
  COMMAND ${CMAKE_COMMAND} ${ZELNOR_PACKAGE_ARGS}
          "-DOUT_DIR=${CMAKE_BINARY_DIR}/package"
          "-DSIGN_PFX=${ZELNOR_SIGN_PFX}"
          "-DSIGN_PASSWORD_FILE=${ZELNOR_SIGN_PASSWORD_FILE}"
          "-DSIGN_TIMESTAMP_URL=${ZELNOR_SIGN_TIMESTAMP_URL}"
          -P ${CMAKE_SOURCE_DIR}/cmake/package-windows.cmake
  DEPENDS zelnor zelnorctl zelnor-service
  COMMENT "Packaging Zelnor for Windows"
  VERBATIM)

if(ZELNOR_BUILD_TESTS)
  # The package built with a throwaway certificate, every signature checked.
  add_test(NAME Wine.SignedPackage
           COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/signed-package-test ${CMAKE_BINARY_DIR}
                   ${CMAKE_COMMAND} ${ZELNOR_PACKAGE_ARGS} -P ${CMAKE_SOURCE_DIR}/cmake/package-windows.cmake)
  set_tests_properties(Wine.SignedPackage PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
