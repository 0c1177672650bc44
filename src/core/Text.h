#pragma once
// Small text helpers.
#include <string>
#include <string_view>

namespace kelvox {

// ASCII-only lower case; other bytes are kept as they are.
std::string asciiLower(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
bool sameAsciiText(std::string_view a, std::string_view b);

}  // namespace kelvox
