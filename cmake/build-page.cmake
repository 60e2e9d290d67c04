# Build step of the page: installs its npm packages when the lock file changed, builds
# it with the built-in settings and writes the C++ source that embeds it.
# Variables: FRONTEND_DIR, OUT_DIR, OUTPUT_CPP, NPM, NODE, EMBED_SCRIPT, SERVICE_ORIGIN,
# DEFAULT_TUNNEL_SERVER, CLIENT_VERSION.
cmake_minimum_required(VERSION 3.25)

set(stamp "${FRONTEND_DIR}/node_modules/.zelnor-lock")
set(need_install TRUE)
if(EXISTS "${stamp}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${FRONTEND_DIR}/package-lock.json" "${stamp}"
                  RESULT_VARIABLE differs)
  if(differs EQUAL 0)
    set(need_install FALSE)
  endif()
endif()
if(need_install)
  message(STATUS "page: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed")
  endif()
  file(COPY_FILE "${FRONTEND_DIR}/package-lock.json" "${stamp}")
endif()

message(STATUS "page: npm run build")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env
          "ZELNOR_SERVICE_ORIGIN=${SERVICE_ORIGIN}"
          "ZELNOR_DEFAULT_TUNNEL_SERVER=${DEFAULT_TUNNEL_SERVER}"
          "ZELNOR_CLIENT_VERSION=${CLIENT_VERSION}"
          "${NPM}" run build --silent -- --outDir "${OUT_DIR}/dist" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: npm run build failed")
endif()

execute_process(COMMAND "${NODE}" "${EMBED_SCRIPT}" "${OUT_DIR}/dist" "${OUTPUT_CPP}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: embedding failed")
endif()
