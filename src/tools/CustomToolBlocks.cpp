// create_tool, modify_tool, delete_tool and list_custom_tools, and the run of
// a custom tool by its name. The files and the interpreter are in
// CustomTools.h; the catalogue entry goes through ToolRegistry.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/TimeUtil.h"
#include "tools/CustomTools.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Bounds each custom tool run; the timeout message in runCustomTool repeats this value as text, so
// the two change together.
constexpr int kRunTimeoutSeconds = 120;

// Shared error result for a name that fails isValidCustomToolName, used by create, modify and run.
std::string invalidName(const std::string& name) {
    return toolError("Invalid tool name: " + name +
                     " (a custom tool name holds only letters, digits and underscores)");
}

// The JSON Schema of a create_tool "parameters" list.
json parameterSchema(const json& args) {
    // Starts from an empty object schema, which is also the answer when args has no "parameters"
    // array, so a tool without parameters still gets a valid schema.
    json schema = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
    if (!args.is_object() || !args.contains("parameters") || !args["parameters"].is_array()) return schema;
    for (const json& param : args["parameters"]) {
        // The throw leaves toolCreateTool before any file is written, and ToolExecutor::execute
        // turns it into an error result.
        if (!param.is_object()) throw std::invalid_argument("Each element of parameters must be an object");
        const std::string name = getStringArg(param, "name");
        // An element without a name is skipped; a repeated name overwrites the earlier property
        // but is pushed to "required" again, e.g. two {"name":"q","required":true} give one
        // property q and required ["q","q"].
        if (name.empty()) continue;
        schema["properties"][name] = {{"description", getStringArg(param, "description")},
                                      {"type", getStringArg(param, "type", "string")}};
        if (getBoolArg(param, "required", false)) schema["required"].push_back(name);
    }
    return schema;
}

}  // namespace

std::string toolCreateTool(ToolExecutor&, const json& args) {
    std::string name = getStringArg(args, "name");
    const std::string description = getStringArg(args, "description");
    const std::string script = getStringArg(args, "script");
    if (name.empty() || script.empty()) return R"({"error": "name and script required"})";
    // The prefix is added only when missing, so "weather" and "custom_weather" both name
    // custom_weather.
    if (!name.starts_with("custom_")) name = "custom_" + name;
    // Checked after prefixing, so the prefix never lets a bad name pass: "a/b" becomes
    // "custom_a/b" and is refused.
    if (!isValidCustomToolName(name)) return invalidName(name);
    const json parameters = parameterSchema(args);

    const std::string scriptPath = customToolScriptPath(name);
    const json definition = {{"name", name},
                             {"description", description},
                             {"parameters", parameters},
                             {"script_path", scriptPath},
                             {"created_by", "ai"},
                             {"created_at", utcTimestamp()}};
    {
        // Writing both files and registering happen under one lock, so a concurrent modify or
        // delete runs wholly before or after them.
        auto lock = customToolFilesLock();
        std::string error;
        if (!writeCustomToolFiles(name, script, definition, &error))
            return toolError("Cannot save tool " + name + ": " + error);
        // Registered only after both files are written; a failed write returns before the
        // catalogue changes.
        ToolRegistry::registerCustomTool(customToolEntry(name, description, parameters));
    }
    return toolResult({{"description", description},
                       {"name", name},
                       {"note", "Tool is now available for use in this and future sessions."},
                       {"script_path", scriptPath},
                       {"status", "ok"}});
}

