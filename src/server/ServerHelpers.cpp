/*
 * Helpers shared by start-up and the route handlers: port probing, Python lookup, workspace
 * capability words, chat session names, key lookup across settings, environment and stores,
 * bearer-token checks, the settings overlay and the usage file. Every authorization helper reads
 * the token through strictBearerToken and leaves the decision to the MasterKeyManager it is given.
 * appendUsageRecord rewrites the usage file under a FileLock, and loadUsageHistory reads the same
 * file back through a time window. getPyCmd runs findPythonCmd once per process.
 */
#include "server/ServerHelpers.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <spdlog/spdlog.h>

#include "core/ApiKeyStorage.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "core/ProcessRunner.h"
#include "core/ServeSettings.h"
#include "core/Text.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "server/HttpError.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Upper bound on stored usage records; with 10000 already stored, appending one more erases
// exactly the oldest.
constexpr std::size_t kUsageRecordCap = 10000;

// Gives an empty string both when the variable is unset and when it is set to empty, so callers
// cannot tell these apart.
std::string envValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The token of an "Authorization: Bearer <token>" header; empty when the
// header is missing, is "Bearer " alone or has another scheme.
std::string strictBearerToken(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    // Seven is the length of "Bearer ", so a size of 7 or less rejects the bare scheme. The prefix
    // match is case-sensitive, so "bearer abc" yields empty.
    if (header.size() <= 7 || header.compare(0, 7, "Bearer ") != 0) return {};
    return header.substr(7);
}

// Expects an already lower-cased name, so "Dockerfile" matches only after asciiLower. The first
// check matches a substring anywhere in the name; every other check needs the whole name. Unknown
// names give nullptr.
const char* capabilityOf(const std::string& name) {
    if (name.find("polymarket") != std::string::npos) return "polymarket";
    if (name == "package.json" || name == "node_modules") return "nodejs";
    if (name == "requirements.txt" || name == "setup.py" || name == "pyproject.toml") return "python";
    if (name == "docker-compose.yml" || name == "dockerfile") return "docker";
    if (name == "cargo.toml") return "rust";
    if (name == "composer.json") return "php";
    return nullptr;
}

// Wall-clock seconds since the Unix epoch, used for session names, corrupt-file suffixes and the
// usage cutoff.
std::int64_t unixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Each candidate gets a fresh socket that is closed right after the test bind, so a returned port
// was only seen free at probe time. SO_REUSEADDR lets a port still in TIME_WAIT count as free.
int findAvailablePort(int start, int count) {
    if (count <= 0) return start;
    for (int port = start; port < start + count; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket that cannot be created ends the whole search with the fallback `start`.
        if (fd < 0) return start;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // Out-of-range ports are rejected before bind is called, so the uint16 cast above never
        // reaches a bind. For example, start 65530 with count 10 skips 65536 to 65539.
        bool bound = port > 0 && port <= 65535 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return start;
}

std::string findPythonCmd() {
    std::string configured = envValue("KELVOX_PYTHON");
    if (!configured.empty()) return configured;
    for (const char* candidate : {"python3", "python"}) {
        // Exit code 0 alone is not enough: the output must also contain "Python".
        ShellResult run = runShellCommand("", std::string(candidate) + " --version", 5);
        if (run.exitCode == 0 && run.output.find("Python") != std::string::npos) return candidate;
    }
    // Returned even when both probes failed, so callers always get a command name, which may not
    // run.
    return "python3";
}

std::string getPyCmd() {
    // Probed once per process; every later call, from any thread, reads the result.
    static std::once_flag probed;
    static std::string cachedPyCmd;
    std::call_once(probed, [] { cachedPyCmd = findPythonCmd(); });
    // Returned by value, so each caller holds its own copy of the cached string.
    return cachedPyCmd;
}

std::string usageFilePath() {
    std::string home = envValue("HOME");
    if (home.empty()) home = ".";
    return joinPath(joinPath(home, ".kelvox"), "usage.json");
}

std::vector<std::string> autoDetectCapabilities(const std::string& workspace) {
    // A std::set keeps the words sorted and unique for the returned vector.
    std::set<std::string> words{"chat", "file_ops"};
    std::error_code ec;
    // A workspace path that cannot be resolved leaves only the two base words.
    fs::path root = fs::canonical(workspace, ec);
    if (!ec) {
        // The error_code overloads and skip_permission_denied make an iteration error end the scan
        // quietly instead of throwing; any words found before it are kept.
        fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (const char* word = capabilityOf(asciiLower(it->path().filename().string()))) {
                words.insert(word);
            }
        }
    }
    return {words.begin(), words.end()};
}

