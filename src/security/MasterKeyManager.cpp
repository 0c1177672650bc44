/*
 * Keeps user accounts as a JSON array of records in one file and answers every uncached question
 * by reading that file again. readAccountsFile() tells an absent file from one that cannot be
 * examined, read, parsed or checked, and callers treat the latter as configured and refuse sign-in
 * or change. Each change takes a FileLock on the accounts path, rereads the list under it, edits
 * it and writes the whole array back through writeAccountsFile(), which also updates
 * PasswordPresence. That class answers the two cached queries from atomics and rereads the file
 * only when the data folder, the file's stamp or a recheck deadline calls for it.
 */
#include "security/MasterKeyManager.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/Environment.h"
#include "core/FileUtil.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/StopToken.h"
#include "core/TimeUtil.h"
#include "security/Crypto.h"

namespace kelvox {

namespace {

namespace fs = std::filesystem;

// Work factor and sizes of the stored hashes; passwordMatches derives with these same values and
// rejects a salt of another length, so changing any of them makes existing records stop matching.
constexpr int kIterations = 100000;
constexpr std::size_t kSaltLength = 32;
constexpr std::size_t kHashLength = 32;
// Counted in bytes, not characters; createAccount, updateAccountPassword and setCredentials refuse
// shorter non-empty passwords.
constexpr std::size_t kMinPassword = 8;

enum class ReadStatus { Ok, Missing, Corrupt };

// Sets `unsure` when the status call failed for any reason other than the path being absent, such
// as a permission error; the result is then false but must not be taken as "missing".
bool pathExists(const std::string& path, bool& unsure) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    unsure = ec && ec != std::errc::no_such_file_or_directory;
    return !ec && fs::exists(status);
}

// A record is an object whose known members, where present, have the types
// this file is written with. One record of another shape makes the whole
// file unreadable, so nobody reads past it.
bool wellFormedRecord(const json& record) {
    if (!record.is_object()) return false;
    for (const char* key : {"username", "salt", "hash"}) {
        auto it = record.find(key);
        if (it != record.end() && !it->is_string()) return false;
    }
    auto admin = record.find("is_admin");
    if (admin != record.end() && !admin->is_boolean()) return false;
    auto created = record.find("created_at");
    return created == record.end() || created->is_number();
}

// Only an absent file is "no accounts"; anything else that is not an array
// of well-formed records fails closed, with the reason in `why`.
ReadStatus readAccountsFile(json& list, std::string* why = nullptr) {
    // Cleared first, so callers that ignore the status, such as accountExists, see no accounts
    // when the file is absent or unreadable rather than stale contents.
    list = json::array();
    const std::string path = MasterKeyManager::accountsFilePath();
    auto corrupt = [&](const char* reason) {
        if (why) *why = reason;
        return ReadStatus::Corrupt;
    };
    bool unsure = false;
    // A path that cannot be examined counts as corrupt, so an error while looking at it never
    // reads as "no accounts".
    if (!pathExists(path, unsure)) return unsure ? corrupt("cannot be examined") : ReadStatus::Missing;
    std::string text;
    if (!readFile(path, text)) return corrupt("cannot be read");
    json parsed = parseJsonOrDiscarded(text);
    if (parsed.is_discarded()) return corrupt("is not valid JSON");
    if (!parsed.is_array()) return corrupt("does not hold a list of accounts");
    for (const auto& record : parsed)
        if (!wellFormedRecord(record)) return corrupt("holds a record that is not a well-formed account");
    list = std::move(parsed);
    return ReadStatus::Ok;
}

// True when any record has a non-empty hash; a record with an empty or absent hash is an account
// without a password.
bool anyPassword(const json& list) {
    for (const auto& record : list)
        if (!record.value("hash", std::string()).empty()) return true;
    return false;
}

// "Is any password set", kept in memory for the sign-in gate, which asks on
// every request. This process's own writes set it at once; an edit by another
// process is seen by the file's identity, looked at no more than once per
// kRecheck. The fast path reads two atomics and compares a hash of the
// variables the data folder follows; anything else refreshes under the mutex.
class PasswordPresence {
public:
    // Function-local static, built on first use and shared by every thread.
    static PasswordPresence& instance() {
        static PasswordPresence presence;
        return presence;
    }

