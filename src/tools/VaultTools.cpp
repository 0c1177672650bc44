// The vault tools: store, list, retrieve and remove named secrets in the
// encrypted vault. Values never reach a log; only vault_retrieve, whose job it
// is, puts one into its result.
#include "core/Json.h"
#include "security/VaultStorage.h"
#include "tools/ToolSupport.h"

namespace kelvox {

std::optional<std::string> vaultPassPhrase(const ToolExecutor& ex) {
    // The executor's own pass phrase wins when it is non-empty. Otherwise the default setting
    // decides, and its nullopt means no pass phrase is available at all.
    if (!ex.vaultPassphrase.empty()) return ex.vaultPassphrase;
    return VaultStorage::defaultPassPhrase();
}

std::string toolVaultStore(ToolExecutor& ex, const json& args) {
    const std::string name = getStringArg(args, "name");
    const std::string service = getStringArg(args, "service");
    const std::string value = getStringArg(args, "value");
    // Only the name and the value are required; the service may be empty.
    if (name.empty() || value.empty()) return R"({"error": "name and value required"})";
    const auto passPhrase = vaultPassPhrase(ex);
    if (!passPhrase) return toolError(VaultStorage::kPassPhraseNotConfigured);

    // initialize runs before every store and its outcome is not checked. Only the store's own
    // reason is reported.
    VaultStorage::initialize(*passPhrase);
    std::string reason;
    if (!VaultStorage::store(*passPhrase, name, service, value, &reason)) {
        std::string error = "Failed to encrypt and store";
        if (!reason.empty()) error += ": " + reason;
        return toolResult({{"status", "error"}, {"name", name}, {"error", error}});
    }
    return toolResult({{"status", "ok"}, {"name", name}});
}

// Only names, services and timestamps are returned, so no pass phrase is needed.
std::string toolVaultList(ToolExecutor&, const json&) {
    json entries = json::array();
    for (const auto& e : VaultStorage::listEntries())
        entries.push_back({{"name", e.name},
                           {"service", e.service},
                           {"created_at", e.created_at},
                           {"updated_at", e.updated_at}});
    // The size is read before `entries` is moved into the result object.
    const auto count = entries.size();
    return toolResult({{"entries", std::move(entries)}, {"count", count}});
}

std::string toolVaultRetrieve(ToolExecutor& ex, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    const auto passPhrase = vaultPassPhrase(ex);
    if (!passPhrase) return toolError(VaultStorage::kPassPhraseNotConfigured);
    const auto value = VaultStorage::retrieve(*passPhrase, name);
    // A missing name and a failed decryption give the same message.
    if (!value) return R"({"error": "Key not found or decryption failed"})";
    return toolResult({{"status", "ok"}, {"name", name}, {"value", *value}});
}

std::string toolVaultRemove(ToolExecutor& ex, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    // Removing decrypts nothing, so it works without a pass phrase too.
    std::string reason;
    // With no pass phrase, an empty one is passed. True means the entry was removed. False with a
    // reason is an error, and false without a reason means the name was absent.
    if (VaultStorage::remove(vaultPassPhrase(ex).value_or(""), name, &reason))
        return toolResult({{"status", "ok"}, {"name", name}});
    if (!reason.empty()) return toolError("Failed to remove " + name + ": " + reason);
    return toolResult({{"status", "not_found"}, {"name", name}});
}

}  // namespace kelvox
