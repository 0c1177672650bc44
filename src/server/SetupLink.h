#pragma once
// The one-time setup link of a server that no password protects yet.
//
// An open server answers only callers on its own machine. So that a server
// reached over the network can still be set up, start-up issues a random
// token and prints it in its banner as "http://<host>:<port>/?setup=<token>";
// a browser that opened that link sends the token (header kSetupHeader) and
// may create the first account, with a password only. The token is used up
// by that account and never written to disk or the log.
//
// Process-wide (instance()); every member may be called from any thread.
#include <mutex>
#include <string>
#include <string_view>

namespace kelvox {

inline constexpr const char* kSetupHeader = "X-Kelvox-Setup";

class SetupLink {
public:
    static SetupLink& instance();

    // A new token, replacing any earlier one; empty when the random
    // generator fails (then no token is valid).
    std::string issue();
    // True when a token is live and `token` is it.
    bool matches(const std::string& token) const;
    // Uses the live token up.
    void consume();

private:
    mutable std::mutex mutex_;  // guards token_
    std::string token_;
};

}  // namespace kelvox
