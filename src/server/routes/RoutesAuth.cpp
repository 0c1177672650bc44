// Sign-in, sign-out and account management under /api/auth/.
//
// The routes keep no state of their own apart from the per-address count of
// failed sign-ins: accounts live in the account file and sessions in the key
// manager, both of which guard themselves. Who may do what is decided here,
// through isAdminRequest and getRequestUser. No password or token ever
// reaches a log line or an error text.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/ExactRoutes.h"
#include "server/RequestBody.h"
#include "server/RequestPipeline.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/SetupLink.h"

namespace kelvox {

namespace {

// Category of every entry these routes put in LogBuffer.
constexpr const char* kAuthCategory = "auth";
// Lengths are compared with size(), so these are bytes; a UTF-8 password of 8 bytes can have fewer
// than 8 characters.
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMinUsernameBytes = 2;

// Failed sign-ins per client address: after kMaxFailures failures within
// kWindow the address is refused for kLockout. Any thread may call.
class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // For example, failures at 0, 10, 20, 30 and 40 s lock the address until 100 s.
    static constexpr std::size_t kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kLockout{60};

    // Only an active lock blocks; stored failures below the limit do not, and expired entries are
    // not removed here.
    bool blocked(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(address);
        return it != entries_.end() && Clock::now() < it->second.blockedUntil;
    }

    void recordFailure(const std::string& address) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Old entries are cleaned only once the map has reached kPruneAt addresses, so cleaning
        // cost is paid rarely.
        if (entries_.size() >= kPruneAt) prune(now);
        Entry& entry = entries_[address];
        // Failures at 0, 10, 20 and 30 s followed by one at 70 s drop the first two, leaving
        // three, so no lock follows.
        dropOld(entry, now);
        entry.failures.push_back(now);
        if (entry.failures.size() >= kMaxFailures) {
            entry.blockedUntil = now + kLockout;
            // The count restarts, so after a lockout it takes kMaxFailures new failures to lock
            // the address again.
            entry.failures.clear();
        }
    }

    // Erasing forgets both the failures and any lock; login only gets here after blocked() was
    // false.
    void recordSuccess(const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(address);
    }

private:
    struct Entry {
        std::deque<Clock::time_point> failures;  // within kWindow, oldest first
        // The default time point lies in the past, so a new entry is not locked.
        Clock::time_point blockedUntil{};
    };
    static constexpr std::size_t kPruneAt = 1024;

    static void dropOld(Entry& entry, Clock::time_point now) {
        while (!entry.failures.empty() && now - entry.failures.front() >= kWindow) entry.failures.pop_front();
    }
    // Forgets the addresses with nothing left to remember; the caller holds mutex_.
    void prune(Clock::time_point now) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            dropOld(it->second, now);
            // An entry is erased only when it has no recent failure and its lock has run out.
            if (it->second.failures.empty() && now >= it->second.blockedUntil)
                it = entries_.erase(it);
            else
                ++it;
        }
    }

    std::mutex mutex_;
    // Keyed by the remote address as the request reports it.
    std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

// Member `key` as a boolean (absent or null: false); another type answers
// 400 "<key> must be true or false", as these routes always have.
bool readFlag(const JsonBody& body, const char* key) {
    // A present member that is not boolean throws HttpError(400) out of the handler, before
    // anything is changed.
    if (body.has(key) && !body.raw().at(key).is_boolean())
        throw HttpError(400, std::string(key) + " must be true or false");
    return body.boolean(key, false);
}

void sendAdminRequired(httplib::Response& res) {
    sendError(res, 403, "admin access required");
}

// Administrators with a password other than `username`, and whether
// `username` itself is one.
struct PasswordAdmins {
    bool target = false;
    int others = 0;
};

// Example: admins x and y with passwords and z without one give target true and others 1 for "x",
// and target false and others 2 for "z".
PasswordAdmins passwordAdmins(const std::string& username) {
    PasswordAdmins result;
    for (const AccountInfo& account : MasterKeyManager::listAccounts()) {
        if (!account.isAdmin || !account.hasPassword) continue;
        if (account.username == username)
            result.target = true;
        else
            ++result.others;
    }
    return result;
}

