# Extra libraries of zelnor_core, by target system.
find_package(PkgConfig REQUIRED)

if(NOT WIN32)
  # The HTTP client (src/platform/http_posix.cpp).
  pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
  target_link_libraries(zelnor_core PUBLIC PkgConfig::LIBCURL)
endif()

if(WIN32)
  target_link_libraries(zelnor_core PUBLIC ws2_32 bcrypt advapi32 shell32 ole32 winhttp)
  # Until the WinHTTP client and the single-instance lock land, stand-ins that fail
  # plainly keep the build whole; each goes when its real source exists.
  foreach(_part http single_instance)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/platform/${_part}_win32.cpp)
      target_sources(zelnor_core PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/pending/${_part}_win32.cpp)
    endif()
  endforeach()
endif()
