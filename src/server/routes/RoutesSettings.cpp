// The server's own state for the web UI: status, models, settings, the
// workspace and the in-memory event log.
//
// A settings change is checked whole before anything is applied, written to
// the settings file, and only then made live, so a refused or unsaved change
// leaves both the running server and the file as they were. Settings changes
// are serialised among themselves. The reply and the status never carry the
// API keys or the relay token, only whether they are set.
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/ModelRegistry.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/PlatformSettings.h"
#include "core/ServeSettings.h"
#include "core/StopToken.h"
#include "relay/RelayManager.h"
#include "server/ExactRoutes.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

constexpr const char* kSettingsCategory = "settings";
constexpr int kDefaultLogLimit = 500;

// The build identifier: 10 hexadecimal digits fixed when this file is compiled.
constexpr std::uint64_t fnv1a(const char* text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (; *text; ++text) hash = (hash ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
    return hash;
}

std::string buildId() {
    constexpr std::uint64_t id = fnv1a(__DATE__ " " __TIME__ " " KELVOX_VERSION) & 0xFFFFFFFFFFull;
    static const char* digits = "0123456789abcdef";
    std::string out(10, '0');
    for (int i = 9, shift = 0; i >= 0; --i, shift += 4) out[i] = digits[(id >> shift) & 0xF];
    return out;
}

bool isNodeRole(const std::string& role) {
    return role == "standalone" || role == "server" || role == "client";
}

// A JSON integer (signed or unsigned) as 64 bits; values beyond the signed
// range saturate, so no validator sees a wrapped value.
std::optional<std::int64_t> integerValue(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Member `key` of `body` when it is a string.
const json* textMember(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &*it : nullptr;
}

// Sets the live fields that a settings body names; a member of another type,
// or a node role outside the three words, is passed over.
void applyBody(ServeConfig& config, const json& body) {
    if (!body.is_object()) return;
    if (auto v = textMember(body, "model")) config.model = v->get<std::string>();
    if (auto v = textMember(body, "extra_model")) config.extra_model = v->get<std::string>();
    if (auto v = textMember(body, "media_model")) config.media_model = v->get<std::string>();
    if (auto v = textMember(body, "node_role"); v && isNodeRole(v->get<std::string>()))
        config.node_role = v->get<std::string>();
    if (auto v = textMember(body, "relay_server")) config.relay_server = v->get<std::string>();
    if (auto v = textMember(body, "relay_token")) config.relay_token = v->get<std::string>();
    if (auto v = textMember(body, "xai_api_key")) config.xai_api_key = v->get<std::string>();
}

// The platform settings of a body, validated into the form to store. Throws
// std::invalid_argument (or a file-system error) with the text for the user.
json validatedPlatformSettings(const json& body) {
    json out = json::object();
    if (!body.is_object()) return out;
    if (auto v = textMember(body, "services_workdir_root"))
        out["services_workdir_root"] = platformSettings::validateWorkdirRoot(v->get<std::string>());
    if (auto it = body.find("apps_db_size_cap_mb"); it != body.end())
        if (auto v = integerValue(*it)) out["apps_db_size_cap_mb"] = platformSettings::validateAppsDbSizeCapMb(*v);
    if (auto it = body.find("subagents_max_depth"); it != body.end())
        if (auto v = integerValue(*it)) out["subagents_max_depth"] = platformSettings::validateSubagentsMaxDepth(*v);
    return out;
}

// Writes the keys of the settings file that a change owns; see writeSettings.
void fillSettingsFile(json& file, const ServeConfig& config, const json& body, const json& platform) {
    const bool object = body.is_object();
    file["model"] = config.model;
    file["workspace"] = config.workspace;
    file["port"] = config.port;
    file["node_role"] = config.node_role;
    const auto optionalKey = [&](const char* key, const std::string& value) {
        if (!value.empty())
            file[key] = value;
        else if (object && body.contains(key))
            file.erase(key);
    };
    optionalKey("extra_model", config.extra_model);
    optionalKey("media_model", config.media_model);
    optionalKey("relay_server", config.relay_server);
    optionalKey("relay_token", config.relay_token);
    // The xAI key reaches the file only when the body carries it: a key taken
    // from the environment or the key store stays where it came from.
    if (object) {
        if (auto v = textMember(body, "xai_api_key")) {
            if (v->get<std::string>().empty())
                file.erase("xai_api_key");
            else
                file["xai_api_key"] = *v;
        }
    }
    for (const auto& [key, value] : platform.items()) file[key] = value;
}

// Parses a query parameter the way strtol does (leading blanks and a sign
// allowed, trailing text ignored); nothing when absent, not a number or out
// of [min, max].
std::optional<std::int64_t> queryInteger(const httplib::Request& req, const char* name, std::int64_t min,
                                         std::int64_t max) {
    if (!req.has_param(name)) return std::nullopt;
    const std::string text = req.get_param_value(name);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < min || value > max) return std::nullopt;
    return value;
}

class SettingsRoutes {
public:
    explicit SettingsRoutes(ServerContext context)
        : ctx_(context),
          fixedStatus_{{"build", buildId()},
                       {"services_workdir_root_default", platformSettings::defaultServicesWorkdirRoot()},
                       {"status", "running"}} {}

    // GET /api/status
    void status(const httplib::Request&, httplib::Response& res) {
        // Taken before the reply is built: a change made meanwhile makes the
        // next request build it again.
        const std::uint64_t generation = ctx_.config->generation();
        const int port = ctx_.actualPort ? ctx_.actualPort->load() : 0;
        // The settings file is looked at no more than once per
        // kStatusFileRecheck: an edit by another process shows within it.
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            if (statusKeptFor(generation, port) && now < statusRecheck_) {
                res.set_content(*statusBody_, "application/json");
                return;
            }
        }
        const FileStamp settingsFile = FileStamp::of(serveSettingsFilePath());
        {
            std::lock_guard<std::mutex> lock(statusMutex_);
            if (statusKeptFor(generation, port) && statusSettingsFile_ == settingsFile && !settingsFile.recent()) {
                statusRecheck_ = now + scaledInterval(kStatusFileRecheck);
                res.set_content(*statusBody_, "application/json");
                return;
            }
        }
        const platformSettings::Values platform = platformSettings::currentValues();
        json body = fixedStatus_;
        body["apps_db_size_cap_mb"] = platform.appsDbSizeCapMb;
        body["port"] = port;
        body["services_workdir_root"] = platform.servicesWorkdirRoot;
        body["subagents_max_depth"] = platform.subagentsMaxDepth;
        ctx_.config->read([&](const ServeConfig& config) {
            body["extra_model"] = config.extra_model;
            body["has_relay_token"] = !config.relay_token.empty();
            body["has_xai_key"] = !config.xai_api_key.empty();
            body["host"] = config.host;
            body["media_model"] = config.media_model;
            body["model"] = config.model;
            body["node_role"] = config.node_role;
            body["relay_server"] = config.relay_server;
            body["requested_port"] = config.port;
            body["session"] = config.session;
            body["workspace"] = config.workspace;
        });
        auto text = std::make_shared<const std::string>(dumpJson(body));
        res.set_content(*text, "application/json");
        std::lock_guard<std::mutex> lock(statusMutex_);
        statusBody_ = std::move(text);
        statusGeneration_ = generation;
        statusPort_ = port;
        statusSettingsFile_ = settingsFile;
        // A file changed within the last moments may change again unseen by
        // its stamp: look at it again on the next request.
        statusRecheck_ = settingsFile.recent() ? now : now + scaledInterval(kStatusFileRecheck);
    }

    // POST /api/models/refresh
    void refreshModels(const httplib::Request&, httplib::Response& res) {
        const std::string key = ctx_.config->snapshot().xai_api_key;
        if (key.empty()) return sendError(res, 400, "no API key configured");
        ModelRegistry::refreshModels(key);
        sendJson(res, json{{"refreshed", true}, {"count", ModelRegistry::listAll().size()}});
    }

    // GET /api/models
    void models(const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const ModelConfig& model : ModelRegistry::listAll()) {
            out.push_back(json{{"contextWindow", model.context_window},
                               {"defaultMaxTokens", model.max_tokens},
                               {"id", model.id},
                               {"reasoning", model.reasoning},
                               {"responsesApi", model.responses_api},
                               {"type", model.type}});
        }
        sendJson(res, out);
    }

    // POST /api/settings
    void saveSettings(const httplib::Request& req, httplib::Response& res) {
        // Any JSON is taken: what is not an object, or a member of another
        // type, changes nothing.
        const json body = parseRequestJson(req);
        if (body.is_discarded()) return sendError(res, 400, "invalid JSON");
        if (body.is_object() && textMember(body, "xai_api_key") && !isAdminRequest(req, ctx_.keyManager))
            return sendError(res, 403, "admin access required to change API keys");
        json platform;
        try {
            platform = validatedPlatformSettings(body);
        } catch (const std::exception& e) {
            return sendError(res, 400, std::string("invalid setting: ") + e.what());
        }

        ServeConfig before;
        ServeConfig after;
        json written;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            before = ctx_.config->snapshot();
            after = before;
            applyBody(after, body);
            std::string why;
            const bool saved = updateServeSettingsJson(
                [&](json& file) {
                    fillSettingsFile(file, after, body, platform);
                    written = file;
                    return true;
                },
                &why);
            if (!saved) return sendError(res, 500, "failed to save settings: " + why);
            ctx_.config->update([&](ServeConfig& live) { applyBody(live, body); });
        }

        // A saved relay token or node role resets the token relay clients
        // must present (an empty one accepts none); no thread starts or stops.
        if (body.is_object() && (textMember(body, "relay_token") || textMember(body, "node_role")))
            RelayManager::instance().setAcceptToken(ctx_.config->snapshot().relay_token);
        if (after.model != before.model) LogBuffer::instance().info(kSettingsCategory, "Model changed");
        if (after.xai_api_key != before.xai_api_key && !after.xai_api_key.empty())
            ModelRegistry::refreshModels(after.xai_api_key);
        LogBuffer::instance().info(kSettingsCategory, "Settings updated");

        json shown = written;
        shown.erase("xai_api_key");
        shown.erase("vultr_api_key");
        shown.erase("relay_token");
        shown["has_xai_key"] = !ctx_.config->snapshot().xai_api_key.empty();
        sendJson(res, json{{"saved", true}, {"settings", std::move(shown)}});
    }

    // POST /api/settings/workspace
    void changeWorkspace(const httplib::Request& req, httplib::Response& res) {
        const std::string path = JsonBody::parse(req).stringOr("workspace", "");
        if (path.empty()) return sendError(res, 400, "workspace path required");
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
        if (ec) return sendError(res, 400, "invalid path: " + ec.message());
        if (!std::filesystem::is_directory(resolved, ec)) return sendError(res, 400, "path is not a directory");
        const std::string workspace = resolved.string();
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            ctx_.config->update([&](ServeConfig& live) { live.workspace = workspace; });
        }
        LogBuffer::instance().info(kSettingsCategory, "Workspace changed");
        sendJson(res, json{{"success", true}, {"workspace", workspace}});
    }

    // GET /api/logs?limit=&since=
    void logs(const httplib::Request& req, httplib::Response& res) {
        const int limit = static_cast<int>(
            queryInteger(req, "limit", std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
                .value_or(kDefaultLogLimit));
        const std::int64_t since = queryInteger(req, "since", std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max())
                                       .value_or(0);
        LogBuffer& buffer = LogBuffer::instance();
        sendJson(res, json{{"entries", buffer.getEntries(limit, since)}, {"total", buffer.size()}});
    }

    // POST /api/logs/clear
    void clearLogs(const httplib::Request&, httplib::Response& res) {
        LogBuffer::instance().clear();
        sendJson(res, json{{"cleared", true}});
    }

private:
    // Whether the kept status reply was built for these settings and port;
    // the caller holds statusMutex_.
    bool statusKeptFor(std::uint64_t generation, int port) const {
        return statusBody_ && statusGeneration_ == generation && statusPort_ == port;
    }

    ServerContext ctx_;
    const json fixedStatus_;  // the members of the status that never change
    // The last status reply, with what it was built from.
    std::mutex statusMutex_;  // guards the status members below
    std::shared_ptr<const std::string> statusBody_;
    std::uint64_t statusGeneration_ = 0;
    int statusPort_ = 0;
    FileStamp statusSettingsFile_;
    std::chrono::steady_clock::time_point statusRecheck_{};
    static constexpr std::chrono::milliseconds kStatusFileRecheck{1000};
    // Serialises the changes of the settings and the workspace, so that the
    // file written by one change holds what the others made live.
    std::mutex writeMutex_;
};

}  // namespace

void registerSettingsRoutes(httplib::Server& server, ServerContext context) {
    auto routes = std::make_shared<SettingsRoutes>(context);
    registerExactGet(server, context.exactRoutes, "/api/status",
                     [routes](const httplib::Request& req, httplib::Response& res) { routes->status(req, res); });
    bindRoutes(server, context,
               {
                   {Method::Post, "/api/models/refresh", &SettingsRoutes::refreshModels},
                   {Method::Get, "/api/models", &SettingsRoutes::models},
                   {Method::Post, "/api/settings", &SettingsRoutes::saveSettings},
                   {Method::Post, "/api/settings/workspace", &SettingsRoutes::changeWorkspace},
                   {Method::Get, "/api/logs", &SettingsRoutes::logs},
                   {Method::Post, "/api/logs/clear", &SettingsRoutes::clearLogs},
               },
               routes);
}

}  // namespace kelvox