std::string toolModifyTool(ToolExecutor&, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    // Checked under the lock, so a delete in between is not undone.
    auto lock = customToolFilesLock();
    // Registry membership decides first; the name check that follows still refuses an entry with
    // an unsafe name before any path is built from it.
    if (!ToolRegistry::isCustomTool(name))
        return R"({"error": "Can only modify custom tools, not built-in"})";
    if (!isValidCustomToolName(name)) return invalidName(name);
    const std::string description = getStringArg(args, "description");
    const std::string script = getStringArg(args, "script");
    const std::string scriptPath = customToolScriptPath(name);
    const std::string definitionPath = customToolDefinitionPath(name);

    // A missing definition file leaves this empty object, so the rewritten definition holds only
    // description and updated_at, and the tool is re-registered with empty parameters.
    json definition = json::object();
    std::error_code ec;
    if (fs::exists(definitionPath, ec)) {
        // Rewriting a damaged definition would lose whatever it still holds.
        std::string text;
        if (!readFile(definitionPath, text)) return toolError("Cannot read the definition of " + name);
        definition = parseJsonBoundedOrDiscarded(text);
        if (!definition.is_object())
            return toolError("Cannot modify " + name + ": its definition file " + definitionPath +
                             " is not a JSON object; delete and create the tool again");
    }
    // An empty description keeps the stored one; likewise an empty script leaves the script file
    // untouched.
    if (!description.empty()) definition["description"] = description;

    if (!script.empty()) {
        std::string oldScript;
        // The old script goes to the undo log under its normalized path before being overwritten;
        // a missing or unreadable old script is not recorded.
        if (fs::exists(scriptPath, ec) && readFile(scriptPath, oldScript))
            saveUndoEntry(fs::path(scriptPath).lexically_normal().string(), oldScript);
        std::string why;
        if (!writeFileAtomic(scriptPath, script, 0644, &why))
            return toolError("Cannot write the script of " + name + ": " + why);
    }
    // Written even when neither description nor script changed, so a bare modify only refreshes
    // the timestamp.
    definition["updated_at"] = utcTimestamp();
    std::string why;
    if (!writeFileAtomic(definitionPath, dumpJson(definition, 2), 0644, &why))
        return toolError("Cannot write the definition of " + name + ": " + why);

    // The catalogue entry is rebuilt from the stored definition, so parameters set at creation
    // survive a modify.
    const json parameters = definition.contains("parameters") ? definition["parameters"] : json::object();
    ToolRegistry::registerCustomTool(
        customToolEntry(name, jsonString(definition, "description"), parameters));
    return toolResult({{"name", name}, {"status", "ok"}, {"updated", true}});
}

std::string toolDeleteTool(ToolExecutor&, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    auto lock = customToolFilesLock();
    if (!ToolRegistry::isCustomTool(name))
        return R"({"error": "Can only delete custom tools, not built-in"})";
    // The entry leaves the catalogue before the files go, and the whole delete holds the file lock
    // so a concurrent modify cannot rewrite the files midway.
    ToolRegistry::removeCustomTool(name);
    // A name that could leave the folder has no files of ours to remove.
    if (isValidCustomToolName(name)) removeCustomToolFiles(name);
    return toolResult({{"deleted", true}, {"name", name}, {"status", "ok"}});
}

std::string toolListCustomTools(ToolExecutor&, const json&) {
    json tools = json::array();
    // Custom tools are picked from the full catalogue by name, so the list reflects registrations,
    // not the files on disk.
    for (const json& entry : ToolRegistry::getAllTools()) {
        const json& function = entry["function"];
        const std::string name = jsonString(function, "name");
        if (!ToolRegistry::isCustomTool(name)) continue;
        tools.push_back(
            {{"description", jsonString(function, "description")},
             {"name", name},
             {"parameters", function.contains("parameters") ? function["parameters"] : json::object()}});
    }
    // The size is taken before tools is moved into the result.
    const std::size_t count = tools.size();
    return toolResult({{"count", count}, {"tools", std::move(tools)}});
}

std::string runCustomTool(ToolExecutor&, const std::string& name, const std::string& arguments,
                          const json& args) {
    // The dispatcher reads an empty argument text as {}; a custom tool gets
    // only what the model actually wrote.
    if (arguments.empty()) return R"({"error":"invalid JSON arguments for custom tool"})";
    if (!isValidCustomToolName(name)) return invalidName(name);
    std::error_code ec;
    // A registered tool whose script file is gone answers with this error instead of running.
    if (!fs::exists(customToolScriptPath(name), ec))
        return toolError("Custom tool script not found: " + name + ".py");

    ShellResult run;
    std::string error;
    // This fails only when the name is refused or the input file cannot be written; a failed
    // script still returns true, so its outcome is read from run below.
    if (!runCustomToolScript(getPythonCommand(), name, args, {}, kRunTimeoutSeconds, run, &error))
        return toolError("Cannot run " + name + ": " + error);

    // A timeout is reported first, with exit_code -1 and no output, whatever run.exitCode holds.
    if (run.timedOut)
        return toolResult(
            {{"error", "Tool execution timed out (120s)"}, {"exit_code", -1}, {"timed_out", true}});
    if (run.exitCode != 0)
        return toolResult({{"error", "Tool exited with code " + std::to_string(run.exitCode)},
                           {"exit_code", run.exitCode},
                           {"output", run.output}});
    // Output that parses as JSON is embedded as a value; anything else, e.g. "done\n", is returned
    // as a plain string.
    json output = parseJsonBoundedOrDiscarded(run.output);
    if (output.is_discarded()) output = run.output;
    return toolResult({{"exit_code", 0}, {"output", std::move(output)}});
}

}  // namespace kelvox
