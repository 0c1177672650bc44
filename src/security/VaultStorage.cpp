/*
 * Stores named secrets encrypted with AES-256-GCM under a key derived by PBKDF2-HMAC-SHA256 from a
 * pass phrase, alongside a plain index and an API registry, each a JSON file in the data folder.
 * Every encrypted value carries its own salt, nonce and tag ahead of the ciphertext, so decrypt
 * needs only it and the pass phrase; the vault-wide salt and verify members are written but not
 * read here. Writers lock the file they change, reread it with loadJsonChecked, refuse to replace
 * one that cannot be read or parsed, and save with mode 0600. Readers use loadJsonFile, which
 * turns any failure into an empty object, and take no lock.
 */
#include "security/VaultStorage.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/Environment.h"
#include "core/FileUtil.h"
#include "core/Paths.h"
#include "security/Crypto.h"

namespace kelvox {

namespace {

namespace fs = std::filesystem;

// encrypt and decrypt share these constants, so changing any of them stops earlier values from
// decrypting.
constexpr int kVaultKdfIterations = 100000;
constexpr std::size_t kVaultSaltLength = 16;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kKeyLength = 32;
// 16 + 12 + 16 = 44 bytes ahead of every ciphertext: salt, then nonce, then tag.
constexpr std::size_t kHeaderLength = kVaultSaltLength + kNonceLength + kTagLength;
// Encrypted into "verify" when a vault is created; nothing reads it back.
constexpr const char* kVerifyMarker = "kelvox-vault-ok";

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with "=" padding. Example: 4 bytes give one full group of 4 characters, then the
// leftover byte gives two characters and "==", 8 characters in all, matching the reserve of (4 +
// 2) / 3 * 4.
std::string base64Encode(const unsigned char* bytes, std::size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < length; i += 3) {
        // The bytes are promoted to int before shifting, so the 24-bit group fits.
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (length - i == 1) {
        unsigned v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// -1 for any character outside the alphabet, including the "=" padding, so the decoder skips it.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Never fails: characters outside the alphabet are skipped wherever they
// stand, and fewer than 8 pending bits at the end are dropped.
std::string base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned accumulator = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = base64Value(c);
        if (v < 0) continue;
        // Only the low 24 bits are kept; at most 13 bits are ever pending, so no bit still needed
        // is lost.
        accumulator = ((accumulator << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Example: a 4-character group ending in "==" gives 12 bits from its two letters, one
            // byte after the second letter and 4 leftover bits, which are dropped.
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

// Current UTC time as ISO 8601 text to the second, used for created_at and updated_at.
std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

enum class LoadStatus { Ok, Missing, Corrupt };

// Reads `path` as one JSON value. A path that cannot be examined other than
// "not found" throws the file-system error.
LoadStatus loadJsonChecked(const std::string& path, json& out) {
    // Starts as an empty object, which is what callers keep on Missing or Corrupt.
    out = json::object();
    // fs::exists without an error code throws when the path cannot be examined, so such a path
    // returns neither Missing nor Corrupt.
    if (!fs::exists(fs::path(path))) return LoadStatus::Missing;
    std::string text;
    if (!readFile(path, text)) return LoadStatus::Corrupt;
    json parsed = parseJsonOrDiscarded(text);
    if (parsed.is_discarded()) return LoadStatus::Corrupt;
    // Any valid JSON value counts as Ok, whatever its type.
    out = std::move(parsed);
    return LoadStatus::Ok;
}

// The readers' view: a missing, unreadable or unparsable file is an empty object.
json loadJsonFile(const std::string& path) {
    // The status is dropped; an exception from loadJsonChecked still reaches the caller.
    json value;
    loadJsonChecked(path, value);
    return value;
}

// Creates the data folder if needed, then replaces the file with mode 0600, putting the reason in
// `error` on failure.
bool saveJsonFile(const std::string& path, const json& value, std::string* error) {
    if (!ensureDataDir()) {
        setError(error, "cannot create data folder " + dataDirectory());
        return false;
    }
    std::string why;
    if (!writeFileAtomic(path, dumpJson(value, 2), 0600, &why)) {
        setError(error, why);
        return false;
    }
    return true;
}

std::string corruptText(const std::string& path) {
    return path + " cannot be read or is not valid JSON; it was left unchanged";
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Creates the vault file; the caller holds the vault's lock.
bool createVault(const std::string& passPhrase, std::string* error) {
    std::string salt;
    if (!crypto::randomBytes(kVaultSaltLength, salt)) {
        setError(error, "random generator failed");
        return false;
    }
    // The verify value is its own encryption with its own salt, independent of the vault salt
    // drawn above.
    std::string verify = VaultStorage::encrypt(kVerifyMarker, passPhrase);
    if (verify.empty()) {
        setError(error, "encryption failed");
        return false;
    }
    json vault = {{"version", 1},
                  {"entries", json::object()},
                  {"salt", base64Encode(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())},
                  {"verify", verify}};
    // Written directly: initialize and store both check exists() under the lock first, so an
    // existing vault is not overwritten.
    if (!saveJsonFile(VaultStorage::vaultPath(), vault, error)) return false;
    spdlog::info("VaultStorage: initialized at {}", VaultStorage::vaultPath());
    return true;
}

// True only for an object whose `key` member is itself an object holding `name`; guards the
// lookups and the erase that follow.
bool holdsMember(const json& container, const char* key, const std::string& name) {
    if (!container.is_object()) return false;
    auto it = container.find(key);
    return it != container.end() && it->is_object() && it->contains(name);
}

// Absent members become empty strings, an empty object or an empty array, and status defaults to
// "configured".
ApiRegistryEntry readRegistryRecord(const std::string& slug, const json& record) {
    ApiRegistryEntry entry;
    entry.slug = slug;
    entry.name = record.value("name", std::string());
    entry.base_url = record.value("base_url", std::string());
    entry.auth_type = record.value("auth_type", std::string());
    entry.auth_config = record.contains("auth_config") ? record.at("auth_config") : json::object();
    entry.vault_key_name = record.value("vault_key_name", std::string());
    entry.endpoints = record.contains("endpoints") ? record.at("endpoints") : json::array();
    entry.rate_limit = record.contains("rate_limit") ? record.at("rate_limit") : json::object();
    entry.documentation_url = record.value("documentation_url", std::string());
    entry.research_notes = record.value("research_notes", std::string());
    entry.status = record.value("status", std::string("configured"));
    entry.created_at = record.value("created_at", std::string());
    entry.updated_at = record.value("updated_at", std::string());
    return entry;
}

}  // namespace

std::optional<std::string> VaultStorage::defaultPassPhrase() {
    return nonEmptyEnvironmentValue("KELVOX_VAULT_PASSPHRASE");
}

std::string VaultStorage::vaultDir() {
    return dataDirectory();
}
std::string VaultStorage::vaultPath() {
    return joinPath(vaultDir(), "vault.json");
}
std::string VaultStorage::metaPath() {
    return joinPath(vaultDir(), "vault_meta.json");
}
std::string VaultStorage::registryPath() {
    return joinPath(vaultDir(), "api_registry.json");
}

// Only the vault file's presence counts; its contents are not checked.
bool VaultStorage::exists() {
    return fs::exists(fs::path(vaultPath()));
}

// Draws a fresh salt and nonce on every call, so encrypting the same text twice gives different
// results. Example: a 15-byte text gives 44 header bytes plus 15 ciphertext bytes, 59 bytes,
// encoded as 80 base64 characters.
std::string VaultStorage::encrypt(const std::string& plaintext, const std::string& passPhrase) {
    std::string salt, nonce, key;
    if (!crypto::randomBytes(kVaultSaltLength, salt)) return {};
    if (!crypto::pbkdf2Sha256(passPhrase, salt, kVaultKdfIterations, kKeyLength, key)) return {};
    if (!crypto::randomBytes(kNonceLength, nonce)) {
        crypto::cleanse(key);
        return {};
    }
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Sized with kTagLength spare bytes and trimmed below to what the cipher produced, which for
    // GCM is the plaintext length.
    std::string cipher(plaintext.size() + kTagLength, '\0');
    std::string tag(kTagLength, '\0');
    int produced = 0, finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    // The length check keeps the cast to int from overflowing; each step runs only when the one
    // before succeeded.
    bool ok =
        ctx && plaintext.size() <= static_cast<std::size_t>(INT_MAX) - kTagLength &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out, &produced, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + produced, &finalLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag.data()) == 1;
    // The key is wiped on both outcomes before the result is checked.
    crypto::cleanse(key);
    if (!ok) return {};
    cipher.resize(static_cast<std::size_t>(produced + finalLength));
    // The layout decrypt reads back: salt, nonce, tag, then ciphertext.
    std::string whole = salt + nonce + tag + cipher;
    return base64Encode(reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
}

// No value for a wrong pass phrase, a tampered or truncated value, or an OpenSSL failure; the GCM
// tag check in DecryptFinal rejects the first two alike.
std::optional<std::string> VaultStorage::decrypt(const std::string& text, const std::string& passPhrase) {
    const std::string raw = base64Decode(text);
    // Anything of 44 bytes or fewer is refused; an empty plaintext would encrypt to exactly 44,
    // which store never writes because it refuses empty secrets.
    if (raw.size() <= kHeaderLength) return std::nullopt;
    std::string key;
    if (!crypto::pbkdf2Sha256(passPhrase, raw.substr(0, kVaultSaltLength), kVaultKdfIterations, kKeyLength, key))
        return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const std::size_t cipherLength = raw.size() - kHeaderLength;
    // Room for ciphertext plus tag length, more than the output needs; trimmed to the produced
    // length below.
    std::string plain(raw.size() - kVaultSaltLength - kNonceLength, '\0');
    std::string tag = raw.substr(kVaultSaltLength + kNonceLength, kTagLength);
    int produced = 0, finalLength = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The expected tag is set after the update and checked by DecryptFinal_ex; `plain` is returned
    // only when that check passes.
    bool ok =
        ctx && cipherLength <= static_cast<std::size_t>(INT_MAX) &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(raw.data() + kVaultSaltLength)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &produced,
                          reinterpret_cast<const unsigned char*>(raw.data() + kHeaderLength),
                          static_cast<int>(cipherLength)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + produced, &finalLength) == 1;
    crypto::cleanse(key);
    if (!ok) {
        // Bytes already decrypted are wiped before failure is reported.
        crypto::cleanse(plain);
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(produced + finalLength));
    return plain;
}

// exists() is checked once without the lock and again under it, so two callers racing here create
// one vault; an existing vault is accepted whatever pass phrase is given.
bool VaultStorage::initialize(const std::string& passPhrase, std::string* error) {
    if (exists()) return true;
    if (!ensureDataDir()) {
        setError(error, "cannot create data folder " + dataDirectory());
        return false;
    }
    FileLock lock(vaultPath());
    if (exists()) return true;
    return createVault(passPhrase, error);
}

bool VaultStorage::store(const std::string& passPhrase, const std::string& name, const std::string& service,
                         const std::string& value, std::string* error) {
    if (value.empty()) {
        setError(error, "refusing to store an empty secret");
        return false;
    }
    // The key derivation is the slow part: do it before taking the lock.
    const std::string encrypted = encrypt(value, passPhrase);
    if (encrypted.empty()) {
        setError(error, "encryption failed");
        return false;
    }
    if (!ensureDataDir()) {
        setError(error, "cannot create data folder " + dataDirectory());
        return false;
    }
    FileLock lock(vaultPath());  // guards vault.json and vault_meta.json
    // A first store creates the vault; an existing one is used as is, and the pass phrase is not
    // compared with the one it was created with.
    if (!exists() && !createVault(passPhrase, error)) return false;

    json vault, meta;
    // Missing files load as empty objects; only an unreadable or unparsable file stops the write,
    // so it is not replaced.
    if (loadJsonChecked(vaultPath(), vault) == LoadStatus::Corrupt) {
        setError(error, corruptText(vaultPath()));
        return false;
    }
    if (loadJsonChecked(metaPath(), meta) == LoadStatus::Corrupt) {
        setError(error, corruptText(metaPath()));
        return false;
    }
    // A file holding the JSON null literal is treated as empty.
    if (vault.is_null()) vault = json::object();
    if (meta.is_null()) meta = json::object();

    const std::string now = utcNow();
    std::string createdAt = now;
    // Replacing a secret keeps its first created_at and refreshes updated_at.
    if (holdsMember(vault, "entries", name)) createdAt = vault["entries"][name].value("created_at", now);
    vault["entries"][name] = {
        {"service", service}, {"encrypted_value", encrypted}, {"created_at", createdAt}, {"updated_at", now}};
    // The index is saved after the vault; if that second save fails, the secret is stored but
    // false is returned and the index lacks the update.
    meta[name] = {{"service", service}, {"updated_at", now}};

    if (!saveJsonFile(vaultPath(), vault, error)) return false;
    if (!saveJsonFile(metaPath(), meta, error)) return false;
    spdlog::info("VaultStorage: stored key '{}'", name);
    return true;
}

std::optional<std::string> VaultStorage::retrieve(const std::string& passPhrase, const std::string& name) {
    // No lock: a reader sees whichever complete file is in place at the time.
    const json vault = loadJsonFile(vaultPath());
    if (!holdsMember(vault, "entries", name)) return std::nullopt;
    const std::string text = vault["entries"][name].value("encrypted_value", std::string());
    if (text.empty()) return std::nullopt;
    // No value both for an unknown name and for a wrong pass phrase.
    return decrypt(text, passPhrase);
}

// False when there is no vault or no entry of that name; the pass phrase is not used.
bool VaultStorage::remove(const std::string& /*passPhrase*/, const std::string& name, std::string* error) {
    if (!exists()) return false;
    FileLock lock(vaultPath());
    json vault;
    if (loadJsonChecked(vaultPath(), vault) == LoadStatus::Corrupt) {
        setError(error, corruptText(vaultPath()));
        return false;
    }
    if (!holdsMember(vault, "entries", name)) return false;
    vault["entries"].erase(name);
    if (!saveJsonFile(vaultPath(), vault, error)) return false;

    // The secret is gone; a damaged index is left as it is rather than replaced.
    json meta;
    if (loadJsonChecked(metaPath(), meta) == LoadStatus::Corrupt) {
        spdlog::warn("VaultStorage: {}", corruptText(metaPath()));
    } else {
        if (meta.is_null()) meta = json::object();
        if (meta.is_object()) meta.erase(name);
        if (!saveJsonFile(metaPath(), meta, error)) spdlog::warn("VaultStorage: index not updated");
    }
    spdlog::info("VaultStorage: removed key '{}'", name);
    return true;
}

std::vector<VaultEntry> VaultStorage::listEntries() {
    std::vector<VaultEntry> out;
    const json vault = loadJsonFile(vaultPath());
    if (!vault.is_object()) return out;
    auto it = vault.find("entries");
    if (it == vault.end() || !it->is_object()) return out;
    // Names, services and times only; encrypted values are not touched, so listing needs no pass
    // phrase.
    for (const auto& [name, entry] : it->items()) {
        VaultEntry listed;
        listed.name = name;
        listed.service = entry.value("service", std::string());
        listed.created_at = entry.value("created_at", std::string());
        listed.updated_at = entry.value("updated_at", std::string());
        out.push_back(std::move(listed));
    }
    return out;
}

bool VaultStorage::saveApiRegistry(const std::string& slug, const ApiRegistryEntry& entry,
                                   std::string* error) {
    if (!ensureDataDir()) {
        setError(error, "cannot create data folder " + dataDirectory());
        return false;
    }
    FileLock lock(registryPath());
    json registry;
    if (loadJsonChecked(registryPath(), registry) == LoadStatus::Corrupt) {
        setError(error, corruptText(registryPath()));
        return false;
    }
    if (registry.is_null()) registry = json::object();

    const std::string now = utcNow();
    std::string createdAt = now;
    // A re-save keeps the entry's first created_at.
    if (registry.is_object() && registry.contains(slug)) createdAt = registry[slug].value("created_at", now);
    // Every member is overwritten from `entry`, so fields the caller leaves empty are stored
    // empty; only an empty status becomes "configured".
    registry[slug] = {{"name", entry.name},
                      {"base_url", entry.base_url},
                      {"auth_type", entry.auth_type},
                      {"auth_config", entry.auth_config},
                      {"vault_key_name", entry.vault_key_name},
                      {"endpoints", entry.endpoints},
                      {"rate_limit", entry.rate_limit},
                      {"documentation_url", entry.documentation_url},
                      {"research_notes", entry.research_notes},
                      {"status", entry.status.empty() ? std::string("configured") : entry.status},
                      {"created_at", createdAt},
                      {"updated_at", now}};
    if (!saveJsonFile(registryPath(), registry, error)) return false;
    spdlog::info("VaultStorage: saved API registry entry '{}'", slug);
    return true;
}

std::optional<ApiRegistryEntry> VaultStorage::getApiRegistry(const std::string& slug) {
    const json registry = loadJsonFile(registryPath());
    if (!registry.is_object() || !registry.contains(slug)) return std::nullopt;
    return readRegistryRecord(slug, registry.at(slug));
}

// The registry entry names a vault entry, which is then decrypted with `passPhrase`; no value when
// either lookup finds nothing or decryption fails.
std::optional<std::string> VaultStorage::resolveApiKey(const std::string& passPhrase,
                                                       const std::string& slug) {
    auto entry = getApiRegistry(slug);
    if (!entry || entry->vault_key_name.empty()) return std::nullopt;
    return retrieve(passPhrase, entry->vault_key_name);
}

bool VaultStorage::removeApiRegistry(const std::string& slug, std::string* error) {
    // A missing registry means there is nothing to remove, reported as false.
    if (!fs::exists(fs::path(registryPath()))) return false;
    FileLock lock(registryPath());
    json registry;
    if (loadJsonChecked(registryPath(), registry) == LoadStatus::Corrupt) {
        setError(error, corruptText(registryPath()));
        return false;
    }
    if (!registry.is_object() || !registry.contains(slug)) return false;
    registry.erase(slug);
    return saveJsonFile(registryPath(), registry, error);
}

std::vector<ApiRegistryEntry> VaultStorage::listApiRegistry() {
    std::vector<ApiRegistryEntry> out;
    const json registry = loadJsonFile(registryPath());
    if (!registry.is_object()) return out;
    for (const auto& [slug, record] : registry.items()) out.push_back(readRegistryRecord(slug, record));
    return out;
}

}  // namespace kelvox
