#pragma once
// The one place that reads the process environment. Every call reads the
// variable anew (no cache), so a changed variable is seen at once. Reading is
// safe from any thread as long as nobody changes the environment meanwhile.
#include <optional>
#include <string>
#include <string_view>

namespace kelvox {

// The value of `name` exactly as set (also when empty); nullopt when unset.
std::optional<std::string> environmentValue(const char* name);
// The value of `name` when it is set and not empty; nullopt otherwise.
std::optional<std::string> nonEmptyEnvironmentValue(const char* name);
// The value of `name` without a copy (empty when unset), for a cheap look at
// whether it changed; valid only until the environment is changed.
std::string_view environmentView(const char* name);

}  // namespace kelvox
