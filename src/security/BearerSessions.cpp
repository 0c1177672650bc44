// The bearer-session half of MasterKeyManager.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "security/Crypto.h"
#include "security/MasterKeyManager.h"

namespace kelvox {

namespace {

// Tokens are kept only as their digest, so a leaked sessions.json holds no
// usable token.
std::string tokenDigest(const std::string& token) {
    // Hex SHA-256, so the same token always gives the same key and every lookup hashes the
    // presented token and compares digests.
    return sha256Hex(token);
}

}  // namespace

// Gives the last matching entry or end(), and with unique map keys at most one can match. Every
// caller shown holds sessionsMutex around it.
std::unordered_map<std::string, std::string>::const_iterator MasterKeyManager::findSession(
    const std::string& digest) const {
    // Walk every entry without stopping early so the time taken tells nothing
    // about which stored digest is closest to the presented one.
    auto found = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (crypto::constantTimeEquals(it->first, digest)) found = it;
    return found;
}

std::string MasterKeyManager::createSession(const std::string& username) {
    // 32 random bytes as 64 hex digits, and an empty result means the generator failed.
    std::string token = crypto::randomHex(32);
    if (token.empty()) {
        spdlog::error("MasterKeyManager: random generator failed; no session created");
        return {};
    }
    const std::string digest = tokenDigest(token);
    std::lock_guard<std::mutex> lock(sessionsMutex);
    // If the digest is already stored, its owner is kept so a failed save can restore that session
    // instead of erasing it.
    auto previous = sessions.find(digest);
    const bool existed = previous != sessions.end();
    const std::string previousUser = existed ? previous->second : std::string();
    sessions[digest] = username;
    // The change survives only when the file write succeeds, keeping memory and sessions.json in
    // step, and the caller then gets an empty token.
    if (!saveSessionsToDisk()) {
        if (existed)
            sessions[digest] = previousUser;
        else
            sessions.erase(digest);
        return {};
    }
    return token;
}

bool MasterKeyManager::validateSession(const std::string& token) const {
    const std::string digest = tokenDigest(token);
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return findSession(digest) != sessions.end();
}

std::string MasterKeyManager::getSessionUser(const std::string& token) const {
    const std::string digest = tokenDigest(token);
    std::lock_guard<std::mutex> lock(sessionsMutex);
    auto it = findSession(digest);
    return it == sessions.end() ? std::string() : it->second;
}

bool MasterKeyManager::isSessionAdmin(const std::string& token) const {
    std::string user;
    {
        const std::string digest = tokenDigest(token);
        std::lock_guard<std::mutex> lock(sessionsMutex);
        auto it = findSession(digest);
        if (it == sessions.end()) return false;
        user = it->second;
    }
    return isUserAdmin(user);  // reads the account file outside the lock
}

bool MasterKeyManager::invalidateSession(const std::string& token) {
    const std::string digest = tokenDigest(token);
    std::lock_guard<std::mutex> lock(sessionsMutex);
    auto it = findSession(digest);
    // An unknown token still rewrites the file, and the result reports only that save.
    if (it != sessions.end()) sessions.erase(it);
    return saveSessionsToDisk();
}

bool MasterKeyManager::invalidateUserSessions(const std::string& username) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    // Every session of the user goes, including the caller's own.
    std::erase_if(sessions, [&](const auto& entry) { return entry.second == username; });
    return saveSessionsToDisk();
}

bool MasterKeyManager::invalidateUserSessionsExcept(const std::string& username,
                                                    const std::string& keepToken) {
    const std::string keepDigest = tokenDigest(keepToken);
    std::lock_guard<std::mutex> lock(sessionsMutex);
    std::erase_if(sessions, [&](const auto& entry) {
        // Only the entry whose digest equals keepToken's survives. If keepToken is not one of this
        // user's sessions, all of them go.
        return entry.second == username && !crypto::constantTimeEquals(entry.first, keepDigest);
    });
    return saveSessionsToDisk();
}

bool MasterKeyManager::invalidateAllSessions() {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    sessions.clear();
    return saveSessionsToDisk();
}

bool MasterKeyManager::updateSessionUsername(const std::string& oldName, const std::string& newName) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    // Digests stay as they are, so existing tokens remain valid under the new name.
    for (auto& entry : sessions)
        if (entry.second == oldName) entry.second = newName;
    return saveSessionsToDisk();
}

// Runs with sessionsMutex already held by the caller. It writes the whole digest-to-user object
// atomically with mode 0600, and on failure memory is left changed and false is returned.
bool MasterKeyManager::saveSessionsToDisk() const {
    std::string text;
    try {
        json table = json::object();
        for (const auto& [digest, user] : sessions) table[digest] = user;
        text = dumpJson(table);
    } catch (const std::exception& e) {
        spdlog::warn("MasterKeyManager: failed to save sessions: {}", e.what());
        return false;
    }
    std::string why;
    if (!writeFileAtomic(sessionsFilePath(), text, 0600, &why)) {
        spdlog::warn("MasterKeyManager: failed to save sessions: {}", why);
        return false;
    }
    return true;
}

void MasterKeyManager::loadSessionsFromDisk() {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    const std::string path = sessionsFilePath();
    std::error_code ec;
    // No file means no sessions. If exists itself fails, the read below still runs and reports the
    // failure.
    if (!std::filesystem::exists(path, ec) && !ec) return;
    try {
        std::string text;
        if (!readFile(path, text)) throw std::runtime_error("cannot read " + path);
        json saved = parseJsonOrDiscarded(text);
        if (saved.is_discarded()) throw std::runtime_error(path + " is not valid JSON");
        if (saved.is_object()) {
            // Entries merge into the current map. A non-string user throws and stops the loop,
            // keeping the entries already added.
            for (const auto& [digest, user] : saved.items()) sessions[digest] = user.get<std::string>();
        } else if (saved.is_array()) {
            // The older form listed the tokens themselves, all of "admin".
            for (const auto& token : saved)
                if (token.is_string()) sessions[tokenDigest(token.get<std::string>())] = "admin";
        }
        // Any other JSON type loads nothing but still logs the count.
        spdlog::info("MasterKeyManager: loaded {} sessions from disk", sessions.size());
    } catch (const std::exception& e) {
        spdlog::warn("MasterKeyManager: failed to load sessions: {}", e.what());
    }
}

}  // namespace kelvox
