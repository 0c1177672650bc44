/*
 * Keeps an in-memory list of one-use passes, each a random token bound to a method, a path and an
 * expiry time, behind one process-wide mutex. issue() appends a pass, redeem() finds one by
 * constant-time token comparison and removes it whether or not method and path fit, and revoke()
 * drops it by token. issue() and redeem() first prune passes whose expiry has been reached, so
 * expired passes linger only until the next of those calls.
 */
#include "security/LocalCallPass.h"

#include <mutex>
#include <vector>

#include "security/Crypto.h"

namespace kelvox::localpass {

namespace {

struct Pass {
    std::string token;
    std::string method;
    std::string path;
    std::chrono::steady_clock::time_point expires;
};

struct Passes {
    std::mutex mutex;  // guards live
    std::vector<Pass> live;
};

Passes& passes() {
    // Allocated once and never destroyed, so a call made while static objects are being torn down
    // at exit still finds the list.
    static Passes* all = new Passes;
    return *all;
}

void pruneLocked(std::vector<Pass>& live) {
    const auto now = std::chrono::steady_clock::now();
    // A pass whose expiry equals the current instant already counts as spent.
    std::erase_if(live, [&](const Pass& p) { return p.expires <= now; });
}

}  // namespace

std::string issue(const std::string& method, const std::string& path) {
    std::string token = crypto::randomHex(32);
    if (token.empty()) return {};
    auto& all = passes();
    std::lock_guard<std::mutex> lock(all.mutex);
    pruneLocked(all.live);
    all.live.push_back(Pass{token, method, path, std::chrono::steady_clock::now() + kLifetime});
    return token;
}

bool redeem(const std::string& pass, const std::string& method, const std::string& path) {
    if (pass.empty()) return false;
    auto& all = passes();
    std::lock_guard<std::mutex> lock(all.mutex);
    pruneLocked(all.live);
    for (auto it = all.live.begin(); it != all.live.end(); ++it) {
        if (!crypto::constantTimeEquals(it->token, pass)) continue;
        const bool fits = it->method == method && it->path == path;
        all.live.erase(it);  // a pass shown for anything else is spent as well
        return fits;
    }
    return false;
}

void revoke(const std::string& pass) {
    auto& all = passes();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::erase_if(all.live, [&](const Pass& p) { return p.token == pass; });
}

}  // namespace kelvox::localpass
