#pragma once
// The vault of named secrets and the registry of outside REST APIs, both kept
// as JSON files in the per-user data folder (~/.kelvox).
//
// VaultStorage has only static members and keeps nothing in memory: every call
// reads its files anew. Each value is encrypted on its own (AES-256-GCM under a
// PBKDF2-HMAC-SHA256 key with a fresh salt and nonce); names, service labels
// and times are plain text. Writers serialise on a per-file lock and replace
// files atomically (mode 0600), so concurrent stores lose nothing and readers
// never see a half-written file. A file that exists but cannot be read or
// parsed is never overwritten: the writer fails instead.
//
// Any thread may call. Failures are reported by the result; writers also give
// a reason in `error` when asked. No text here ever carries a secret value or
// a pass phrase. Exceptions: a path that cannot be examined (other than "not
// found") throws std::filesystem::filesystem_error, and a file of valid JSON
// with members of the wrong JSON type throws nlohmann::json::type_error.
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace kelvox {

// One listed vault entry; never carries the value.
struct VaultEntry {
    std::string name;
    std::string service;
    std::string description;  // not filled by listings
    std::string created_at;
    std::string updated_at;
};

// One registered outside API. Holds no secret: its key lives in the vault
// under `vault_key_name`.
struct ApiRegistryEntry {
    std::string slug;
    std::string name;
    std::string base_url;
    std::string auth_type;
    json auth_config;
    std::string vault_key_name;
    json endpoints;
    json rate_limit;
    std::string documentation_url;
    std::string research_notes;
    std::string status;
    std::string created_at;
    std::string updated_at;
};

class VaultStorage {
public:
    VaultStorage() = delete;

    // The error text given to callers that rely on the default pass phrase
    // while none is configured.
    static constexpr const char* kPassPhraseNotConfigured = "vault pass phrase not configured";
    // The installation's default vault pass phrase: the environment setting
    // KELVOX_VAULT_PASSPHRASE. Nothing when it is unset or empty; callers then
    // report kPassPhraseNotConfigured and write nothing.
    static std::optional<std::string> defaultPassPhrase();

    static std::string vaultDir();
    static std::string vaultPath();
    static std::string metaPath();
    static std::string registryPath();

    // True when anything exists at vaultPath().
    static bool exists();
    // Creates the vault when missing; true when it exists afterwards.
    static bool initialize(const std::string& passPhrase, std::string* error = nullptr);
    // Encrypts and stores one value (creating the vault when missing). An
    // empty value is refused. False when nothing could be stored.
    static bool store(const std::string& passPhrase, const std::string& name, const std::string& service,
                      const std::string& value, std::string* error = nullptr);
    // The decrypted value; nothing for a missing entry or a wrong pass phrase.
    static std::optional<std::string> retrieve(const std::string& passPhrase, const std::string& name);
    // Erases one entry (the pass phrase is not needed); false when absent or
    // when the vault cannot be rewritten.
    static bool remove(const std::string& passPhrase, const std::string& name, std::string* error = nullptr);
    // Plain fields of every entry, in byte order of the names.
    static std::vector<VaultEntry> listEntries();

    // Value format: base64 of salt(16) | nonce(12) | tag(16) | ciphertext.
    // Empty text on failure.
    static std::string encrypt(const std::string& plaintext, const std::string& passPhrase);
    static std::optional<std::string> decrypt(const std::string& text, const std::string& passPhrase);

    // Writes the record of `slug`, keeping its first created_at.
    static bool saveApiRegistry(const std::string& slug, const ApiRegistryEntry& entry,
                                std::string* error = nullptr);
    static std::optional<ApiRegistryEntry> getApiRegistry(const std::string& slug);
    // The API's key decrypted from the vault entry its record names.
    static std::optional<std::string> resolveApiKey(const std::string& passPhrase, const std::string& slug);
    // False when the slug is absent or the registry cannot be rewritten.
    static bool removeApiRegistry(const std::string& slug, std::string* error = nullptr);
    // Every record, in byte order of the slugs.
    static std::vector<ApiRegistryEntry> listApiRegistry();
};

}  // namespace kelvox