    bool hasPassword() {
        refresh();
        return value_.load(std::memory_order_acquire);
    }

    // Whether any account exists (or the file is unreadable, which counts as
    // configured), kept the same way.
    bool hasAccounts() {
        refresh();
        return accounts_.load(std::memory_order_acquire);
    }

    // After this process wrote `list` to the file.
    void written(const json& list) {
        const std::string path = MasterKeyManager::accountsFilePath();
        std::lock_guard<std::mutex> lock(mutex_);
        // Stores the file's stamp as it is after this write, with answers computed from the list
        // just written, without reading the file back.
        store(path, FileStamp::of(path), anyPassword(list), !list.empty());
        // Puts the next look at the file one recheck interval away.
        nextCheckNs_.store(nowNs() + recheckNs(), std::memory_order_release);
    }

private:
    // The fast path returns without locking when the folder key matches and the deadline has not
    // passed. Otherwise, under the mutex, it compares the path and the file's stamp with the ones
    // last stored and rereads the file only when one differs or the stored stamp reports recent();
    // either way it then stores the folder key and a new deadline.
    void refresh() {
        // The data folder follows HOME (or TMPDIR); their values are only
        // hashed here, so the usual request costs no allocation.
        const std::size_t folderKey = std::hash<std::string_view>{}(environmentView("HOME")) * 31 +
                                      std::hash<std::string_view>{}(environmentView("TMPDIR"));
        const std::int64_t now = nowNs();
        // Example: with an interval of one second, every query in the second after a refresh costs
        // two atomic loads and the hashing of two environment values.
        if (folderKey_.load(std::memory_order_acquire) == folderKey &&
            now < nextCheckNs_.load(std::memory_order_acquire))
            return;
        const std::string path = MasterKeyManager::accountsFilePath();
        std::lock_guard<std::mutex> lock(mutex_);
        const FileStamp id = FileStamp::of(path);
        // A changed path means HOME or TMPDIR moved the data folder; a changed stamp means the
        // file is not the one last seen.
        if (path != path_ || id != seen_ || seen_.recent()) {
            // Taken before reading: a change during the read is seen next time.
            json list;
            const bool corrupt = readAccountsFile(list) == ReadStatus::Corrupt;
            // An unreadable file stores true for both answers, so the gate keeps asking for a
            // password and the server never looks unconfigured.
            store(path, id, corrupt || anyPassword(list), corrupt || !list.empty());
        }
        // Stored after the answers, so a thread that sees the new key with an acquire load also
        // sees the updated value_ and accounts_.
        folderKey_.store(folderKey, std::memory_order_release);
        nextCheckNs_.store(now + recheckNs(), std::memory_order_release);
    }

    // Base interval, passed through scaledInterval each time a deadline is set.
    static constexpr std::chrono::milliseconds kRecheck{1000};

    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static std::int64_t recheckNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(scaledInterval(kRecheck)).count();
    }

    // The caller holds mutex_.
    void store(const std::string& path, const FileStamp& id, bool hasPassword, bool hasAccounts) {
        path_ = path;
        seen_ = id;
        value_.store(hasPassword, std::memory_order_release);
        accounts_.store(hasAccounts, std::memory_order_release);
    }

    std::mutex mutex_;  // guards path_ and seen_, and serialises refreshes
    std::string path_;
    FileStamp seen_;
    std::atomic<bool> value_{true};
    std::atomic<bool> accounts_{true};
    std::atomic<std::size_t> folderKey_{0};
    // Starts at zero, a deadline already passed at the first query, so the first query refreshes.
    std::atomic<std::int64_t> nextCheckNs_{0};
};

