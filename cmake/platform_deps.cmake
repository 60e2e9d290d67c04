# Extra libraries of zelnor_core, by target system.
find_package(PkgConfig REQUIRED)

if(NOT WIN32)
  # The HTTP client (src/platform/http_posix.cpp).
  pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
  target_link_libraries(zelnor_core PUBLIC PkgConfig::LIBCURL)
endif()

if(WIN32)
  target_link_libraries(zelnor_core PUBLIC ws2_32 bcrypt advapi32 shell32 ole32 winhttp iphlpapi wintrust crypt32 version)
endif()
