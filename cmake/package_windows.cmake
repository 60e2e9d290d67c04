# The Windows package: a per-user NSIS installer and a portable zip, both carrying the
# tunnel core beside zelnor.exe (where the supervisor looks for it). The core cannot be
# fetched here: it comes from ZELNOR_CORE_DIR and must match packaging/sing-box.sha256.
set(ZELNOR_CORE_DIR "" CACHE PATH "Folder with the tunnel core for the package: sing-box.exe (1.11+), wintun.dll when used")
option(ZELNOR_CORE_UNVERIFIED_FOR_TESTS "Package the core without checking its hash (tests with a stand-in only)" OFF)
find_program(ZELNOR_MAKENSIS makensis)
find_program(ZELNOR_ZIP zip)

add_custom_target(installer
  COMMAND ${CMAKE_COMMAND}
          "-DCORE_DIR=${ZELNOR_CORE_DIR}"
          "-DUNVERIFIED=${ZELNOR_CORE_UNVERIFIED_FOR_TESTS}"
          "-DHASH_LIST=${CMAKE_SOURCE_DIR}/packaging/sing-box.sha256"
          "-DCLIENT=$<TARGET_FILE:zelnor>"
          "-DCTL=$<TARGET_FILE:zelnorctl>"
          "-DNSIS_SCRIPT=${CMAKE_SOURCE_DIR}/windows/installer.nsi"
          "-DICON=${CMAKE_SOURCE_DIR}/windows/zelnor.ico"
          "-DMAKENSIS=${ZELNOR_MAKENSIS}"
          "-DZIP=${ZELNOR_ZIP}"
          "-DOUT_DIR=${CMAKE_BINARY_DIR}/package"
          "-DVERSION=${PROJECT_VERSION}"
          -P ${CMAKE_SOURCE_DIR}/cmake/package-windows.cmake
  DEPENDS zelnor zelnorctl
  COMMENT "Packaging Zelnor for Windows"
  VERBATIM)
