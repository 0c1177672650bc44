#pragma once
// User accounts with salted password hashes, and the bearer sessions of a
// running server.
//
// Accounts (static members): the list lives only in accounts.json in the data
// folder (dataDirectory()). Every call but the two *Cached ones reads the
// file anew, so a change made by another process is seen at once; changes are
// serialised on a per-file lock and written atomically with mode 0600. A missing file means "no
// accounts"; a file that exists but cannot be read or parsed, or holds a
// record that is not an object or has a member of the wrong type, fails
// closed: the server counts as configured with a password, nobody signs in,
// and no change overwrites it. Passwords are PBKDF2-HMAC-SHA256 (100000
// iterations, 32-byte random salt); hashes are compared in constant time. Safe
// from any thread. Nothing throws: failures are reported by the result and a
// log line without secrets.
//
// Sessions (instance members): the server owns one instance. Each session maps
// a random 64-hex-digit bearer token to an account name. Only the SHA-256 of a
// token is kept, in memory and in ~/.kelvox/sessions.json, and every change is
// written through at once so sessions survive a restart. All session members
// are guarded by one internal mutex and may be called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvox {

struct AuthResult {
    std::string username;
    bool isAdmin = false;
};

struct AccountInfo {
    std::string username;
    bool isAdmin = false;
    bool hasPassword = false;
    std::int64_t createdAt = 0;
};

class MasterKeyManager {
public:
    // ---- accounts ----
    static std::string dataDir();
    static std::string accountsFilePath();
    static std::string legacyMasterKeyPath();
    static std::string sessionsFilePath();

    // At least one account (also true while the file is unreadable).
    static bool isConfigured();
    // At least one account has a password (also true while the file is unreadable).
    static bool hasAnyPasswordSet();
    // The same answer from memory, for the sign-in gate of every request: it
    // follows this process's own changes at once and another process's edit
    // of the file within about a second (the file's identity is looked at no
    // more often; the interval follows the loop time scale).
    static bool hasAnyPasswordSetCached();
    // isConfigured() from the same memory, for the health reply peers poll.
    static bool isConfiguredCached();
    static bool accountExists(const std::string& username);
    static bool accountHasPassword(const std::string& username);
    static bool isUserAdmin(const std::string& username);
    static std::vector<AccountInfo> listAccounts();
    // The matching account; with an empty name the first one, in file order,
    // whose password matches.
    static std::optional<AuthResult> authenticateUser(const std::string& username,
                                                      const std::string& password);
    static bool verify(const std::string& password);
    static bool verifyCredentials(const std::string& username, const std::string& password);

    // An empty password gives an account without one; 1 to 7 bytes are refused.
    static bool createAccount(const std::string& username, const std::string& password, bool isAdmin);
    // True also when no account had the name.
    static bool deleteAccount(const std::string& username);
    static bool updateAccountPassword(const std::string& username, const std::string& password);
    static bool updateAccountRole(const std::string& username, bool isAdmin);
    static bool renameAccount(const std::string& oldName, const std::string& newName);
    // Sets the password of an existing account, or creates an administrator.
    static bool setCredentials(const std::string& username, const std::string& password);
    // setCredentials("admin", password).
    static bool setMasterKey(const std::string& password);
    // A random password (64 hex digits) set for "admin"; empty on failure.
    static std::string generateMasterKey();
    // Folds a legacy master.json into the account list; reports by log only.
    static void migrateFromLegacy();

    // ---- bearer sessions ----
    // A new token for `username`; empty when no random token could be drawn
    // or the session file could not be written (nothing is kept then).
    std::string createSession(const std::string& username);
    bool validateSession(const std::string& token) const;
    // Empty for an unknown token.
    std::string getSessionUser(const std::string& token) const;
    bool isSessionAdmin(const std::string& token) const;
    // The ending operations take effect in memory at once; false when the
    // session file could not be rewritten (the change would not outlive a
    // restart).
    bool invalidateSession(const std::string& token);
    bool invalidateUserSessions(const std::string& username);
    // Ends every session of `username` except the one of `keepToken`.
    bool invalidateUserSessionsExcept(const std::string& username, const std::string& keepToken);
    bool invalidateAllSessions();
    bool updateSessionUsername(const std::string& oldName, const std::string& newName);
    // Adds the sessions saved in sessions.json; called once at server start.
    void loadSessionsFromDisk();

private:
    // Writes the whole table; the caller holds sessionsMutex.
    bool saveSessionsToDisk() const;
    // The entry whose token digest equals `digest`, compared in constant time.
    std::unordered_map<std::string, std::string>::const_iterator findSession(const std::string& digest) const;

    mutable std::mutex sessionsMutex;
    std::unordered_map<std::string, std::string>
        sessions;  // SHA-256 hex of token -> user; guarded by sessionsMutex
};

}  // namespace kelvox
