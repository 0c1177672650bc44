#pragma once
// Reading request input without exceptions, for the route files: members of
// a JSON body whose type is checked (so a route can answer 400 before it
// changes anything) and integers read the way a standard string-to-int
// conversion reads them.
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/Json.h"

namespace kelvox::routes {

// Sets `out` to the string member `key` of the object `body`; leaves it as it
// is when the member is absent. False, with `error` naming the member, when
// the member is present with another type.
inline bool readStringField(const json& body, const char* key, std::string& out, std::string& error) {
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_string()) {
        error = std::string(key) + " must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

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
