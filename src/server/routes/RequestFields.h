#pragma once
// Reading query input without exceptions, for the route files: integers read
// the way a standard string-to-int conversion reads them. (JSON bodies are
// read with JsonBody, server/RequestBody.h.)
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kelvox::routes {

// The leading integer of `text`: leading white space and one sign allowed,
// anything after the digits ignored. Nothing when there are no digits or the
// value does not fit a 32-bit signed integer.
inline std::optional<int> parseLeadingInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digitsStart = i;
    std::int64_t value = 0;
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
        if (value > kLimit) return std::nullopt;
    }
    if (i == digitsStart) return std::nullopt;
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace kelvox::routes
