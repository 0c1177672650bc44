#pragma once
// App bearer tokens and the check of a request from an app's page.
//
// A token is 64 lowercase hex digits from 32 cryptographically random bytes,
// stored in apps.agent_token (the app's pages receive it in the client
// script). authenticateAppRequest decides whether a request may use the
// app-facing routes of the app named by the path: a bearer token of an active
// app, that app's slug, and a Referer (when sent) whose path lies under
// /apps/<slug>/. Nothing is cached: every check reads the main database.
//
// Stateless; any thread may call. Database failures propagate as thrown;
// a refusal is a value (ok false, with status and body).
#include <string>

#include "core/JsonFwd.h"

namespace kelvox {

struct AppAuthContext {
    std::string appId;
    std::string slug;
    bool dbEnabled = true;
    bool aiEnabled = true;
    int dbSizeCapMb = 0;  // as stored; 0 or less means the platform cap
    bool ok = false;
    int status = 401;       // to answer when !ok
    std::string errorBody;  // JSON text to answer when !ok
};

class AppTokens {
public:
    // Throws std::runtime_error "RAND_bytes failed" when the random source fails.
    static std::string generateToken();
    static bool secureEquals(const std::string& a, const std::string& b);
    // The active app holding `token` (id, slug, name, db_enabled, ai_enabled,
    // db_size_cap_mb), or null; an empty token is never looked up.
    static json findAppByToken(const std::string& token);
    // The app's token, minted and stored when it has none yet (two first
    // calls at once agree on one token). Throws "app not found: <id>".
    static std::string ensureForAppId(const std::string& appId);
};

// `authorization` and `referer` are the request's header values ("" when absent).
AppAuthContext authenticateAppRequest(const std::string& authorization, const std::string& referer,
                                      const std::string& slug);

}  // namespace kelvox
