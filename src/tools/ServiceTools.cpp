// The agent's service tools: create, manage (start, stop, restart), list and
// delete services and read their logs. They work on the same `services` rows
// as the service routes and start and stop services through the service
// manager. A start the manager refuses is reported as a failure.
#include "core/TimeUtil.h"
#include "tools/BuiltinTools.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "core/Database.h"
#include "core/Json.h"
#include "services/ServiceManager.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// The configuration member a checked type needs; empty for the other types.
const char* requiredMember(const std::string& type) {
    // Only these three types are checked. process, bot, custom and any unknown type get the empty
    // string, so callers skip the check by testing its first character.
    if (type == "rss_feed") return "url";
    if (type == "scheduled_prompt") return "prompt";
    if (type == "custom_script") return "script";
    return "";
}

// A missing key gives an empty string, so an absent member and an empty one both fail the
// required-member check. A config that is not an object also throws here, and the executor turns
// that exception into an error result.
std::string memberText(const json& config, const char* key) {
    return config.value(key, std::string());  // throws for an object member that is not text
}

}  // namespace

// The checks run in this order: name, then config, then the type's required member. Only after all
// three pass is a row inserted with status 'stopped', so creating a service never starts it.
std::string toolCreateService(ToolExecutor&, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    // The default type "custom" has no required member, so such a service passes with any
    // non-empty config object.
    const std::string type = getStringArg(args, "type", "custom");
    const std::string description = getStringArg(args, "description");
    const json* config = nullptr;
    // config counts only when it is present, an object and not empty. {}, an array or a string all
    // reach the error below, which lists the fields each type needs. The pointer refers into args,
    // which outlives this call.
    if (auto it = args.find("config"); it != args.end() && it->is_object() && !it->empty()) config = &*it;
    if (config == nullptr) {
        return toolResult(json{
            {"error", "config object is REQUIRED. A service without config will fail on start."},
            {"required_fields_by_type",
             {{"rss_feed", {"url", "interval_seconds"}},
              {"scheduled_prompt", {"prompt", "interval_seconds"}},
              {"custom_script", {"script", "interval_seconds"}}}},
            {"example",
             {{"prompt", "Summarize today's top 5 war-related news stories"}, {"interval_seconds", 3600}}},
        });
    }
    const char* member = requiredMember(type);
    // For example, type "rss_feed" with config {"interval_seconds": 300} gives member "url",
    // memberText returns "" and the call fails. interval_seconds itself is never checked here,
    // although the error above lists it.
    if (*member != '\0' && memberText(*config, member).empty())
        return toolError(type + " service requires '" + member + "' in config");

    // One timestamp serves as the id prefix ("<millis>-<uuid>") and as both created_at and
    // updated_at, because ?6 is bound twice.
    const std::int64_t now = unixMillis();
    const std::string id = std::to_string(now) + "-" + generateUuid();
    // The config is stored as dumped JSON text. manage_service parses it back from this column on
    // every start.
    mainDatabase().execute(
        "INSERT INTO services (id, name, description, type, config, status, created_at, updated_at, "
        "created_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'stopped', ?6, ?6, 'agent')",
        {id, name, description, type, dumpJson(*config), std::to_string(now)});
    return toolResult(json{{"status", "ok"},
                           {"id", id},
                           {"type", type},
                           {"message", "Service created: " + name + ". Use manage_service with id='" + id +
                                           "' and action='start' to start it."}});
}

