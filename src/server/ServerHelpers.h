#pragma once
// Free functions the server start-up and the route files share. None raises
// for an ordinary failure; each reports it in its result.
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/JsonFwd.h"

namespace httplib {
struct Request;
}

namespace kelvox {

class MasterKeyManager;

// The first of `count` ports from `start` upwards that a test bind on
// 0.0.0.0 accepts; `start` when none does or `count` <= 0.
int findAvailablePort(int start, int count);
// KELVOX_PYTHON when set, else the first of python3/python that answers
// --version with "Python", else "python3".
std::string findPythonCmd();
// findPythonCmd(), probed once per process.
std::string getPyCmd();
// $HOME/.kelvox/usage.json ("." when HOME is unset or empty).
std::string usageFilePath();
// "chat", "file_ops" and the words that the workspace's top-level entries
// suggest, sorted and unique.
std::vector<std::string> autoDetectCapabilities(const std::string& workspace);
// "chat_<unix seconds>_<6 hex digits>".
std::string generateChatSessionName();
// The model provider's key (settings, XAI_API_KEY, stored key) and
// chat-completions URL (settings, else the xAI default).
void resolveXaiAuth(const ServeConfig& config, std::string& apiKey, std::string& apiUrl);
// True without accounts (or without a manager); otherwise only for an
// administrator's live bearer session.
bool isAdminRequest(const httplib::Request& req, MasterKeyManager* manager);
// Throws HttpError 403 "admin access required" unless isAdminRequest.
void requireAdmin(const httplib::Request& req, MasterKeyManager* manager);
// The user of the request's live bearer session, or empty.
std::string getRequestUser(const httplib::Request& req, MasterKeyManager* manager);
// Overlays the settings file onto `config`.
void mergeServeDiskIntoConfig(ServeConfig& config);
// VULTR_API_KEY, the settings file's "vultr_api_key", or the vault entry of
// that name; empty when none.
std::string getVultrApiKey();

// Usage records: appends one record to the usage file (newest 10000 kept).
void appendUsageRecord(const json& record);
// The records of the last `hours` (when >= 1) or `days` × 24 hours (when
// >= 1); the whole file when neither. An empty array when there is no file.
json loadUsageHistory(int days, int hours);

}  // namespace kelvox
