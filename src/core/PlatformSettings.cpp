/*
 * Reads the platform settings out of the serve settings JSON and checks new values before they are
 * stored. Each single-value reader loads the JSON afresh and passes it through workdirRoot or
 * intSetting, which fall back to defaults instead of failing; valuesOf applies the same helpers to
 * one loaded document. currentValues keeps the last Values in a function-static cache under its
 * mutex and re-reads only when the file path or its FileStamp changes, or the stamp reports itself
 * recent. The validators throw std::invalid_argument on unusable input and return the form to
 * store.
 */
#include "core/PlatformSettings.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/ServeSettings.h"

namespace kelvox::platformSettings {

namespace {

namespace fs = std::filesystem;

// Inclusive bounds and defaults are shared by the lenient readers and the throwing validators; the
// validators' messages spell the bounds out, so the two must change together.
constexpr int kAppsDbCapMin = 16;
constexpr int kAppsDbCapMax = 16384;
constexpr int kAppsDbCapDefault = 256;
constexpr int kSubagentDepthMin = 0;
constexpr int kSubagentDepthMax = 16;
constexpr int kSubagentDepthDefault = 0;

// "~" alone or followed by "/" or "\" stands for the home folder; "~name" is
// left as it is.
std::string expandHome(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    if (path.size() == 1) return userHomeDirectoryOrFallback();
    if (path[1] == '/' || path[1] == '\\') return userHomeDirectoryOrFallback() + path.substr(1);
    return path;
}

// Member `key` when it is a JSON integer (signed or unsigned) that fits 64 bits.
std::optional<std::int64_t> integerMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // A non-negative integer above INT64_MAX would turn negative when cast, so it counts as
        // absent.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

int intSetting(const json& settings, const char* key, std::int64_t min, std::int64_t max, int fallback) {
    auto value = integerMember(settings, key);
    // For example, an apps_db_size_cap_mb of 20000 or 8 fails the range and yields 256, while 1024
    // is returned as is; the range check comes before the narrowing cast to int.
    if (value && *value >= min && *value <= max) return static_cast<int>(*value);
    return fallback;
}

std::string workdirRoot(const json& settings) {
    auto it = settings.find("services_workdir_root");
    if (it != settings.end() && it->is_string()) {
        std::string root = expandHome(it->get<std::string>());
        // An empty stored string expands to empty and so falls back to the default.
        if (!root.empty()) return root;
    }
    return defaultServicesWorkdirRoot();
}

Values valuesOf(const json& settings) {
    Values values;
    values.servicesWorkdirRoot = workdirRoot(settings);
    values.appsDbSizeCapMb = intSetting(settings, "apps_db_size_cap_mb", kAppsDbCapMin, kAppsDbCapMax, kAppsDbCapDefault);
    values.subagentsMaxDepth =
        intSetting(settings, "subagents_max_depth", kSubagentDepthMin, kSubagentDepthMax, kSubagentDepthDefault);
    return values;
}

// The last values read, with the file they came from.
struct ValuesCache {
    std::mutex mutex;  // guards the members below
    std::string path;
    FileStamp stamp;
    Values values;
};

}  // namespace

std::string defaultServicesWorkdirRoot() {
    return dataFilePath("services");
}

std::string servicesWorkdirRoot() {
    return workdirRoot(loadServeSettingsJson());
}

int appsDbSizeCapMb() {
    return intSetting(loadServeSettingsJson(), "apps_db_size_cap_mb", kAppsDbCapMin, kAppsDbCapMax,
                      kAppsDbCapDefault);
}

int subagentsMaxDepth() {
    return intSetting(loadServeSettingsJson(), "subagents_max_depth", kSubagentDepthMin, kSubagentDepthMax,
                      kSubagentDepthDefault);
}

Values currentValues() {
    static ValuesCache cache;
    const std::string path = serveSettingsFilePath();
    const FileStamp stamp = FileStamp::of(path);
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A recent stamp forces a re-read even when the path and the stamp both match the cache.
    if (path != cache.path || stamp != cache.stamp || stamp.recent()) {
        // Stamped before reading: a change during the read is seen next time.
        cache.values = valuesOf(loadServeSettingsJson());
        cache.path = path;
        cache.stamp = stamp;
    }
    return cache.values;
}

std::string validateWorkdirRoot(const std::string& value) {
    if (value.empty()) throw std::invalid_argument("services_workdir_root cannot be empty");
    const std::string expanded = expandHome(value);
    if (expanded.empty() || expanded[0] != '/')
        throw std::invalid_argument("services_workdir_root must be an absolute path");
    const fs::path path(expanded);
    const fs::path parent = path.parent_path();
    // This exists call takes no error_code, so a failure other than absence throws
    // std::filesystem_error.
    if (!parent.empty() && !fs::exists(parent))
        throw std::invalid_argument("parent of services_workdir_root does not exist: " + parent.string());
    std::error_code ec;
    if (fs::exists(path, ec)) {
        fs::path canonical = fs::canonical(path, ec);
        if (!ec) return canonical.string();
    }
    // For example, with HOME=/home/u, "~/work/../svc" passes when /home/u/work exists, and if svc
    // is missing it is stored as /home/u/svc. A failed canonical call also lands here.
    return path.lexically_normal().string();
}

int validateAppsDbSizeCapMb(std::int64_t value) {
    if (value < kAppsDbCapMin || value > kAppsDbCapMax)
        throw std::invalid_argument("apps_db_size_cap_mb must be between 16 and 16384");
    return static_cast<int>(value);
}

int validateSubagentsMaxDepth(std::int64_t value) {
    if (value < kSubagentDepthMin || value > kSubagentDepthMax)
        throw std::invalid_argument("subagents_max_depth must be between 0 and 16");
    return static_cast<int>(value);
}

}  // namespace kelvox::platformSettings