// The row is looked up before the action is checked, so an unknown id is reported even when the
// action is also invalid.
std::string toolManageService(ToolExecutor&, const json& args) {
    const std::string id = getStringArg(args, "id");
    const std::string action = getStringArg(args, "action");
    if (id.empty() || action.empty()) return R"({"error": "id and action required"})";
    Database& db = mainDatabase();
    const json row = db.queryOne("SELECT id, name, type, config FROM services WHERE id = ?1", {id});
    if (row.is_null()) {
        // The not-found answer carries up to five of the most recently updated services to help
        // the caller pick a valid id.
        return toolResult(
            json{{"error", "Service not found with id '" + id + "'"},
                 {"available_services",
                  db.query("SELECT id, name, type, status FROM services ORDER BY updated_at DESC LIMIT 5")}});
    }
    ServiceManager& manager = ServiceManager::instance();
    // Returns an empty string when the manager accepts the start and the error result text when it
    // refuses. start and restart share it so both report a refusal the same way.
    auto start = [&]() -> std::string {
        const ServiceManager::StartResult r = manager.startService(id);
        if (!r.started()) return toolError("Service did not start: " + r.reason);
        return {};
    };
    if (action == "start") {
        // The stored config is checked again at every start, not only at creation. Stored text
        // that does not parse throws, and that exception becomes an error result.
        const json config = parseJsonBounded(row.at("config").get<std::string>());
        const std::string type = row.at("type").get<std::string>();
        const char* member = requiredMember(type);
        if (*member != '\0' && memberText(config, member).empty())
            return toolError("Cannot start: " + type + " service has no '" + member +
                             "' in config. Update the service config first.");
        // The row is set to 'running' only after the manager accepts. On a refusal the row keeps
        // its previous status and updated_at.
        if (std::string refused = start(); !refused.empty()) return refused;
        db.execute("UPDATE services SET status = 'running', updated_at = ?1 WHERE id = ?2",
                   {std::to_string(unixMillis()), id});
    } else if (action == "stop") {
        // The row is marked 'stopped' whether or not the manager had the service running.
        manager.stopService(id);
        db.execute("UPDATE services SET status = 'stopped', updated_at = ?1 WHERE id = ?2",
                   {std::to_string(unixMillis()), id});
    } else if (action == "restart") {
        // restart writes no status or updated_at to the row and skips the config check that start
        // performs.
        manager.stopService(id);
        if (std::string refused = start(); !refused.empty()) return refused;
    } else {
        return R"({"error": "action must be start, stop, or restart"})";
    }
    return toolResult(json{{"status", "ok"}, {"action", action}, {"service_id", id}});
}

// For each row, live_status is "running" when the manager reports the service running; otherwise
// it falls back to the stored status. For example, a row stored as 'stopped' whose service the
// manager reports running shows "running".
std::string toolListServices(ToolExecutor&, const json&) {
    json rows = mainDatabase().query(
        "SELECT id, name, description, type, status, last_run, pid, started_at, restart_count, "
        "last_exit_code "
        "FROM services ORDER BY updated_at DESC");
    ServiceManager& manager = ServiceManager::instance();
    for (json& row : rows) {
        const std::string id = jsonString(row, "id");
        row["live_status"] = manager.isRunning(id) ? json("running") : row["status"];
        json process = manager.processStatus(id);
        // The process member is added only when the manager returns a non-null status for that id.
        if (!process.is_null()) row["process"] = std::move(process);
    }
    // The count is taken before rows is moved into the result.
    const std::size_t count = rows.size();
    return toolResult(json{{"services", std::move(rows)}, {"count", count}});
}

std::string toolDeleteService(ToolExecutor&, const json& args) {
    const std::string id = getStringArg(args, "id");
    if (id.empty()) return R"({"error": "id required"})";
    Database& db = mainDatabase();
    const json row = db.queryOne("SELECT id, name FROM services WHERE id = ?1", {id});
    // An unknown id returns here without calling the manager or touching any table.
    if (row.is_null()) return toolError("Service not found with id '" + id + "'.");
    // The service is stopped before its rows are removed. Its logs are deleted first, then its
    // service row.
    ServiceManager::instance().stopService(id);
    db.execute("DELETE FROM service_logs WHERE service_id = ?1", {id});
    db.execute("DELETE FROM services WHERE id = ?1", {id});
    return toolResult(
        json{{"status", "ok"}, {"message", "Service '" + jsonString(row, "name") + "' deleted"}});
}

std::string toolTailServiceLogs(ToolExecutor&, const json& args) {
    const std::string id = getStringArg(args, "id");
    if (id.empty()) return R"({"error": "id required"})";
    // lines comes from a JSON number through getIntArg or from non-empty text through std::stoi,
    // which reads the leading number ("20abc" gives 20). Other types and empty text keep 50.
    int lines = 50;
    if (auto it = args.find("lines"); it != args.end()) {
        if (it->is_number()) {
            lines = getIntArg(args, "lines", 50);
        } else if (it->is_string() && !it->get<std::string>().empty()) {
            lines = std::stoi(it->get<std::string>());  // throws for text that is not a number
        }
    }
    // The value is clamped to 1..500, so 0 or -5 become 1 and 1000 becomes 500.
    lines = std::clamp(lines, 1, 500);
    const std::string level = getStringArg(args, "level");
    Database& db = mainDatabase();
    const json row = db.queryOne("SELECT id, name, status FROM services WHERE id = ?1", {id});
    if (row.is_null()) return toolError("Service not found with id '" + id + "'");
    // level is compared as exact text and is not checked against the names the tool description
    // offers. The bound order is id, lines, level, matching ?1, ?2, ?3.
    json logs = level.empty()
                    ? db.query(
                          "SELECT id, timestamp, level, message FROM service_logs WHERE service_id = ?1 "
                          "ORDER BY id DESC LIMIT ?2",
                          {id, std::to_string(lines)})
                    : db.query(
                          "SELECT id, timestamp, level, message FROM service_logs WHERE service_id = ?1 "
                          "AND level = ?3 ORDER BY id DESC LIMIT ?2",
                          {id, std::to_string(lines), level});
    std::reverse(logs.begin(), logs.end());
    ServiceManager& manager = ServiceManager::instance();
    const std::size_t count = logs.size();
    // live_status follows the same rule as list_services.
    json out{
        {"service_id", id},        {"service_name", row["name"]},
        {"status", row["status"]}, {"live_status", manager.isRunning(id) ? json("running") : row["status"]},
        {"logs", std::move(logs)}, {"count", count}};
    json process = manager.processStatus(id);
    if (!process.is_null()) out["process"] = std::move(process);
    return toolResult(out);
}

