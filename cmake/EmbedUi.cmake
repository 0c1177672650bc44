# Assembles the web UI sources under src/ui (index.html template, css/*.css,
# js/*.js) into the one HTML document the server sends, checks it (markers
# the UI extraction cuts on, script syntax with node --check) and turns it
# into a generated C++ byte array. Nothing generated is committed.
find_program(KELVOX_NODE NAMES node nodejs REQUIRED)
file(GLOB_RECURSE KELVOX_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/*)
set(KELVOX_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/EmbeddedUi.cpp)
set(KELVOX_UI_DOCUMENT ${CMAKE_BINARY_DIR}/generated/ui/index.html)
add_custom_command(
  OUTPUT ${KELVOX_UI_GENERATED} ${KELVOX_UI_DOCUMENT}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/src/ui -DOUT=${KELVOX_UI_GENERATED}
          -DDOC=${KELVOX_UI_DOCUMENT} -DNODE=${KELVOX_NODE}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedUiScript.cmake
  DEPENDS ${KELVOX_UI_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedUiScript.cmake
  COMMENT "Assembling and embedding the web UI")
