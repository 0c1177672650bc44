// spawn_subagent, wait_subagent, cancel_subagent and list_subagents: the
// model's handle on sub-agent tasks, all through the process-wide
// SubAgentManager. A run without the server (headless) has no settings
// handed to the manager and no open database: spawns that pass the depth
// checks answer not_configured, lists are empty, waits answer "unknown".
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "session/SubAgentManager.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

std::vector<std::string> stringElements(const json& args, const char* key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// A count argument: a JSON number, or a decimal text (std::stoi: leading
// blanks and a sign allowed, reading stops at the first non-digit; a text
// that does not start with a number or leaves the int range throws, which
// the executor reports). Absent, empty or of another type: the default.
int countArg(const json& args, const char* key, int fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    if (it->is_number()) return getIntArg(args, key, fallback);
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        if (text.empty()) return fallback;
        return std::stoi(text);
    }
    return fallback;
}

}  // namespace

std::string toolSpawnSubagent(ToolExecutor& ex, const json& args) {
    SubAgentManager::SpawnOptions options;
    options.goal = getStringArg(args, "goal");
    if (options.goal.empty()) return R"({"error": "goal required"})";
    options.allowed_paths = stringElements(args, "allowed_paths");
    options.allowed_tools = stringElements(args, "allowed_tools");
    options.parent_task_id = ex.parentTaskId;
    options.parent_depth = ex.depth;
    options.session_id = ex.sessionId;
    options.parent_conv_id = ex.parentConvId;
    options.model = getStringArg(args, "model");

    const auto r = SubAgentManager::instance().spawn(options);
    if (!r.ok) {
        return toolResult(json{{"error", r.error},
                               {"message", r.message},
                               {"max_depth", r.max_depth},
                               {"attempted_depth", r.depth}});
    }
    return toolResult(
        json{{"task_id", r.task_id}, {"depth", r.depth}, {"max_depth", r.max_depth}, {"status", "pending"}});
}

std::string toolWaitSubagent(ToolExecutor&, const json& args) {
    const std::string taskId = getStringArg(args, "task_id");
    if (taskId.empty()) return R"({"error": "task_id required"})";
    const int timeout = countArg(args, "timeout_ms", 60000);
    const auto r = SubAgentManager::instance().waitFor(taskId, timeout);

    json out{{"task_id", r.id},
             {"status", r.status},
             {"depth", r.depth},
             {"parent_task_id", r.parent_task_id},
             {"goal", r.goal},
             {"created_at", r.created_at},
             {"started_at", r.started_at},
             {"finished_at", r.finished_at},
             {"cancel_requested", r.cancel_requested}};
    if (!r.error.empty()) out["error"] = r.error;
    const json result = r.resultValue();
    if (!result.is_null()) out["result"] = result;
    if (result.is_object() && result.contains("usage") && result["usage"].is_object()) {
        out["usage"] = result["usage"];
    } else {
        out["usage"] = json{{"prompt_tokens", r.prompt_tokens}, {"completion_tokens", r.completion_tokens}};
    }
    return toolResult(out);
}

std::string toolCancelSubagent(ToolExecutor&, const json& args) {
    const std::string taskId = getStringArg(args, "task_id");
    if (taskId.empty()) return R"({"error": "task_id required"})";
    const bool signalled = SubAgentManager::instance().cancel(taskId);
    return toolResult(json{{"task_id", taskId}, {"signalled", signalled}});
}

std::string toolListSubagents(ToolExecutor&, const json& args) {
    const std::string status = getStringArg(args, "status");
    int limit = countArg(args, "limit", 50);
    if (limit < 1) limit = 1;
    if (limit > 500) limit = 500;
    json items = json::array();
    for (const auto& r : SubAgentManager::instance().list(status, limit)) {
        items.push_back(json{{"task_id", r.id},
                             {"parent_task_id", r.parent_task_id},
                             {"goal", r.goal},
                             {"status", r.status},
                             {"depth", r.depth},
                             {"created_at", r.created_at},
                             {"started_at", r.started_at},
                             {"finished_at", r.finished_at},
                             {"cancel_requested", r.cancel_requested}});
    }
    const std::size_t count = items.size();
    return toolResult(
        json{{"subagents", std::move(items)}, {"count", count}, {"max_depth", platformSettings::subagentsMaxDepth()}});
}

}  // namespace kelvox
