# The web interface (frontend/, a Vite project): built by the build into the build tree and
# embedded whole in the executable.
#
# TALVEX_FRONTEND_DIST: the built tree (index.html, assets/, fonts/), also read by the browser
# tests. The packages come from scripts/setup (npm ci from the committed lock).

set(TALVEX_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TALVEX_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)

find_program(TALVEX_NPM npm)
find_program(TALVEX_NODE node)
if(NOT TALVEX_NPM OR NOT TALVEX_NODE)
  message(FATAL_ERROR "node or npm is not on PATH: install Node.js 20 or newer with npm (scripts/setup "
                      "says what is missing)")
endif()
if(NOT EXISTS ${TALVEX_FRONTEND_DIR}/node_modules)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup (npm ci in frontend/)")
endif()

# talvex_embed_frontend(target NAME symbol): runs the Vite build when any input of it changed and
# builds the whole built tree into target as the table `symbol`, each file named by its path
# below the tree ("index.html", "assets/index-<hash>.js"), and the files' compressed forms as the
# table `symbol`Encoded ("assets/index-<hash>.js.gz", "assets/index-<hash>.js.br").
function(talvex_embed_frontend target)
  cmake_parse_arguments(ARG "" "NAME" "" ${ARGN})
  # CONFIGURE_DEPENDS: a file added or removed under these folders is seen by the next build.
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
       ${TALVEX_FRONTEND_DIR}/src/* ${TALVEX_FRONTEND_DIR}/public/*)
  list(APPEND inputs
       ${TALVEX_FRONTEND_DIR}/index.html
       ${TALVEX_FRONTEND_DIR}/vite.config.ts
       ${TALVEX_FRONTEND_DIR}/tsconfig.json
       ${TALVEX_FRONTEND_DIR}/package.json
       ${TALVEX_FRONTEND_DIR}/package-lock.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}.S)
  set(encodedOut ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_NAME}Encoded.S)
  set(encodedDir ${CMAKE_BINARY_DIR}/frontend-dist-encoded)
  # One step: the assembler file is written only after a successful Vite build, so a failed
  # build is tried again next time instead of leaving the old tree embedded.
  add_custom_command(
    OUTPUT ${out} ${encodedOut}
    COMMAND ${CMAKE_COMMAND} -E env TALVEX_DIST_DIR=${TALVEX_FRONTEND_DIST}
            ${TALVEX_NPM} run --silent build
    COMMAND ${TALVEX_NODE} ${CMAKE_SOURCE_DIR}/cmake/compress-dist.mjs ${TALVEX_FRONTEND_DIST}
            ${encodedDir}
    COMMAND ${CMAKE_COMMAND} -DOUT=${encodedOut} -DNAME=${ARG_NAME}Encoded -DDIR=${encodedDir}
            -DALLOW_EMPTY=ON -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${ARG_NAME} -DDIR=${TALVEX_FRONTEND_DIST}
            -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    WORKING_DIRECTORY ${TALVEX_FRONTEND_DIR}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
            ${CMAKE_SOURCE_DIR}/cmake/compress-dist.mjs
    COMMENT "Building the web interface (Vite)"
    VERBATIM)
  target_sources(${target} PRIVATE ${out} ${encodedOut})
endfunction()
