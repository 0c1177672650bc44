#pragma once
// Small text helpers.
#include <string>

namespace kelvox {

// ASCII-only lower case; other bytes are kept as they are.
std::string asciiLower(std::string text);

}  // namespace kelvox
