#pragma once
// ScopedToolExecutor: the tool executor of one sub-agent run. Before a call
// reaches the ordinary executor it enforces the limits the spawner set:
//
// - the tool must be on the task's allow-list (when the list is not empty);
// - with allowed paths set, tools that change files without naming them in a
//   path the executor can check (run_shell, run_tests, undo_edit, custom
//   tools, and create_tool, modify_tool and delete_tool, whose scripts later
//   runs execute) run only when the allow-list names them;
// - a write tool must name its target in "path"; the target, resolved like
//   the tool resolves it (against the workspace) and then with every symbolic
//   link followed, must lie inside one allowed path, compared by whole path
//   components;
// - the call holds the lease "path:" + that canonical target for its length,
//   so two sub-agents never write one file at once.
//
// A refusal is the call's JSON result ({"error": code, "message", ...}), fed
// to the model like any other result. Used by its run's thread only.
#include <string>
#include <unordered_set>
#include <vector>

#include "tools/ToolExecutor.h"

namespace kelvox {

class ScopedToolExecutor : public ToolExecutor {
public:
    struct Scope {
        std::string task_id;                 // leases are taken in its name
        int depth = 0;                       // kept, not read here
        std::vector<std::string> allowed_paths;  // empty: no path restriction
        std::vector<std::string> allowed_tools;  // empty: every tool
        int lease_ttl_seconds = 300;
    };

    ScopedToolExecutor(const std::string& workspace, Mode mode, Scope scope, AskUserCallback askUser);

    std::string execute(const std::string& name, const std::string& arguments) override;

    // The tools whose "path" is checked and leased.
    static const std::unordered_set<std::string>& writeToolNames();
    // The canonical form of a write target `path` for `workspace`: the tool's
    // own resolution, then every symbolic link followed; empty when more links
    // than the system follows stand in the way.
    static std::string canonicalTarget(const std::string& workspace, const std::string& path);

    const Scope& scope() const { return scope_; }

private:
    Scope scope_;
};

}  // namespace kelvox
