#pragma once
// Small OpenSSL wrappers shared by the vault, the account file and the bearer
// sessions. Stateless and thread-safe; every function reports failure by its
// result and never throws.
#include <cstddef>
#include <string>

namespace kelvox::crypto {

// Fills `out` with `count` bytes from the cryptographic random generator.
// False (and `out` cleared) when the generator cannot deliver.
bool randomBytes(std::size_t count, std::string& out);
// `count` random bytes as lower-case hex; empty when the generator fails.
std::string randomHex(std::size_t count);
// PBKDF2-HMAC-SHA256 of `secret` with `salt`; `keyLength` bytes into `out`.
bool pbkdf2Sha256(const std::string& secret, const std::string& salt, int iterations, std::size_t keyLength,
                  std::string& out);
// Equality of two byte strings whose running time does not depend on where
// they differ (only on their lengths).
bool constantTimeEquals(const std::string& a, const std::string& b);
// Wipes a buffer holding key material.
void cleanse(std::string& buffer);

}  // namespace kelvox::crypto
