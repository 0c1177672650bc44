#pragma once
// Platform settings kept in the settings file: the services working-folder
// root, the default size cap of app databases and how deep sub-agents may nest.
//
// The readers re-read the settings file at every call (a change takes effect
// at the next use; currentValues looks whether the file changed), never fail and fall back to the default for a missing key,
// a value of another JSON type (a number with a fraction is not an integer)
// or a value out of range. The validators check a value before it is stored
// and throw std::invalid_argument with the message shown to the user.
// Stateless; any thread may call.
#include <cstdint>
#include <string>

namespace kelvox::platformSettings {

// <home from userHomeDirectoryOrFallback>/.kelvox/services
std::string defaultServicesWorkdirRoot();
// The stored root with a leading "~" expanded, as it stands; the default when
// absent, not a string or empty.
std::string servicesWorkdirRoot();
// 16..16384, default 256.
int appsDbSizeCapMb();
// 0..16, default 0 (sub-agents disabled).
int subagentsMaxDepth();

// The three settings above from one reading of the settings file. The values
// are kept in memory while the file is unchanged, so a call costs one stat.
struct Values {
    std::string servicesWorkdirRoot;
    int appsDbSizeCapMb = 0;
    int subagentsMaxDepth = 0;
};
Values currentValues();

// The form of `value` to store: "~" expanded, absolute, its parent existing;
// canonical when the path exists, else lexically normalised. A failure to
// examine the parent other than its absence throws std::filesystem_error.
std::string validateWorkdirRoot(const std::string& value);
// Take the JSON integer as 64 bits so that a huge value cannot wrap into range.
int validateAppsDbSizeCapMb(std::int64_t value);
int validateSubagentsMaxDepth(std::int64_t value);

}  // namespace kelvox::platformSettings