// A session change that failed to persist still took effect in memory;
// it is logged rather than failing the request that caused it.
void warnIfUnsaved(bool saved, const char* what) {
    // The request still succeeds; only a warning is logged, naming what was not saved.
    if (!saved) spdlog::warn("RoutesAuth: {} took effect but could not be saved", what);
}

class AuthRoutes {
public:
    // The context is copied and kept for the lifetime of the routes object.
    explicit AuthRoutes(ServerContext context) : ctx_(context) {}

    // GET /api/auth/me
    void me(const httplib::Request& req, httplib::Response& res) {
        const std::string user = getRequestUser(req, ctx_.keyManager);
        // When getRequestUser yields no user, the reply describes an "admin" account without a
        // password rather than an anonymous caller.
        if (user.empty()) {
            sendJson(res, json{{"authenticated", true},
                               {"mode", "local"},
                               {"username", "admin"},
                               {"is_admin", true},
                               {"has_password", false}});
            return;
        }
        sendJson(res, json{{"authenticated", true},
                           {"mode", "local"},
                           {"username", user},
                           {"is_admin", MasterKeyManager::isUserAdmin(user)},
                           {"has_password", MasterKeyManager::accountHasPassword(user)}});
    }

    // GET /api/auth/status
    void status(const httplib::Request& req, httplib::Response& res) {
        const bool configured = MasterKeyManager::isConfigured();
        // Login is required only when the manager is configured and at least one password exists;
        // otherwise the caller counts as authenticated without a token.
        const bool requiresLogin = configured && MasterKeyManager::hasAnyPasswordSet();
        bool authenticated = true;
        if (requiresLogin) {
            const std::string token = bearerToken(req);
            authenticated = !token.empty() && ctx_.keyManager->validateSession(token);
        }
        // `local`: this caller may use a server no password protects;
        // `setup_link`: it sent the live token of the one-time setup link.
        sendJson(res, json{{"master_key_configured", configured},
                           {"requires_login", requiresLogin},
                           {"authenticated", authenticated},
                           {"local", isLocalCaller(req, ctx_.config->snapshot().host)},
                           {"setup_link", SetupLink::instance().matches(req.get_header_value(kSetupHeader))}});
    }

    // POST /api/auth/login
    void login(const httplib::Request& req, httplib::Response& res) {
        // On an open server every login succeeds with an empty token and the limiter is not
        // consulted.
        if (!MasterKeyManager::isConfigured() || !MasterKeyManager::hasAnyPasswordSet()) {
            LogBuffer::instance().info(kAuthCategory, "User logged in: admin");
            sendJson(res, json{{"token", ""},
                               {"username", "admin"},
                               {"is_admin", true},
                               {"message", "No credentials configured — access is open"}});
            return;
        }
        // Clients that share one address also share one failure count and one lockout.
        const std::string& address = req.remote_addr;
        if (limiter_.blocked(address)) {
            sendError(res, 429, "too many failed login attempts, try again later");
            return;
        }
        const JsonBody body = JsonBody::parse(req);
        const std::string username = body.stringOr("username", "");
        std::string password = body.stringOr("password", "");
        // "master_key" is used only when "password" is missing or empty.
        if (password.empty() && body.raw().contains("master_key")) password = body.stringOr("master_key", "");
        // An empty password is refused without counting as a failure.
        if (password.empty()) {
            sendError(res, 400, "password required");
            return;
        }
        auto match = MasterKeyManager::authenticateUser(username, password);
        if (!match) {
            // Only a failed credential check counts toward the lockout.
            limiter_.recordFailure(address);
            LogBuffer::instance().warn(kAuthCategory, "Failed login attempt", json{{"username", username}});
            sendError(res, 401, "invalid credentials");
            return;
        }
        // The count is cleared before the session is made, so a session failure still leaves the
        // address unlocked.
        limiter_.recordSuccess(address);
        const std::string token = ctx_.keyManager->createSession(match->username);
        if (token.empty()) {
            sendError(res, 500, "could not start a session");
            return;
        }
        LogBuffer::instance().info(kAuthCategory, "User logged in: " + match->username);
        sendJson(res, json{{"token", token},
                           {"username", match->username},
                           {"is_admin", match->isAdmin},
                           {"message", "authenticated"}});
    }

