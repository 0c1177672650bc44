/*
 * Shared helpers for the tool blocks: argument getters that return the default for any missing or
 * mistyped key, the JSON error builder, the skipped-folder test, the data-folder guard, HTML
 * entity decoding, and the key and database lookups. DataFolderCheck resolves the data folder once
 * when it is built and compares each resolved path with it. dataFolderRefusal builds a fresh
 * DataFolderCheck per call and runs the NUL and link-limit refusals ahead of it.
 */
#include "tools/ToolSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/ApiKeyStorage.h"
#include "core/Endpoints.h"
#include "core/Database.h"
#include "core/Environment.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/ServeSettings.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace fs = std::filesystem;

std::string toolError(std::string_view message) {
    // The message passes through a JSON string, so quotes and control characters are escaped: a"b
    // gives {"error": "a\"b"}.
    return "{\"error\": " + dumpJson(json(std::string(message))) + "}";
}

std::string getStringArg(const json& args, const char* key, const std::string& fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

int getIntArg(const json& args, const char* key, int fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return fallback;
    constexpr auto lo = std::numeric_limits<int>::min();
    constexpr auto hi = std::numeric_limits<int>::max();
    // Unsigned is tested first because nlohmann also reports unsigned values as integers, and a
    // value above INT64_MAX would wrap if read as int64_t. Here 5000000000 saturates to
    // 2147483647.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(hi) ? hi : static_cast<int>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v < lo ? lo : v > hi ? hi : static_cast<int>(v);
    }
    // For floating-point values, -3.7 truncates to -3 and 1e300 saturates to INT_MAX. The negated
    // comparison also sends a NaN to INT_MIN.
    double v = std::trunc(it->get<double>());
    if (!(v >= lo)) return lo;
    if (v > hi) return hi;
    return static_cast<int>(v);
}

bool getBoolArg(const json& args, const char* key, bool fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

const char* const SKIP_DIRS[9] = {".git",        "node_modules", "build", "dist",  ".cache",
                                  "__pycache__", "target",       ".next", "vendor"};

bool isSkippedDir(std::string_view name) {
    // The comparison is exact and case-sensitive on the bare folder name, so "Build" or "build-x"
    // is still entered.
    for (const char* dir : SKIP_DIRS)
        if (name == dir) return true;
    return false;
}

// When the data folder cannot be resolved strictly, the plain resolution is used, so the check
// always has a root to compare with.
DataFolderCheck::DataFolderCheck() : root_(resolvePathStrict(dataDirectory()).value_or(resolvePath(dataDirectory()))) {}

bool DataFolderCheck::contains(const std::string& path) const {
    // A path past the link limit counts as inside: it is refused, not guessed.
    const std::optional<std::string> resolved = resolvePathStrict(path);
    return !resolved || pathWithin(*resolved, root_);
}

bool DataFolderCheck::isBelow(const std::string& folder) const {
    const std::optional<std::string> resolved = resolvePathStrict(folder);
    // The containment is reversed here: the result is true when the data folder lies under
    // `folder`, so a walk rooted above it can be refused. An unresolvable folder counts too.
    return !resolved || pathWithin(root_, *resolved);
}

std::optional<std::string> dataFolderRefusal(const std::string& resolvedPath) {
    // The system calls would see the path only up to the NUL, not what was checked.
    if (resolvedPath.find('\0') != std::string::npos) return toolError("Invalid path: it holds a NUL byte");
    // The link-limit test runs before containment, so such a path gets its own message instead of
    // the data-folder refusal.
    if (!resolvePathStrict(resolvedPath))
        return toolError("Access denied: " + resolvedPath + " leads through more than " +
                         std::to_string(kMaxLinkHops) + " symbolic links");
    if (!DataFolderCheck().contains(resolvedPath)) return std::nullopt;
    return toolError("Access denied: " + resolvedPath + " is inside the kelvox data folder");
}

bool hasHtmlEscapes(std::string_view text) {
    return text.find("&lt;") != std::string_view::npos || text.find("&gt;") != std::string_view::npos;
}

std::string unescapeHtml(const std::string& text) {
    if (text.find('&') == std::string::npos) return text;
    static constexpr struct {
        std::string_view entity;
        char replacement;
    } kEntities[] = {{"&lt;", '<'},    {"&gt;", '>'},   {"&amp;", '&'}, {"&quot;", '"'},
                     {"&apos;", '\''}, {"&#10;", '\n'}, {"&#13;", '\r'}};
    std::string out;
    out.reserve(text.size());
    std::string_view rest(text);
    std::size_t i = 0;
    // The decoding is one left-to-right pass and a decoded entity is never rescanned. So
    // "&amp;lt;" becomes "&lt;", not "<", and an unlisted reference such as "&nbsp;" is kept byte
    // for byte.
    while (i < text.size()) {
        if (text[i] == '&') {
            bool decoded = false;
            for (const auto& e : kEntities) {
                if (rest.substr(i).starts_with(e.entity)) {
                    out += e.replacement;
                    i += e.entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        out += text[i++];
    }
    return out;
}

std::string generateUuid() {
    return randomHex(16);
}

std::string resolvedXaiApiKey() {
    // Settings errors are swallowed so that a broken settings file never blocks the environment
    // variable or the stored key. An empty "xai_api_key" also falls through.
    try {
        const json settings = loadServeSettingsJson();
        std::string key = jsonString(settings, "xai_api_key");
        if (!key.empty()) return key;
    } catch (const std::exception&) {
        // An unreadable settings file falls through to the next source.
    }
    if (auto env = nonEmptyEnvironmentValue("XAI_API_KEY")) return *env;
    return ApiKeyStorage::load();
}

Database& mainDatabase() {
    Database& db = Database::instance();
    if (!db.isOpen()) db.init();
    return db;
}

}  // namespace kelvox
