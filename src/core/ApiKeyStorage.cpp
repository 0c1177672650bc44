/*
 * Saves and loads the API key as a one-member JSON object in config.json in the data folder.
 * Saving makes the folder, serializes the key, then replaces the file atomically with mode 0600.
 * Loading reads and parses the file afresh each time and gives the empty text on any failure.
 */
#include "core/ApiKeyStorage.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"

namespace kelvox {

std::string ApiKeyStorage::configPath() {
    return dataFilePath("config.json");
}

bool ApiKeyStorage::save(const std::string& key) {
    const std::string path = configPath();
    if (!ensureDataDir()) {
        spdlog::error("ApiKeyStorage: save failed: cannot create folder {}", dataDirectory());
        return false;
    }
    std::string text;
    try {
        // dump throws on bytes that are not valid UTF-8, so a bad key fails here before the file
        // is touched.
        text = json{{"api_key", key}}.dump(2);
    } catch (const json::exception&) {
        // The library's message quotes bytes of the key; keep it out of the log.
        spdlog::error("ApiKeyStorage: save failed: {}", "the key is not valid UTF-8");
        return false;
    }
    std::string error;
    if (!writeFileAtomic(path, text, 0600, &error)) {
        spdlog::error("ApiKeyStorage: Cannot open config for writing: {}", path);
        spdlog::debug("ApiKeyStorage: {}", error);
        return false;
    }
    spdlog::info("API key saved to {}", path);
    return true;
}

std::string ApiKeyStorage::load() {
    const std::string path = configPath();
    std::error_code ec;
    // A missing file, or an error while checking for it, means no key rather than a failure.
    if (!std::filesystem::exists(path, ec)) return {};
    std::string text;
    if (!readFile(path, text)) return {};
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error& e) {
        // Only the position: the parser's own message may quote the key.
        spdlog::debug("ApiKeyStorage: load failed: syntax error at byte {}", e.byte);
        return {};
    }
    // A parsed value without a string "api_key" member also yields the empty text.
    return jsonString(value, "api_key");
}

}  // namespace kelvox