// The accounts file lives directly in the data folder, so creating that folder is all this needs.
bool ensureAccountsDir() {
    return ensureDataDir();
}

bool writeAccountsFile(const json& list) {
    if (!ensureAccountsDir()) {
        spdlog::error("MasterKeyManager: cannot create {}", MasterKeyManager::dataDir());
        return false;
    }
    std::string why;
    // The whole array, indented by two, replaces the file with owner-only mode 0600, so no reader
    // sees a half-written list.
    if (!writeFileAtomic(MasterKeyManager::accountsFilePath(), dumpJson(list, 2), 0600, &why)) {
        spdlog::error("MasterKeyManager: cannot write accounts file: {}", why);
        return false;
    }
    // Only after a successful write, so the cache follows only states that reached the file.
    PasswordPresence::instance().written(list);
    return true;
}

void logUnreadable(const std::string& why) {
    spdlog::error("MasterKeyManager: {} {}; it was left unchanged", MasterKeyManager::accountsFilePath(),
                  why);
}

// Empty for a record without a username; listing and sign-in skip such records.
std::string recordName(const json& record) {
    return record.value("username", std::string());
}

std::string hexEncode(const std::string& bytes) {
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Two digits per byte from the start; a trailing odd digit is ignored and any
// other character counts as 0.
std::string hexDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>((hexDigit(text[i]) << 4) | hexDigit(text[i + 1]));
    return out;
}

// {"salt", "hash"} as lower-case hex, or null when no salt could be drawn or
// the derivation failed.
json hashPassword(const std::string& password) {
    std::string salt, key;
    // A fresh random salt per call, so hashing the same password twice gives different records.
    if (!crypto::randomBytes(kSaltLength, salt)) {
        spdlog::error("MasterKeyManager: random generator failed");
        return nullptr;
    }
    if (!crypto::pbkdf2Sha256(password, salt, kIterations, kHashLength, key)) return nullptr;
    json out = {{"salt", hexEncode(salt)}, {"hash", hexEncode(key)}};
    // The raw key is wiped once its hex copy is in the result.
    crypto::cleanse(key);
    return out;
}

bool passwordMatches(const json& record, const std::string& password) {
    const std::string saltHex = record.value("salt", std::string());
    const std::string stored = record.value("hash", std::string());
    // An account without a password never matches, not even the empty password.
    if (saltHex.empty() || stored.empty()) return false;
    const std::string salt = hexDecode(saltHex);
    // A salt of another length fails before the slow derivation; for example 63 hex digits decode
    // to 31 bytes.
    if (salt.size() != kSaltLength) return false;
    std::string key;
    if (!crypto::pbkdf2Sha256(password, salt, kIterations, kHashLength, key)) return false;
    const std::string computed = hexEncode(key);
    crypto::cleanse(key);
    // Compared as hex text in constant time, so the stored hash must be in the same lower-case
    // form hashPassword writes.
    return crypto::constantTimeEquals(computed, stored);
}

// First record with the name in file order; the pointer points into `list` and is valid only until
// the list changes.
json* findRecord(json& list, const std::string& username) {
    for (auto& record : list)
        if (recordName(record) == username) return &record;
    return nullptr;
}

// Reads the list for a change. False (logged) when the file is unreadable.
bool readForChange(json& list) {
    std::string why;
    if (readAccountsFile(list, &why) == ReadStatus::Corrupt) {
        logUnreadable(why);
        return false;
    }
    return true;
}

}  // namespace

std::string MasterKeyManager::dataDir() {
    return dataDirectory();
}
std::string MasterKeyManager::accountsFilePath() {
    return joinPath(dataDir(), "accounts.json");
}
std::string MasterKeyManager::legacyMasterKeyPath() {
    return joinPath(dataDir(), "master.json");
}
std::string MasterKeyManager::sessionsFilePath() {
    return joinPath(dataDir(), "sessions.json");
}