namespace {

// clang-format off
// The description of create_service's `config`: one line per service type.
const char* const kServiceConfigDescription =
    "REQUIRED configuration object. Fields depend on type:\n"
    R"(- process: {"runtime": "python"|"node"|"bin", "entrypoint": "<script-or-binary>", "args": [...], )"
    R"("env": {"KEY": "value" or "vault:<name>"}, )"
    R"("working_dir": "<path, rel to ~/.kelvox/services/<id>/ or absolute>", )"
    R"("restart": {"policy": "always"|"on_failure"|"never", "backoff_initial_ms": 1000, )"
    R"("backoff_max_ms": 60000, "max_restarts_per_hour": 20}}. )"
    R"(For long-running daemons like Discord bots. )"
    R"(Use env values of the form 'vault:<name>' to inject secrets stored via vault_store.)"
    "\n"
    R"(- rss_feed: {"url": "<feed_url>", "interval_seconds": 300})"
    "\n"
    R"(- scheduled_prompt: {"prompt": "<the prompt text to execute each interval>", "interval_seconds": 3600})"
    "\n"
    R"(- custom_script: {"script": "<shell command or script path>", "interval_seconds": 60})"
    "\n"
    R"(- bot/custom: {"interval_seconds": 60, ...custom fields})"
    "\n"
    "The config object MUST include the required fields for the chosen type or the service will fail "
    "immediately.";
// clang-format on

}  // namespace

// Background services.
std::vector<BuiltinTool> serviceTools() {
    using enum Mode;
    // create, manage and delete need Agent mode. list and tail have Question as their minimum, so
    // every mode offers them.
    return {
        {toolCreateService, "create_service", Agent,
         "Create a background service. Use 'process' for a long-running daemon (Python/Node/binary) that "
         "should stay up 24/7 with automatic restart (e.g. a Discord bot). Use "
         "'rss_feed'/'scheduled_prompt'/'custom_script' for interval-based tick services. IMPORTANT: The "
         "'config' parameter is REQUIRED and must include type-specific fields or the service will fail when "
         "started.",
         {{"name", "string", "Service name"},
          {"type", "string", "Service type: process, rss_feed, scheduled_prompt, custom_script, bot, custom"},
          {"description", "string", "What this service does"},
          {"config", "object", kServiceConfigDescription}},
         {"name", "type", "config"}},

        {toolManageService, "manage_service", Agent,
         "Start, stop, or restart a background service. The service config is validated before start -- "
         "services with missing required config fields (e.g. no 'prompt' for scheduled_prompt) will be "
         "rejected.",
         {{"id", "string", "Service ID returned by create_service"},
          {"action", "string", "Action: start, stop, or restart"}},
         {"id", "action"}},

        {toolDeleteService, "delete_service", Agent,
         "Delete a background service. Automatically stops the service if running, removes all logs, and "
         "deletes the service record. This cannot be undone.",
         {{"id", "string", "Service ID to delete"}},
         {"id"}},

        {toolListServices, "list_services", Question,
         "List all background services with their IDs, names, types, and current status.",
         {},
         {}},

        {toolTailServiceLogs, "tail_service_logs", Question,
         "Return the most-recent log lines for a background service (Python/Node process, scheduled prompt, "
         "RSS feed, etc.). Use this to diagnose why a service crashed, what it's currently printing to stdout, "
         "or to confirm a fix landed after restart. Safe in Question mode (read-only).",
         {{"id", "string", "Service ID returned by create_service / list_services"},
          {"lines", "integer", "Number of most-recent log lines to return (default 50, max 500)"},
          {"level", "string",
           "Optional severity filter: one of 'debug', 'info', 'warn', 'error'. Omit for all levels."}},
         {"id"}},
    };
}
// clang-format on

}  // namespace kelvox
