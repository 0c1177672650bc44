#pragma once
// JSON and UTF-8 helpers used wherever outside text reaches JSON.
// Printing never throws on bad UTF-8: invalid bytes become U+FFFD.
#include <nlohmann/json.hpp>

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
// Parses `text`; returns a discarded value on any error (check is_discarded()).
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

// Member `key` of object `obj` as T, or `fallback` when absent, null or of another type.
template <typename T>
T jsonValue(const json& obj, const char* key, T fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    try {
        return it->template get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

inline std::string jsonString(const json& obj, const char* key, std::string fallback = {}) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace kelvox