bool MasterKeyManager::isConfigured() {
    json list;
    ReadStatus status = readAccountsFile(list);
    return status == ReadStatus::Corrupt || !list.empty();
}

bool MasterKeyManager::hasAnyPasswordSet() {
    json list;
    if (readAccountsFile(list) == ReadStatus::Corrupt) return true;
    return anyPassword(list);
}

bool MasterKeyManager::hasAnyPasswordSetCached() {
    return PasswordPresence::instance().hasPassword();
}

bool MasterKeyManager::isConfiguredCached() {
    return PasswordPresence::instance().hasAccounts();
}

// The status is ignored: an unreadable file leaves `list` empty, so every name reads as absent
// here and in the queries below.
bool MasterKeyManager::accountExists(const std::string& username) {
    json list;
    readAccountsFile(list);
    return findRecord(list, username) != nullptr;
}

bool MasterKeyManager::accountHasPassword(const std::string& username) {
    json list;
    readAccountsFile(list);
    const json* record = findRecord(list, username);
    return record && !record->value("hash", std::string()).empty();
}

// Refused up front, so a record with no username, which recordName reports as empty, can never
// grant admin.
bool MasterKeyManager::isUserAdmin(const std::string& username) {
    if (username.empty()) return false;
    json list;
    readAccountsFile(list);
    const json* record = findRecord(list, username);
    return record && record->value("is_admin", false);
}

std::vector<AccountInfo> MasterKeyManager::listAccounts() {
    std::vector<AccountInfo> out;
    json list;
    readAccountsFile(list);
    for (const auto& record : list) {
        AccountInfo info;
        info.username = recordName(record);
        // Records without a name are left out of the listing.
        if (info.username.empty()) continue;
        info.isAdmin = record.value("is_admin", false);
        info.hasPassword = !record.value("hash", std::string()).empty();
        info.createdAt = record.value("created_at", std::int64_t{0});
        out.push_back(std::move(info));
    }
    return out;
}

// With a name, only the first record of that name is tried and a wrong password ends the search;
// with an empty name every named record is tried in order. Example: records alice then bob, both
// with password P: ("", P) gives alice, ("bob", P) gives bob, ("bob", Q) gives nothing.
std::optional<AuthResult> MasterKeyManager::authenticateUser(const std::string& username,
                                                             const std::string& password) {
    json list;
    std::string why;
    if (readAccountsFile(list, &why) == ReadStatus::Corrupt) {
        spdlog::error("MasterKeyManager: {} {}; sign-in refused", accountsFilePath(), why);
        return std::nullopt;
    }
    for (const auto& record : list) {
        const std::string name = recordName(record);
        if (name.empty()) continue;
        if (!username.empty() && name != username) continue;
        if (passwordMatches(record, password)) return AuthResult{name, record.value("is_admin", false)};
        if (!username.empty()) return std::nullopt;
    }
    return std::nullopt;
}

bool MasterKeyManager::verify(const std::string& password) {
    return authenticateUser("", password).has_value();
}

bool MasterKeyManager::verifyCredentials(const std::string& username, const std::string& password) {
    return authenticateUser(username, password).has_value();
}

bool MasterKeyManager::createAccount(const std::string& username, const std::string& password, bool isAdmin) {
    if (username.empty()) {
        spdlog::error("MasterKeyManager: username required");
        return false;
    }
    if (!password.empty() && password.size() < kMinPassword) {
        spdlog::error("MasterKeyManager: password min 8 chars");
        return false;
    }
    // Salt and hash start empty, which is how an account without a password is stored.
    json record = {{"username", username},
                   {"is_admin", isAdmin},
                   {"created_at", unixSeconds()},
                   {"salt", ""},
                   {"hash", ""}};
    if (!password.empty()) {
        // Hash before taking the lock: the derivation is the slow part.
        json hashed = hashPassword(password);
        if (hashed.is_null()) return false;
        record["salt"] = hashed["salt"];
        record["hash"] = hashed["hash"];
    }
    if (!ensureAccountsDir()) {
        spdlog::error("MasterKeyManager: cannot create {}", dataDir());
        return false;
    }
    // The name is checked again on a list read after locking, so two callers creating the same
    // name cannot both succeed.
    FileLock lock(accountsFilePath());
    json list;
    if (!readForChange(list)) return false;
    if (findRecord(list, username)) {
        spdlog::error("MasterKeyManager: account '{}' already exists", username);
        return false;
    }
    list.push_back(std::move(record));
    if (!writeAccountsFile(list)) return false;
    spdlog::info("MasterKeyManager: account '{}' created (admin={}, has_password={})", username, isAdmin,
                 !password.empty());
    return true;
}

