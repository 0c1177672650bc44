/*
 * Holds one process-wide setup token under a mutex. issue replaces it with fresh random hex,
 * matches compares in constant time and rejects while none is live, and consume clears it.
 */
#include "server/SetupLink.h"

#include "security/Crypto.h"

namespace kelvox {

SetupLink& SetupLink::instance() {
    static SetupLink link;
    return link;
}

std::string SetupLink::issue() {
    std::string token = crypto::randomHex(24);
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = token;
    return token;
}

bool SetupLink::matches(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !token_.empty() && crypto::constantTimeEquals(token_, token);
}

void SetupLink::consume() {
    std::lock_guard<std::mutex> lock(mutex_);
    token_.clear();
}

}  // namespace kelvox
