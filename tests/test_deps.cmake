# Extra libraries of the test binary.
if(WIN32)
  return()
endif()
find_package(PkgConfig REQUIRED)

# Loopback HTTP servers that stand in for the service. Debian's cpp-httplib is a compiled
# library: its pkg-config flags must match the ones it was built with.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(zelnor_tests PRIVATE PkgConfig::CPP_HTTPLIB)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The desktop-entry tests read entries back with GLib's own key-file and quoting rules.
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(zelnor_tests PRIVATE PkgConfig::GLIB)
endif()