std::string generateChatSessionName() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string name = "chat_" + std::to_string(unixSecondsNow()) + "_";
    // Six hex digits give 16^6 = 16,777,216 possible suffixes for each second of the time stamp.
    for (int i = 0; i < 6; ++i) name += kHex[digit(generator)];
    return name;
}

void resolveXaiAuth(const ServeConfig& config, std::string& apiKey, std::string& apiUrl) {
    // The first non-empty source wins: settings, then XAI_API_KEY, then the stored key.
    apiKey = config.xai_api_key;
    if (apiKey.empty()) apiKey = envValue("XAI_API_KEY");
    if (apiKey.empty()) apiKey = ApiKeyStorage::load();
    // The default URL applies only when the setting is empty.
    apiUrl = config.xai_api_url.empty() ? ServeConfig::defaultChatCompletionsUrl() : config.xai_api_url;
}

bool isAdminRequest(const httplib::Request& req, MasterKeyManager* manager) {
    // With no manager, or no master key configured, every request counts as admin. Otherwise a
    // missing or malformed header refuses without asking the manager.
    if (manager == nullptr || !MasterKeyManager::isConfigured()) return true;
    std::string token = strictBearerToken(req);
    if (token.empty()) return false;
    return manager->isSessionAdmin(token);
}

void requireAdmin(const httplib::Request& req, MasterKeyManager* manager) {
    if (!isAdminRequest(req, manager)) throw HttpError(403, "admin access required");
}

std::string getRequestUser(const httplib::Request& req, MasterKeyManager* manager) {
    // Unlike isAdminRequest, a null manager gives no user instead of a permissive answer.
    if (manager == nullptr) return {};
    std::string token = strictBearerToken(req);
    if (token.empty()) return {};
    return manager->getSessionUser(token);
}

void mergeServeDiskIntoConfig(ServeConfig& config) {
    json disk = loadServeSettingsJson();
    // Only string values override. A missing file or a non-object document leaves `config`
    // unchanged.
    if (!disk.is_object()) return;
    auto text = [&](const char* key) -> const std::string* {
        auto it = disk.find(key);
        if (it == disk.end() || !it->is_string()) return nullptr;
        return it->get_ptr<const std::string*>();
    };
    if (auto v = text("model")) config.model = *v;
    if (auto v = text("workspace")) config.workspace = *v;
    // An empty key on disk never erases a key that is already set.
    if (auto v = text("xai_api_key"); v && !v->empty()) config.xai_api_key = *v;
    if (auto v = text("extra_model")) config.extra_model = *v;
    if (auto v = text("media_model")) config.media_model = *v;
    // An unrecognised role is ignored and the current role stays.
    if (auto v = text("node_role"); v && (*v == "standalone" || *v == "server" || *v == "client")) {
        config.node_role = *v;
    }
    if (auto v = text("relay_server")) config.relay_server = *v;
    if (auto v = text("relay_token")) config.relay_token = *v;
    // The theme on disk applies only while none is set, so a theme already in `config` wins.
    if (auto v = text("ui_theme"); v && config.ui_theme.empty()) config.ui_theme = *v;
}

std::string getVultrApiKey() {
    std::string key = envValue("VULTR_API_KEY");
    if (!key.empty()) return key;

    std::string content;
    if (readFile(serveSettingsFilePath(), content)) {
        json settings = parseJsonBoundedOrDiscarded(content);
        key = jsonString(settings, "vultr_api_key");
        if (!key.empty()) return key;
    }

    // The vault needs the installation's pass phrase; without one it is skipped.
    std::optional<std::string> passPhrase = VaultStorage::defaultPassPhrase();
    if (!passPhrase) return {};
    try {
        // Only the first entry with the matching name is retrieved; if that retrieve gives
        // nothing, the result is empty and no later entry is tried.
        for (const VaultEntry& entry : VaultStorage::listEntries()) {
            if (entry.name != "vultr_api_key") continue;
            return VaultStorage::retrieve(*passPhrase, entry.name).value_or(std::string());
        }
    } catch (const std::exception&) {
        // An unreadable vault holds no key for us.
    }
    return {};
}

