#pragma once
// The cluster key of this installation, kept in auth.json in the data folder
// (dataDirectory()). Static members only; nothing is kept in memory.
// Writes are atomic with mode 0600. Failures are reported by the result and a
// log line (never the key). Any thread may call.
#include <optional>
#include <string>

namespace kelvox {

struct AuthTokens {
    std::string clusterKey;
};

class AuthManager {
public:
    AuthManager() = delete;

    // The file's path; also creates its folder (a failure shows later).
    static std::string authFilePath();
    static bool save(const AuthTokens& tokens);
    // Nothing when there is no file or it cannot be read or parsed.
    static std::optional<AuthTokens> load();
    // Deletes the file; true also when there was none.
    static bool clear();
};

}  // namespace kelvox
