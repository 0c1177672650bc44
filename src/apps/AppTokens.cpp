/*
 * Issues app tokens and checks requests from apps against the main database on every call.
 * authenticateAppRequest tests, in order, the bearer header, the token among active apps, the slug
 * and the Referer path. It returns a JSON refusal from refuse at the first failure, or fills the
 * context from the token's row. ensureForAppId writes a token only into an empty column and
 * re-reads it, so concurrent callers return the one stored.
 */
#include "apps/AppTokens.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "core/Database.h"
#include "core/Json.h"
#include "security/Crypto.h"

namespace kelvox {

namespace {

AppAuthContext refuse(int status, const char* text) {
    AppAuthContext ctx;
    ctx.status = status;
    ctx.errorBody = dumpJson(json{{"error", text}});
    return ctx;
}

// The path of a Referer: from the first '/' after "://" (or "/" when none),
// or the whole text when it has no "://"; cut at the first '?' or '#'.
std::string refererPath(const std::string& referer) {
    if (referer.empty()) return {};
    std::string path;
    const auto marker = referer.find("://");
    if (marker == std::string::npos) {
        path = referer;
    } else {
        const auto slash = referer.find('/', marker + 3);
        path = slash == std::string::npos ? "/" : referer.substr(slash);
    }
    const auto end = path.find_first_of("?#");
    return end == std::string::npos ? path : path.substr(0, end);
}

int intColumn(const json& row, const char* key, int fallback) {
    // Reads an integer column with the caller's fallback (1 for the flags, 0 for the cap) and
    // narrows it to int.
    return static_cast<int>(jsonValue<std::int64_t>(row, key, fallback));
}

}  // namespace

std::string AppTokens::generateToken() {
    std::string token = crypto::randomHex(32);
    // Any length other than 64 is treated as a failed random source.
    if (token.size() != 64) throw std::runtime_error("RAND_bytes failed");
    return token;
}

bool AppTokens::secureEquals(const std::string& a, const std::string& b) {
    return crypto::constantTimeEquals(a, b);
}

json AppTokens::findAppByToken(const std::string& token) {
    // An empty token returns null without a query, so it never matches an app whose column is
    // still empty.
    if (token.empty()) return nullptr;
    return Database::instance().queryOne(
        "SELECT id, slug, name, db_enabled, ai_enabled, db_size_cap_mb FROM apps "
        "WHERE agent_token = ?1 AND status = 'active'",
        {token});
}

std::string AppTokens::ensureForAppId(const std::string& appId) {
    const json row = Database::instance().queryOne("SELECT agent_token FROM apps WHERE id = ?1", {appId});
    if (row.is_null()) throw std::runtime_error("app not found: " + appId);
    std::string token = jsonString(row, "agent_token");
    if (!token.empty()) return token;
    // Only an empty token is replaced, so two first calls agree on the one stored.
    const std::int64_t changed = Database::instance().execute(
        "UPDATE apps SET agent_token = ?1 WHERE id = ?2 AND agent_token = ''", {generateToken(), appId});
    // After the conditional update, changed is 0 when another caller stored first; that caller's
    // token is the one read and returned.
    const json now = Database::instance().queryOne("SELECT agent_token FROM apps WHERE id = ?1", {appId});
    if (now.is_null()) throw std::runtime_error("app not found: " + appId);
    token = jsonString(now, "agent_token");
    if (token.empty()) throw std::runtime_error("could not store a token for app " + appId);
    if (changed > 0) spdlog::info("Minted agent_token for app id={}", appId);
    return token;
}

AppAuthContext authenticateAppRequest(const std::string& authorization, const std::string& referer,
                                      const std::string& slug) {
    std::string token;
    // The prefix is case-sensitive and must be followed by something; "Bearer " alone leaves the
    // token empty and gives 401.
    if (authorization.size() > 7 && authorization.compare(0, 7, "Bearer ") == 0)
        token = authorization.substr(7);
    if (token.empty()) return refuse(401, "agent_token required (Authorization: Bearer ...)");
    const json row = AppTokens::findAppByToken(token);
    if (row.is_null()) return refuse(401, "invalid agent_token");
    // A valid token of another app gets 403, not 401, because the token itself was found.
    if (!AppTokens::secureEquals(jsonString(row, "slug"), slug))
        return refuse(403, "token does not match app");
    const std::string path = refererPath(referer);
    // A missing Referer gives an empty path and passes; a Referer that is only an origin gives "/"
    // and is refused.
    if (!path.empty() && path.rfind("/apps/" + slug + "/", 0) != 0)
        return refuse(403, "cross-origin request denied");

    AppAuthContext ctx;
    ctx.appId = jsonString(row, "id");
    ctx.slug = jsonString(row, "slug");
    ctx.dbEnabled = intColumn(row, "db_enabled", 1) != 0;
    ctx.aiEnabled = intColumn(row, "ai_enabled", 1) != 0;
    ctx.dbSizeCapMb = intColumn(row, "db_size_cap_mb", 0);
    ctx.ok = true;
    return ctx;
}

}  // namespace kelvox