// Reads once without the lock to return early on an absent or damaged file, then reads again under
// the lock before editing.
bool MasterKeyManager::deleteAccount(const std::string& username) {
    json list;
    std::string why;
    ReadStatus status = readAccountsFile(list, &why);
    // An absent file holds no accounts, so there is nothing to delete and the call succeeds.
    if (status == ReadStatus::Missing) return true;
    if (status == ReadStatus::Corrupt) {
        logUnreadable(why);
        return false;
    }
    FileLock lock(accountsFilePath());
    if (!readForChange(list)) return false;
    json kept = json::array();
    // Every record with the name is removed, not only the first.
    for (auto& record : list)
        if (recordName(record) != username) kept.push_back(std::move(record));
    // Nothing matched: the file is left untouched and true is returned.
    if (kept.size() == list.size()) return true;
    if (!writeAccountsFile(kept)) return false;
    spdlog::info("MasterKeyManager: account '{}' deleted", username);
    return true;
}

bool MasterKeyManager::updateAccountPassword(const std::string& username, const std::string& password) {
    if (password.size() < kMinPassword) {
        spdlog::error("MasterKeyManager: password min 8 chars");
        return false;
    }
    // Checked before the slow hash so an unknown name fails fast; checked again under the lock
    // because the account may vanish in between.
    if (!accountExists(username)) return false;
    json hashed = hashPassword(password);
    if (hashed.is_null()) return false;
    FileLock lock(accountsFilePath());
    json list;
    if (!readForChange(list)) return false;
    json* record = findRecord(list, username);
    if (!record) return false;
    (*record)["salt"] = hashed["salt"];
    (*record)["hash"] = hashed["hash"];
    if (!writeAccountsFile(list)) return false;
    spdlog::info("MasterKeyManager: password updated for '{}'", username);
    return true;
}

bool MasterKeyManager::updateAccountRole(const std::string& username, bool isAdmin) {
    // Early check without the lock; the lookup under the lock below decides.
    if (!accountExists(username)) return false;
    FileLock lock(accountsFilePath());
    json list;
    if (!readForChange(list)) return false;
    json* record = findRecord(list, username);
    if (!record) return false;
    (*record)["is_admin"] = isAdmin;
    if (!writeAccountsFile(list)) return false;
    spdlog::info("MasterKeyManager: role updated for '{}' (admin={})", username, isAdmin);
    return true;
}

bool MasterKeyManager::renameAccount(const std::string& oldName, const std::string& newName) {
    if (oldName.empty() || newName.empty()) return false;
    // Renaming to the same name succeeds at once, even when no such account exists.
    if (oldName == newName) return true;
    if (!accountExists(oldName)) return false;
    FileLock lock(accountsFilePath());
    json list;
    if (!readForChange(list)) return false;
    json* target = nullptr;
    // Every record is checked for the new name before anything changes, so a rename onto an
    // existing name fails with the file as it was; only the first record with the old name is
    // renamed.
    for (auto& record : list) {
        const std::string name = recordName(record);
        if (name == newName) {
            spdlog::error("MasterKeyManager: rename target '{}' already exists", newName);
            return false;
        }
        if (name == oldName && !target) target = &record;
    }
    if (!target) return false;
    (*target)["username"] = newName;
    if (!writeAccountsFile(list)) return false;
    spdlog::info("MasterKeyManager: renamed '{}' -> '{}'", oldName, newName);
    return true;
}