    // POST /api/auth/logout
    void logout(const httplib::Request& req, httplib::Response& res) {
        const std::string token = bearerToken(req);
        if (!token.empty()) {
            // The user is looked up before invalidating, since afterwards the token no longer maps
            // to anyone.
            const std::string user = ctx_.keyManager->getSessionUser(token);
            const bool saved = ctx_.keyManager->invalidateSession(token);
            if (!user.empty()) {
                warnIfUnsaved(saved, "a sign-out");
                LogBuffer::instance().info(kAuthCategory, "User logged out: " + user);
            }
        }
        // The answer is the same with no token or an unknown one, so logout never fails.
        sendJson(res, json{{"logged_out", true}});
    }

    // POST /api/auth/generate-key
    void generateKey(const httplib::Request& req, httplib::Response& res) {
        // The admin check runs before any key is made; an exception or an empty key both answer
        // 500.
        if (!isAdminRequest(req, ctx_.keyManager)) return sendAdminRequired(res);
        std::string key;
        try {
            key = MasterKeyManager::generateMasterKey();
        } catch (const std::exception& e) {
            sendError(res, 500, std::string("Key generation failed: ") + e.what());
            return;
        }
        if (key.empty()) {
            sendError(res, 500, "Key generation failed: the key could not be stored");
            return;
        }
        sendJson(res, json{{"key", key}, {"message", "Master key generated and stored"}});
    }

    // GET /api/auth/accounts
    void listAccounts(const httplib::Request& req, httplib::Response& res) {
        if (!isAdminRequest(req, ctx_.keyManager)) return sendAdminRequired(res);
        // Only these four fields are sent for each account.
        json accounts = json::array();
        for (const AccountInfo& account : MasterKeyManager::listAccounts()) {
            accounts.push_back(json{{"username", account.username},
                                    {"is_admin", account.isAdmin},
                                    {"has_password", account.hasPassword},
                                    {"created_at", account.createdAt}});
        }
        sendJson(res, json{{"accounts", std::move(accounts)}});
    }

    // POST /api/auth/accounts
    void createAccount(const httplib::Request& req, httplib::Response& res) {
        // While the manager reports no configuration, anyone reaching this route may create the
        // account, and it is made an admin.
        const bool first = !MasterKeyManager::isConfigured();
        if (!first && !isAdminRequest(req, ctx_.keyManager)) return sendAdminRequired(res);
        const JsonBody body = JsonBody::parse(req);
        const std::string username = body.stringOr("username", "");
        const std::string password = body.stringOr("password", "");
        // readFlag still runs for the first account, so a non-boolean is_admin answers 400 even
        // though it is overridden.
        bool isAdmin = readFlag(body, "is_admin");
        if (first) isAdmin = true;
        // From another machine the first account needs the setup link and a
        // password: an open server must not be claimable over the network.
        const bool remoteFirst = first && !isLocalCaller(req, ctx_.config->snapshot().host);
        // The setup-link check comes before body validation, so a remote caller without the link
        // gets 403 whatever the body holds.
        if (remoteFirst && !SetupLink::instance().matches(req.get_header_value(kSetupHeader)))
            return sendError(res, 403, std::string(kOpenGateRefusal));
        if (username.empty()) return sendError(res, 400, "username required");
        if (remoteFirst && password.empty())
            return sendError(res, 400, "a password is required to set up this server from another machine");
        // Only a local first account may have an empty password; every later account needs one.
        if (!first && password.empty()) return sendError(res, 400, "password required");
        // For example, "abcdefg" (7 bytes) answers 400, while an empty password skips this check.
        if (!password.empty() && password.size() < kMinPasswordBytes)
            return sendError(res, 400, "password must be at least 8 characters");
        // One 409 covers both a name already taken and any other creation failure.
        if (!MasterKeyManager::createAccount(username, password, isAdmin))
            return sendError(res, 409, "account already exists or creation failed");
        LogBuffer::instance().info(kAuthCategory, "Account created: " + username);
        // The setup link is consumed only after a first account was really created, so a failed
        // attempt leaves it usable.
        if (first) SetupLink::instance().consume();
        if (!first) {
            sendJson(res, json{{"created", true}});
            return;
        }
        const std::string token = ctx_.keyManager->createSession(username);
        // The account stays even when no session can be started.
        if (token.empty()) return sendError(res, 500, "account created, but no session could be started");
        sendJson(res, json{{"created", true},
                           {"token", token},
                           {"username", username},
                           {"is_admin", true},
                           {"message", "First admin account created, auto-logged in"}});
    }

