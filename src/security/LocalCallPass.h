#pragma once
// One-use credentials for a call this process makes to its own HTTP API
// over loopback (the relay client running a relayed chat on its own chat
// route), so such a call passes the sign-in gate without a user's session
// and without opening the gate to loopback callers in general.
//
// issue() makes a random pass bound to one method and path; the gate takes
// it (redeem) once, for that method and path only, within kLifetime; the
// caller revokes it when its call has ended, used or not. Passes live only in
// memory. Thread-safe: one mutex guards the list of live passes.
#include <chrono>
#include <string>

namespace kelvox::localpass {

constexpr std::chrono::seconds kLifetime{60};

// A new pass (64 hex digits); empty when no randomness was available.
std::string issue(const std::string& method, const std::string& path);
// True, once, for a live pass issued for `method` and `path`.
bool redeem(const std::string& pass, const std::string& method, const std::string& path);
void revoke(const std::string& pass);

}  // namespace kelvox::localpass
