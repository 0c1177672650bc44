/*
 * Provides lower-casing and case-insensitive comparison for ASCII letters only.
 */
#include "core/Text.h"

#include <algorithm>

namespace kelvox {

namespace {

char lowerByte(char c) {
    // Only A-Z change. Bytes of UTF-8 sequences and other characters pass through untouched.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerByte(c);
    return out;
}

bool sameAsciiText(std::string_view a, std::string_view b) {
    // The size is checked first, so std::equal never reads past b. For example, "Abc" and "aBC"
    // compare equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerByte(x) == lowerByte(y); });
}

}  // namespace kelvox