    // POST /api/auth/accounts/update. Every check runs before the first
    // change, so a refused request changes nothing.
    void updateAccount(const httplib::Request& req, httplib::Response& res) {
        const JsonBody body = JsonBody::parse(req);
        const std::string username = body.stringOr("username", "");
        if (username.empty()) return sendError(res, 400, "username required");

        const std::string caller = getRequestUser(req, ctx_.keyManager);
        const bool admin = isAdminRequest(req, ctx_.keyManager);
        // A signed-in caller may update their own account; any other target needs an admin.
        if (!(!caller.empty() && caller == username) && !admin)
            return sendError(res, 403, "admin access required, or change your own password");

        // Members of another type than expected are passed over.
        const std::optional<std::string> password = optionalText(body.raw(), "password");
        std::optional<bool> role;
        // A non-admin's is_admin is ignored, so users can change their own password and name but
        // never their role.
        if (admin && body.raw().contains("is_admin") && body.raw()["is_admin"].is_boolean())
            role = body.raw()["is_admin"].get<bool>();
        const std::optional<std::string> newName = optionalText(body.raw(), "new_username");

        // An empty string password is present, so it fails here with 400 rather than being
        // skipped.
        if (password && password->size() < kMinPasswordBytes)
            return sendError(res, 400, "password must be at least 8 characters");
        if (newName && newName->size() < kMinUsernameBytes)
            return sendError(res, 400, "new username must be at least 2 characters");
        if (!password && !role && !newName) return sendError(res, 400, "nothing to update");
        if (!MasterKeyManager::accountExists(username)) return sendError(res, 404, "account not found");
        // Refused when the target would still have a password, existing or set now, and no other
        // admin has one. An admin without a password who sets none may be demoted freely.
        if (role && !*role && MasterKeyManager::isUserAdmin(username)) {
            const PasswordAdmins admins = passwordAdmins(username);
            const bool hasPassword = admins.target || password.has_value();
            if (hasPassword && admins.others == 0)
                return sendError(res, 409, "cannot demote the last administrator with a password");
        }
        // Renaming to the current name also answers 409, since that name already exists.
        if (newName && MasterKeyManager::accountExists(*newName))
            return sendError(res, 409, "rename failed - target username may already exist");

        // Password, then role, then rename, so the earlier steps still use the old name. A failure
        // in a later step leaves the earlier steps applied.
        if (password) {
            if (!MasterKeyManager::updateAccountPassword(username, *password))
                return sendError(res, 500, "failed to update password");
            LogBuffer::instance().info(kAuthCategory, "Password changed for: " + username);
            // Everyone signed in as this user must sign in again, except the
            // caller changing the own password.
            const bool saved = caller == username
                                   ? ctx_.keyManager->invalidateUserSessionsExcept(username, bearerToken(req))
                                   : ctx_.keyManager->invalidateUserSessions(username);
            warnIfUnsaved(saved, "ending the sessions after a password change");
        }
        if (role && !MasterKeyManager::updateAccountRole(username, *role))
            return sendError(res, 500, "failed to update role");
        if (newName) {
            if (!MasterKeyManager::renameAccount(username, *newName))
                return sendError(res, 409, "rename failed - target username may already exist");
            // Sessions are moved to the new name so that signed-in users keep their sessions.
            warnIfUnsaved(ctx_.keyManager->updateSessionUsername(username, *newName),
                          "moving the sessions of a renamed account");
        }
        sendJson(res, json{{"updated", true}});
    }

