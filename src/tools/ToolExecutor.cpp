#include "tools/ToolExecutor.h"

#include <exception>
#include <utility>

#include "core/Json.h"
#include "tools/BuiltinTools.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// Handlers with no row in the catalogue: one is reached only when a custom
// tool takes its name, and then it runs in place of that custom tool.
struct UnlistedHandler {
    const char* name;
    ToolHandler run;
};
constexpr UnlistedHandler kUnlisted[] = {{"update_project_notes", toolUpdateProjectNotes}};

std::string dispatch(ToolExecutor& ex, const std::string& name, const std::string& arguments,
                     const json& args) {
    if (const ToolHandler run = builtinToolHandler(name)) return run(ex, args);
    for (const UnlistedHandler& unlisted : kUnlisted)
        if (name == unlisted.name) return unlisted.run(ex, args);
    // A custom tool never takes a built-in's name.
    if (!isBuiltinToolName(name) && ToolRegistry::isCustomTool(name))
        return runCustomTool(ex, name, arguments, args);
    // A name the catalogue holds but this build has no handler for (tool
    // families not available yet) answers like an unknown tool.
    return toolError("Unknown tool: " + name);
}

}  // namespace

ToolExecutor::ToolExecutor(const std::string& workspace, Mode mode, AskUserCallback askUser)
    : workspace(workspace), mode(mode), askUser(std::move(askUser)) {}

ToolExecutor::~ToolExecutor() = default;

std::string ToolExecutor::execute(const std::string& name, const std::string& arguments) {
    if (!ToolRegistry::hasTool(name, mode)) return toolError("Unknown tool: " + name);

    json args = json::object();
    if (!arguments.empty()) {
        try {
            args = parseJsonBounded(arguments);
        } catch (const json::exception& e) {
            return toolError(std::string("Invalid JSON arguments: ") + e.what());
        }
    }

    try {
        return dispatch(*this, name, arguments, args);
    } catch (const std::exception& e) {
        return toolError(e.what());
    } catch (...) {
        return toolError("Tool failed with an unknown error");
    }
}

ToolOutcome ToolExecutor::run(const std::string& name, const std::string& arguments) {
    return ToolOutcome::fromText(execute(name, arguments));
}

}  // namespace kelvox
