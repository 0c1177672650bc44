#pragma once
// The web UI files compiled into the executable (generated at build time from src/ui).
#include <cstddef>
#include <string_view>
#include <vector>

namespace kelvox {

struct EmbeddedFile {
    const char* path;            // relative to the UI folder, e.g. "js/app.js"
    const unsigned char* data;
    std::size_t size;

    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every embedded file, sorted by path. Immutable; any thread may read it.
const std::vector<EmbeddedFile>& embeddedUiFiles();

}  // namespace kelvox
