# Windows build (mingw-w64 cross build): staged header-only dependencies, the Win32
# libraries, Unicode and the manifest every executable carries, and Wine for running
# what was built.

# Debian's nlohmann_json config points into /usr/include, which must stay off mingw's
# include path: copy the headers into a folder of this build's own.
set(_json_src "/usr/include/nlohmann")
if(NOT EXISTS "${_json_src}/json.hpp")
  message(FATAL_ERROR "nlohmann-json3-dev is missing (${_json_src}/json.hpp)")
endif()
set(ZELNOR_STAGED_INCLUDE "${CMAKE_BINARY_DIR}/staged/include")
file(COPY "${_json_src}" DESTINATION "${ZELNOR_STAGED_INCLUDE}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZELNOR_STAGED_INCLUDE}")

# Windows 7 is the oldest system we name in the manifest; UTF-16 at every Win32 call.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# The manifest every executable carries: above all the UTF-8 active code page, so that a
# Persian argument reaches main() intact and narrow paths are UTF-8.
set(ZELNOR_MANIFEST_RC "${CMAKE_SOURCE_DIR}/windows/manifest_only.rc")
set(ZELNOR_APP_RC "${CMAKE_SOURCE_DIR}/windows/zelnor.rc")
# The version record carries the project's version: one place for it, the project() call.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/zelnor/version_record.h" CONTENT
"#define ZELNOR_VERSION_PARTS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0
#define ZELNOR_VERSION_TEXT \"${PROJECT_VERSION}\"
#define ZELNOR_FILE_VERSION_TEXT \"${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0\"
")
# For the executables that are not zelnor.exe/zelnorctl.exe (tests and their helpers).
function(zelnor_windows_manifest target)
  target_sources(${target} PRIVATE "${ZELNOR_MANIFEST_RC}")
endfunction()

# Programs built here run under Wine, in a prefix of this build's own.
set(ZELNOR_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the Windows build's tests")
# Through run-test: what Wine leaves running after a test program cannot hold the runner's pipes.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/wine/run-test;${ZELNOR_WINEPREFIX}")

# The test switch ZELNOR_WEBVIEW2_RUNTIME_DLL (a runtime DLL of the tests' choosing) is
# honoured only by test builds: a release build loads the installed runtime alone.
option(ZELNOR_WEBVIEW2_RUNTIME_OVERRIDE "Honour ZELNOR_WEBVIEW2_RUNTIME_DLL (test builds only)" OFF)
