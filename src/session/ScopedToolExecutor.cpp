/*
 * Puts a chain of checks from the Scope in front of ToolExecutor::execute. The checks are the tool
 * allow-list, a refusal of unchecked file-changing tools when paths are limited, a required "path"
 * for write tools, and containment of the canonical target in an allowed path. Last comes a lease
 * on that target, held while the inner call runs. Tools outside writeToolNames go to the base
 * executor after the first two checks, so only write tools take a lease. Each refusal is returned
 * as a JSON error string rather than thrown.
 */
#include "session/ScopedToolExecutor.h"

#include <algorithm>
#include <utility>

#include "core/Json.h"
#include "core/Paths.h"
#include "session/LeaseManager.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

// {"error": code, "message": message} with the members of `extra` added.
std::string jsonErr(const std::string& code, const std::string& message, const json& extra) {
    // error and message are set first and extra is merged after them, so an extra member with
    // either name replaces them.
    json out = json::object();
    out["error"] = code;
    out["message"] = message;
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) out[key] = value;
    return dumpJson(out);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Tools that change files without a "path" argument this executor could
// check: with allowed paths set they would walk around the scope. The tool
// workshop's tools write scripts that later runs, scoped or not, execute.
bool changesFilesUnchecked(const std::string& name) {
    return name == "run_shell" || name == "run_tests" || name == "undo_edit" || name == "create_tool" ||
           name == "modify_tool" || name == "delete_tool" || ToolRegistry::isCustomTool(name);
}

std::string requestedPath(const std::string& arguments) {
    // Bounded parse. Anything but an object, or a path that is missing or not a string, gives
    // empty, which execute reports as path_required.
    const json args = parseJsonBoundedOrDiscarded(arguments);
    if (!args.is_object()) return {};
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Gives the lease back when the call ends, also by an exception.
struct LeaseHold {
    // Holds references, so the task id and key must outlive the hold. In execute they are the
    // scope member and a local declared before it.
    const std::string& taskId;
    const std::string& key;
    // LeaseManager::release catches its own database errors, so this destructor does not throw
    // from them.
    ~LeaseHold() { LeaseManager::release(taskId, key); }
};

}  // namespace

ScopedToolExecutor::ScopedToolExecutor(const std::string& workspace, Mode mode, Scope scope, AskUserCallback askUser)
    : ToolExecutor(workspace, mode, std::move(askUser)), scope_(std::move(scope)) {}

const std::unordered_set<std::string>& ScopedToolExecutor::writeToolNames() {
    static const std::unordered_set<std::string> kWrites = {"write_file", "edit_file", "append_file", "delete_file",
                                                            "insert_line"};
    return kWrites;
}

std::string ScopedToolExecutor::canonicalTarget(const std::string& workspace, const std::string& path) {
    // Empty past the link limit, so it lies within no allowed path.
    return resolvePathStrict(resolveWorkspacePath(workspace, path)).value_or(std::string());
}

std::string ScopedToolExecutor::execute(const std::string& name, const std::string& arguments) {
    // An empty allow-list lets every tool pass this check.
    if (!scope_.allowed_tools.empty() && !contains(scope_.allowed_tools, name)) {
        return jsonErr("tool_not_allowed", "sub-agent is not permitted to call '" + name + "'",
                       json{{"allowed", scope_.allowed_tools}, {"name", name}});
    }
    // Example: allowed_paths {"src"} with an empty allow-list refuses run_shell. Adding
    // "run_shell" to allowed_tools lets it through, because naming a tool explicitly lifts this
    // check.
    if (!scope_.allowed_paths.empty() && changesFilesUnchecked(name) && !contains(scope_.allowed_tools, name)) {
        return jsonErr("tool_not_allowed",
                       "sub-agent with allowed_paths may not call '" + name +
                           "': it changes files outside the path check unless allowed_tools names it",
                       json{{"allowed", scope_.allowed_tools}, {"name", name}});
    }
    if (!writeToolNames().contains(name)) return ToolExecutor::execute(name, arguments);

    const std::string requested = requestedPath(arguments);
    if (requested.empty()) {
        return jsonErr("path_required", "write tool requires a 'path' field", json{{"tool", name}});
    }
    const std::string target = canonicalTarget(workspace, requested);
    if (!scope_.allowed_paths.empty()) {
        const bool inside = std::any_of(scope_.allowed_paths.begin(), scope_.allowed_paths.end(),
                                        [&](const std::string& entry) {
                                            // Each allowed entry is canonicalised the same way as
                                            // the target, on every call, so a linked entry and the
                                            // folder it points to compare equal.
                                            return pathWithin(target, canonicalTarget(workspace, entry));
                                        });
        if (!inside) {
            return jsonErr("path_not_allowed", "write is outside sub-agent's allowed_paths",
                           json{{"allowed_paths", scope_.allowed_paths}, {"path", target}});
        }
    }

    // Built from the canonical target, so two spellings of one file, relative or through a link,
    // share one lease.
    const std::string key = "path:" + target;
    const LeaseAcquireResult lease = LeaseManager::acquire(scope_.task_id, key, scope_.lease_ttl_seconds);
    if (!lease.acquired) {
        return jsonErr("resource_locked", "another sub-agent holds the lease on this resource",
                       json{{"expires_at", lease.holder_expires_at},
                            {"holder", lease.holder},
                            {"resource", key},
                            {"tool", name}});
    }
    // Declared only after a successful acquire, so release runs only for a lease actually taken,
    // including when the inner call throws.
    LeaseHold hold{scope_.task_id, key};
    return ToolExecutor::execute(name, arguments);
}

}  // namespace kelvox
