# Turns every file under src/ui into a generated C++ byte array, plus an index
# (path, bytes, size) that the UI file server reads. Nothing generated is committed.
file(GLOB_RECURSE KELVOX_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/*)
set(KELVOX_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/EmbeddedUi.cpp)
add_custom_command(
  OUTPUT ${KELVOX_UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/src/ui -DOUT=${KELVOX_UI_GENERATED}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedUiScript.cmake
  DEPENDS ${KELVOX_UI_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedUiScript.cmake
  COMMENT "Embedding the web UI")