    // DELETE /api/auth/accounts/(.+)
    void deleteAccount(const httplib::Request& req, httplib::Response& res) {
        if (!isAdminRequest(req, ctx_.keyManager)) return sendAdminRequired(res);
        // The capture of "(.+)" in the route pattern, i.e. everything after "/api/auth/accounts/".
        const std::string name = req.matches[1];
        // An account that is not there is as good as removed.
        if (MasterKeyManager::accountExists(name)) {
            const PasswordAdmins admins = passwordAdmins(name);
            // Deleting the only admin with a password is refused; admins without a password do not
            // count.
            if (admins.target && admins.others == 0)
                return sendError(res, 409, "cannot delete the last administrator with a password");
            if (!MasterKeyManager::deleteAccount(name)) return sendError(res, 500, "failed to delete account");
            warnIfUnsaved(ctx_.keyManager->invalidateUserSessions(name),
                          "ending the sessions of a deleted account");
        }
        // The log entry and the "removed" answer are also given when the account did not exist.
        LogBuffer::instance().info(kAuthCategory, "Account deleted: " + name);
        sendJson(res, json{{"removed", true}});
    }

    // POST /api/auth/change-password. The caller stays signed in; every
    // other session of the user ends.
    void changePassword(const httplib::Request& req, httplib::Response& res) {
        const JsonBody body = JsonBody::parse(req);
        const std::string current = body.stringOr("current_password", "");
        const std::string next = body.stringOr("new_password", "");
        // The body is checked before the caller's identity, so a caller without a session sending
        // empty fields gets 400, not 401.
        if (current.empty() || next.empty())
            return sendError(res, 400, "current_password and new_password required");
        if (next.size() < kMinPasswordBytes)
            return sendError(res, 400, "new password must be at least 8 characters");
        const std::string user = getRequestUser(req, ctx_.keyManager);
        if (user.empty()) return sendError(res, 401, "not authenticated");
        // A wrong current password answers 401 but does not count toward the login lockout.
        if (!MasterKeyManager::authenticateUser(user, current))
            return sendError(res, 401, "current password is incorrect");
        if (!MasterKeyManager::updateAccountPassword(user, next))
            return sendError(res, 500, "failed to update password");
        LogBuffer::instance().info(kAuthCategory, "Password changed for: " + user);

        // The caller's own token is spared, so this request's session survives the change.
        warnIfUnsaved(ctx_.keyManager->invalidateUserSessionsExcept(user, bearerToken(req)),
                      "ending the other sessions after a password change");
        sendJson(res, json{{"changed", true}});
    }

private:
    static std::optional<std::string> optionalText(const json& body, const char* key) {
        // A missing member or one that is not a string gives nothing, so the caller treats it as
        // not sent.
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    ServerContext ctx_;
    // One limiter per AuthRoutes object; registerAuthRoutes makes one object, so all login
    // requests through it share the count.
    LoginLimiter limiter_;
};

}  // namespace

void registerAuthRoutes(httplib::Server& server, ServerContext context) {
    // Each handler captures the shared pointer, keeping the routes object and its limiter alive
    // while the server holds the handlers.
    auto routes = std::make_shared<AuthRoutes>(context);
    // Status is registered through registerExactGet with the context's exactRoutes instead of
    // going through bindRoutes with the others.
    registerExactGet(server, context.exactRoutes, "/api/auth/status",
                     [routes](const httplib::Request& req, httplib::Response& res) { routes->status(req, res); });
    // Each entry binds a member function of `routes` to its method and path; the DELETE path is a
    // pattern whose capture deleteAccount reads.
    bindRoutes(server, context,
               {
                   {Method::Get, "/api/auth/me", &AuthRoutes::me},
                   {Method::Post, "/api/auth/login", &AuthRoutes::login},
                   {Method::Post, "/api/auth/logout", &AuthRoutes::logout},
                   {Method::Post, "/api/auth/generate-key", &AuthRoutes::generateKey},
                   {Method::Get, "/api/auth/accounts", &AuthRoutes::listAccounts},
                   {Method::Post, "/api/auth/accounts", &AuthRoutes::createAccount},
                   {Method::Post, "/api/auth/accounts/update", &AuthRoutes::updateAccount},
                   {Method::Delete, "/api/auth/accounts/(.+)", &AuthRoutes::deleteAccount},
                   {Method::Post, "/api/auth/change-password", &AuthRoutes::changePassword},
               },
               routes);
}

}  // namespace kelvox
