#pragma once
// The web UI document compiled into the executable. It is assembled at build
// time from the sources under src/ui (one HTML template, the style sheets and
// the client script) into one HTML page; see cmake/EmbedUi.cmake.
#include <string_view>

namespace kelvox {

// The whole document, UTF-8. A constant: any thread may read it.
std::string_view embeddedUiDocument();

}  // namespace kelvox