void appendUsageRecord(const json& record) {
    std::string path = usageFilePath();
    std::string dir = fs::path(path).parent_path().string();
    // The folder is created with mode 0700 and the file is written with mode 0600.
    if (!ensureDirectory(dir, 0700)) {
        spdlog::warn("Usage: cannot create {}", dir);
        return;
    }
    {
        // One lock per file: in-process and against other processes.
        FileLock lock(path);
        // Starts empty, so a missing file becomes a one-record list.
        json list = json::array();
        std::string content;
        if (readFile(path, content)) {
            json parsed = parseJsonBoundedOrDiscarded(content);
            // An array is kept and extended. Unparsable content is moved aside and a fresh list is
            // started. Valid JSON that is neither an array nor null refuses the write, so nothing
            // is overwritten. Null behaves like an empty file.
            if (parsed.is_array()) {
                list = std::move(parsed);
            } else if (parsed.is_discarded()) {
                // Keep the damaged file for inspection instead of replacing it silently.
                std::string aside = path + ".corrupt-" + std::to_string(unixSecondsNow());
                std::error_code ec;
                fs::rename(path, aside, ec);
                if (ec) {
                    spdlog::warn("Usage: {} is not JSON and cannot be moved aside: {}", path, ec.message());
                    // If the damaged file cannot be moved aside, the record is dropped rather than
                    // overwriting the file.
                    return;
                }
                spdlog::warn("Usage: {} was not JSON; moved to {}", path, aside);
            } else if (!parsed.is_null()) {
                spdlog::warn("Usage: {} does not hold a list; record not stored", path);
                return;
            }
        }
        list.push_back(record);
        // Trims from the front. For example, 10005 entries lose the oldest 5.
        if (list.size() > kUsageRecordCap) {
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kUsageRecordCap));
        }
        std::string error;
        // The write happens while the lock is still held, so a concurrent append cannot interleave
        // between the read and the write.
        if (!writeFileAtomic(path, dumpJson(list), 0600, &error)) {
            spdlog::warn("Usage: cannot write {}: {}", path, error);
            return;
        }
    }
    // The log line is written after the lock is released, so logging never holds the file lock.
    try {
        json details = {
            {"model", jsonString(record, "model")},
            {"session", jsonString(record, "session")},
            {"prompt_tokens", jsonValue<std::int64_t>(record, "prompt_tokens", 0)},
            {"completion_tokens", jsonValue<std::int64_t>(record, "completion_tokens", 0)},
            {"billing", jsonString(record, "billing")},
        };
        LogBuffer::instance().info("usage", "Token usage recorded", details);
    } catch (const std::exception&) {
        // The record is stored; a failed log line changes nothing.
    }
}

json loadUsageHistory(int days, int hours) {
    std::string content;
    // A missing or unparsable file gives an empty array.
    if (!readFile(usageFilePath(), content)) return json::array();
    json parsed = parseJsonBoundedOrDiscarded(content);
    if (parsed.is_discarded()) return json::array();

    std::int64_t periodHours = 0;
    // `hours` wins over `days`: days 2 with hours 5 gives a 5-hour window.
    if (hours >= 1) {
        periodHours = hours;
    } else if (days >= 1) {
        periodHours = static_cast<std::int64_t>(days) * 24;
    } else {
        // With no window, the parsed document is returned as it is, whatever its type.
        return parsed;
    }
    // For example, hours 5 at now = 1,000,000 gives a cutoff of 982,000; stamps at or after it are
    // kept.
    std::int64_t cutoff = unixSecondsNow() - periodHours * 3600;

    json result = json::array();
    // Iterating an object walks its values, so an object whose values are records is filtered as
    // well.
    if (!parsed.is_array() && !parsed.is_object()) return result;
    for (const json& element : parsed) {
        if (!element.is_object()) continue;
        auto it = element.find("timestamp");
        // Only numeric time stamps count; any other value is left out.
        if (it == element.end() || !it->is_number()) continue;
        bool recent = false;
        if (it->is_number_float()) {
            // Fractional stamps are truncated, so 981999.9 compares as 981999 and is dropped
            // against a cutoff of 982,000.
            recent = std::trunc(it->get<double>()) >= static_cast<double>(cutoff);
        } else if (it->is_number_unsigned()) {
            // A negative cutoff admits every unsigned stamp, and the short-circuit keeps it from
            // being cast to a huge unsigned value.
            recent = cutoff < 0 || it->get<std::uint64_t>() >= static_cast<std::uint64_t>(cutoff);
        } else {
            recent = it->get<std::int64_t>() >= cutoff;
        }
        if (recent) result.push_back(element);
    }
    return result;
}

}  // namespace kelvox
