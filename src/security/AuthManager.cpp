/*
 * Keeps the cluster key as a one-field JSON object in auth.json. Every call builds its path
 * through authFilePath, which creates the data folder first, so the three members share nothing
 * but the file.
 */
#include "security/AuthManager.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"

namespace kelvox {

std::string AuthManager::authFilePath() {
    ensureDataDir();
    return dataFilePath("auth.json");
}

bool AuthManager::save(const AuthTokens& tokens) {
    const std::string path = authFilePath();
    try {
        // Only cluster_key is written, so any other field an earlier file held is gone after a
        // save.
        const std::string text = dumpJson(json{{"cluster_key", tokens.clusterKey}}, 2);
        std::string why;
        if (!writeFileAtomic(path, text, 0600, &why)) {
            spdlog::error("AuthManager: failed to open {} for writing", path);
            return false;
        }
        spdlog::debug("AuthManager: saved tokens to {}", path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("AuthManager: save failed: {}", e.what());
        return false;
    }
}

std::optional<AuthTokens> AuthManager::load() {
    const std::string path = authFilePath();
    std::string text;
    // A missing or unreadable file gives nothing, with no log line.
    if (!readFile(path, text)) return std::nullopt;
    try {
        json saved = json::parse(text);
        if (!saved.is_object()) throw std::runtime_error("auth file does not hold an object");
        AuthTokens tokens;
        // A missing cluster_key gives an empty key rather than a failure, while a non-string value
        // throws and lands in the generic handler below.
        tokens.clusterKey = saved.value("cluster_key", std::string());
        return tokens;
    } catch (const json::parse_error&) {
        // The parser's message quotes the file's text; keep the key out of the log.
        spdlog::error("AuthManager: load failed: {}", "not valid JSON");
    } catch (const std::exception& e) {
        spdlog::error("AuthManager: load failed: {}", e.what());
    }
    return std::nullopt;
}

bool AuthManager::clear() {
    const std::string path = authFilePath();
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) {
        spdlog::info("AuthManager: cleared auth file");
        return true;
    }
    // remove returns false without an error when there was no file, which counts as cleared.
    if (!ec) return true;
    spdlog::error("AuthManager: clear failed: {}", ec.message());
    return false;
}

}  // namespace kelvox
