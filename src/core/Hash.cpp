/*
 * Computes SHA-256 through OpenSSL's EVP digest interface, returning lower-case hex and an empty
 * string on any failure, and encodes bytes as base64. sha256Files hashes the joined per-file
 * digests, so its result changes when any file's content, the order of the paths or their count
 * changes.
 */
#include "core/Hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace kelvox {

namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
    // len is the digest size in bytes: 32 for SHA-256, giving 64 hex digits.
    return toHex(out, len);
}

}  // namespace

std::string toHex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high nibble comes first: the byte 0xA5 gives "a5".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string sha256Hex(const std::string& data) {
    DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return {};
    return finish(ctx.get());
}

std::string sha256File(const std::string& path) {
    // An empty path gives the empty text, the same as an unreadable file.
    if (path.empty()) return {};
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return {};
    DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::unique_ptr<char[]> buf(new char[65536]);
    for (;;) {
        std::size_t n = std::fread(buf.get(), 1, 65536, f.get());
        // fread returns 0 both at end of file and on error; the ferror check below tells the two
        // apart.
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) return {};
    }
    if (std::ferror(f.get())) return {};
    return finish(ctx.get());
}

std::string sha256Files(const std::vector<std::string>& paths) {
    std::string joined;
    joined.reserve(paths.size() * 70);
    for (const auto& p : paths) {
        // An unreadable file adds an empty digest followed by "|", so it still changes the joined
        // text.
        joined += sha256File(p);
        joined += '|';
    }
    return sha256Hex(joined);
}

std::string base64Encode(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + 4);
    std::size_t i = 0;
    // Each full group of three bytes gives four characters: "Man" encodes as "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters plus "==", and two give three plus "=": "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        const bool two = i + 1 < bytes.size();
        if (two) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace kelvox
