#pragma once
// The JSON value type and the helpers that only name it, for headers: the full
// JSON header (and jsonValue/jsonString) comes with core/Json.h, which the
// .cpp files that build or read values include.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvox {

using json = nlohmann::json;

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// True when `text` is valid UTF-8.
bool isValidUtf8(std::string_view text);
// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// character boundary.
std::string utf8Truncate(std::string_view text, std::size_t maxBytes);
// Serialises with members sorted by key; invalid UTF-8 is replaced, never thrown.
std::string dumpJson(const json& value, int indent = -1);
// Parses `text`; returns a discarded value on any error (check is_discarded()),
// also when it nests deeper than kJsonMaxDepth.
json parseJsonOrDiscarded(std::string_view text);

// Deepest nesting of arrays and objects that the bounded parsers accept.
// Printing a parsed value recurses once per level, so model-made or outside
// JSON that may be printed again goes through the bounded parsers.
constexpr std::size_t kJsonMaxDepth = 512;
// Like json::parse: throws json::parse_error on malformed text, and also when
// arrays and objects nest deeper than `maxDepth`.
json parseJsonBounded(std::string_view text, std::size_t maxDepth = kJsonMaxDepth);
// Like parseJsonBounded, but a discarded value instead of the exception.
json parseJsonBoundedOrDiscarded(std::string_view text, std::size_t maxDepth = kJsonMaxDepth);

}  // namespace kelvox
