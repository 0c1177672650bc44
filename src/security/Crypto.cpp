/*
 * Wraps OpenSSL for random bytes and hex, PBKDF2-SHA256 derivation, constant-time comparison and
 * wiping of buffers; failures clear the output and return false or an empty string instead of
 * throwing.
 */
#include "security/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "core/Hash.h"

namespace kelvox::crypto {

bool randomBytes(std::size_t count, std::string& out) {
    out.assign(count, '\0');
    if (count == 0) return true;
    // RAND_bytes takes an int length, so a larger count fails rather than being cut short.
    if (count > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        out.clear();
        return false;
    }
    return true;
}

std::string randomHex(std::size_t count) {
    std::string bytes;
    if (!randomBytes(count, bytes)) return {};
    std::string hex = toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The raw bytes are wiped once their hex copy exists.
    cleanse(bytes);
    return hex;
}

bool pbkdf2Sha256(const std::string& secret, const std::string& salt, int iterations, std::size_t keyLength,
                  std::string& out) {
    out.assign(keyLength, '\0');
    // Every length must fit an int, because PKCS5_PBKDF2_HMAC takes ints.
    if (secret.size() > static_cast<std::size_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX) || keyLength > static_cast<std::size_t>(INT_MAX) ||
        PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(keyLength),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        out.clear();
        return false;
    }
    return true;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    // Differing lengths return at once, so timing reveals only the length; equal lengths are
    // compared in constant time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(std::string& buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.clear();
}

}  // namespace kelvox::crypto
