/*
 * Reads environment variables through getenv. The two optional forms copy the value, while
 * environmentView returns a view of the memory getenv points at without copying it.
 */
#include "core/Environment.h"

#include <cstdlib>

namespace kelvox {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> nonEmptyEnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to the empty text both give nullopt.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string_view environmentView(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace kelvox
