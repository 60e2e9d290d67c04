# The page: built from frontend/ by its own npm build whenever its sources or the
# built-in settings change, then compiled into the executable.
set(ZELNOR_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend" CACHE PATH "Sources of the page")
if(NOT EXISTS "${ZELNOR_FRONTEND_DIR}/package.json")
  message(FATAL_ERROR "The page's sources are missing: ${ZELNOR_FRONTEND_DIR}/package.json")
endif()
find_program(ZELNOR_NPM npm REQUIRED)
find_program(ZELNOR_NODE node REQUIRED)

set(_page_out "${CMAKE_BINARY_DIR}/page")
set(ZELNOR_PAGE_CPP "${_page_out}/page_files.cpp")

file(GLOB_RECURSE _page_inputs CONFIGURE_DEPENDS
  "${ZELNOR_FRONTEND_DIR}/src/*" "${ZELNOR_FRONTEND_DIR}/public/*")
foreach(f index.html package.json package-lock.json vite.config.ts vite.config.js tsconfig.json)
  if(EXISTS "${ZELNOR_FRONTEND_DIR}/${f}")
    list(APPEND _page_inputs "${ZELNOR_FRONTEND_DIR}/${f}")
  endif()
endforeach()
# Rewritten only when a value changes, so that such a change rebuilds the page.
file(CONFIGURE OUTPUT "${_page_out}/settings.txt" CONTENT
  "${ZELNOR_SERVICE_ORIGIN}\n${ZELNOR_DEFAULT_TUNNEL_SERVER}\n${PROJECT_VERSION}\n")

add_custom_command(
  OUTPUT "${ZELNOR_PAGE_CPP}"
  COMMAND ${CMAKE_COMMAND}
          "-DFRONTEND_DIR=${ZELNOR_FRONTEND_DIR}" "-DOUT_DIR=${_page_out}" "-DOUTPUT_CPP=${ZELNOR_PAGE_CPP}"
          "-DNPM=${ZELNOR_NPM}" "-DNODE=${ZELNOR_NODE}" "-DEMBED_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/embed-page.mjs"
          "-DSERVICE_ORIGIN=${ZELNOR_SERVICE_ORIGIN}" "-DDEFAULT_TUNNEL_SERVER=${ZELNOR_DEFAULT_TUNNEL_SERVER}"
          "-DCLIENT_VERSION=${PROJECT_VERSION}"
          -P "${CMAKE_SOURCE_DIR}/cmake/build-page.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${ZELNOR_PAGE_CPP}"
  DEPENDS ${_page_inputs} "${_page_out}/settings.txt"
          "${CMAKE_SOURCE_DIR}/cmake/build-page.cmake" "${CMAKE_SOURCE_DIR}/cmake/embed-page.mjs"
  COMMENT "Building the page"
  VERBATIM)
