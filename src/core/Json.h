#pragma once
// JSON and UTF-8 helpers used wherever outside text reaches JSON.
// Printing never throws on bad UTF-8: invalid bytes become U+FFFD.
// Headers that only name json include core/JsonFwd.h instead.
#include <nlohmann/json.hpp>

#include "core/JsonFwd.h"

namespace kelvox {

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