bool MasterKeyManager::setCredentials(const std::string& username, const std::string& password) {
    if (password.size() < kMinPassword) {
        spdlog::error("MasterKeyManager: password must be at least 8 characters");
        return false;
    }
    if (username.empty()) {
        spdlog::error("MasterKeyManager: username required");
        return false;
    }
    // Another caller may create or delete the account after this check; each callee checks again
    // under the lock and then fails rather than overwriting.
    if (accountExists(username)) return updateAccountPassword(username, password);
    // Accounts created here are always administrators.
    return createAccount(username, password, true);
}

bool MasterKeyManager::setMasterKey(const std::string& password) {
    return setCredentials("admin", password);
}

std::string MasterKeyManager::generateMasterKey() {
    // 32 random bytes give a 64-digit hex password, well above the 8-byte minimum.
    std::string password = crypto::randomHex(32);
    if (password.empty()) {
        spdlog::error("MasterKeyManager: random generator failed");
        return {};
    }
    // Empty when storing failed, so a caller never shows a password that was not saved.
    if (!setMasterKey(password)) return {};
    return password;
}

// Reads the legacy single-account file, inserts its record at the front of the list and renames
// the old file with a ".migrated" suffix so the next start finds nothing to migrate. The
// fs::rename calls throw on failure and, like the runtime_errors raised for an unreadable source,
// end in the log line below.
void MasterKeyManager::migrateFromLegacy() {
    const std::string legacy = legacyMasterKeyPath();
    bool unsure = false;
    // A path that cannot be examined still goes on, so the read below fails and the reason is
    // logged.
    if (!pathExists(legacy, unsure) && !unsure) return;
    try {
        std::string text;
        if (!readFile(legacy, text)) throw std::runtime_error("cannot read " + legacy);
        json old = parseJsonOrDiscarded(text);
        if (old.is_discarded()) throw std::runtime_error(legacy + " is not valid JSON");
        if (!old.is_object()) throw std::runtime_error(legacy + " does not hold an object");
        // A legacy file without a username migrates as "admin".
        const std::string username = old.value("username", std::string("admin"));
        const std::string salt = old.value("salt", std::string());
        const std::string hash = old.value("hash", std::string());
        const std::int64_t createdAt = old.value("created_at", std::int64_t{0});
        if (salt.empty() || hash.empty()) {
            spdlog::warn("Legacy master.json has no credentials, skipping migration");
            return;
        }
        const std::string migrated = legacy + ".migrated";
        if (!ensureAccountsDir()) throw std::runtime_error("cannot create " + dataDir());
        FileLock lock(accountsFilePath());
        json list;
        std::string why;
        if (readAccountsFile(list, &why) == ReadStatus::Corrupt)
            throw std::runtime_error(accountsFilePath() + " " + why);
        // An existing account of that name wins; the legacy file is only renamed.
        if (findRecord(list, username)) {
            spdlog::info("Account '{}' already exists in accounts.json, skipping migration", username);
            fs::rename(legacy, migrated);
            return;
        }
        json record = {{"username", username},
                       {"salt", salt},
                       {"hash", hash},
                       {"is_admin", true},
                       {"created_at", createdAt >= 1 ? createdAt : unixSeconds()}};
        // Put first, so an empty-name authenticateUser tries the migrated account before any
        // other.
        list.insert(list.begin(), std::move(record));
        // After a failed write the legacy file stays in place, so the next call tries again.
        if (!writeAccountsFile(list)) return;
        fs::rename(legacy, migrated);
        spdlog::info(
            "Migrated legacy master account '{}' into accounts.json (old file renamed to "
            "master.json.migrated)",
            username);
    } catch (const std::exception& e) {
        spdlog::error("Failed to migrate legacy master.json: {}", e.what());
    }
}

}  // namespace kelvox
