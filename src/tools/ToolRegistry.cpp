#include "tools/ToolRegistry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/Json.h"
#include "tools/BuiltinTools.h"

namespace kelvox {

namespace {

// The catalogue's shared state. `gMutex` guards `gAllTools`, `gCustomNames`,
// the printed lists and the filling of the built-ins; `gRegistered` is only
// set under it and lets readers skip the exclusive lock once the built-ins
// are in.
using PrintedLists = std::array<std::shared_ptr<const std::string>, 3>;  // by mode level
std::shared_mutex gMutex;
std::vector<json> gAllTools;
std::unordered_set<std::string> gCustomNames;
PrintedLists gChatJson;       // chat-completions form
PrintedLists gResponsesJson;  // responses form
std::atomic<bool> gRegistered{false};

// Minimum mode of each built-in tool; built once, read-only afterwards.
const std::unordered_map<std::string, Mode>& minModes() {
    static const std::unordered_map<std::string, Mode> table = [] {
        std::unordered_map<std::string, Mode> modes;
        for (const BuiltinTool& tool : builtinTools()) modes.emplace(tool.name, tool.minMode);
        return modes;
    }();
    return table;
}

int modeLevel(Mode mode) {
    switch (mode) {
        case Mode::Plan:
            return 1;
        case Mode::Agent:
            return 2;
        default:
            return 0;
    }
}

constexpr Mode kModesByLevel[] = {Mode::Question, Mode::Plan, Mode::Agent};

// The function name of a catalogue entry; every entry has one.
const std::string& entryName(const json& entry) {
    return entry.at("function").at("name").get_ref<const std::string&>();
}

// Caller holds gMutex (shared or exclusive).
std::vector<json> toolsForModeLocked(Mode mode) {
    std::vector<json> tools;
    for (const json& entry : gAllTools)
        if (toolAllowedForMode(entryName(entry), mode)) tools.push_back(entry);
    return tools;
}

// Prints the per-mode lists again after a change. Caller holds gMutex exclusively.
void reprintLocked() {
    for (int level = 0; level < 3; ++level) {
        const std::vector<json> tools = toolsForModeLocked(kModesByLevel[level]);
        gChatJson[level] = std::make_shared<const std::string>(dumpJson(json(tools)));
        gResponsesJson[level] =
            std::make_shared<const std::string>(dumpJson(json(ToolRegistry::toResponsesApiFormat(tools))));
    }
}

// Caller holds gMutex exclusively.
void fillBuiltinsLocked() {
    if (gRegistered.load(std::memory_order_relaxed)) return;
    for (const BuiltinTool& tool : builtinTools())
        gAllTools.push_back(
            makeTool(tool.name, tool.description, toolProperties(tool.params), tool.required));
    reprintLocked();
    gRegistered.store(true, std::memory_order_release);
    spdlog::debug("ToolRegistry: Registered {} tools", gAllTools.size());
}

// Caller holds gMutex exclusively.
void removeLocked(const std::string& name) {
    std::erase_if(gAllTools, [&](const json& entry) { return entryName(entry) == name; });
    gCustomNames.erase(name);
}

}  // namespace

json makeTool(const std::string& name, const std::string& description, const json& properties,
              const std::vector<std::string>& required) {
    json tool;
    tool["type"] = "function";
    tool["function"]["name"] = name;
    tool["function"]["description"] = description;
    tool["function"]["parameters"]["type"] = "object";
    tool["function"]["parameters"]["properties"] = properties;
    tool["function"]["parameters"]["required"] = json::array();
    for (const std::string& r : required) tool["function"]["parameters"]["required"].push_back(r);
    return tool;
}

std::optional<Mode> builtinToolMinMode(const std::string& name) {
    const auto& modes = minModes();
    auto it = modes.find(name);
    if (it == modes.end()) return std::nullopt;
    return it->second;
}

bool toolAllowedForMode(const std::string& name, Mode mode) {
    // Custom tools (any name without a built-in entry) run arbitrary code: Agent only.
    const Mode minimum = builtinToolMinMode(name).value_or(Mode::Agent);
    return modeLevel(minimum) <= modeLevel(mode);
}

void ToolRegistry::registerAll() {
    if (gRegistered.load(std::memory_order_acquire)) return;
    std::unique_lock lock(gMutex);
    fillBuiltinsLocked();
}

std::vector<json> ToolRegistry::getToolsForMode(Mode mode) {
    registerAll();
    std::shared_lock lock(gMutex);
    return toolsForModeLocked(mode);
}

std::shared_ptr<const std::string> ToolRegistry::chatToolsJson(Mode mode) {
    registerAll();
    std::shared_lock lock(gMutex);
    return gChatJson[modeLevel(mode)];
}

std::shared_ptr<const std::string> ToolRegistry::responsesToolsJson(Mode mode) {
    registerAll();
    std::shared_lock lock(gMutex);
    return gResponsesJson[modeLevel(mode)];
}

bool ToolRegistry::hasTool(const std::string& name, Mode mode) {
    registerAll();
    std::shared_lock lock(gMutex);
    const bool found = std::any_of(gAllTools.begin(), gAllTools.end(),
                                   [&](const json& entry) { return entryName(entry) == name; });
    return found && toolAllowedForMode(name, mode);
}

std::vector<json> ToolRegistry::getAllTools() {
    registerAll();
    std::shared_lock lock(gMutex);
    return gAllTools;
}

void ToolRegistry::registerCustomTool(const json& definition) {
    registerAll();
    // Read the name before touching anything: a malformed definition throws
    // the JSON library's type error and leaves the catalogue as it was.
    static const json kAbsent;
    const json& function =
        definition.is_object() && definition.contains("function") ? definition["function"] : kAbsent;
    const json& nameValue = function.is_object() && function.contains("name") ? function["name"] : kAbsent;
    const std::string name = nameValue.get<std::string>();
    if (isBuiltinToolName(name))
        throw std::invalid_argument("ToolRegistry: '" + name + "' is a built-in tool and cannot be replaced");

    json copy = definition;
    {
        std::unique_lock lock(gMutex);
        removeLocked(name);
        gAllTools.push_back(std::move(copy));
        gCustomNames.insert(name);
        reprintLocked();
    }
    spdlog::debug("ToolRegistry: Registered custom tool '{}'", name);
}

bool ToolRegistry::isCustomTool(const std::string& name) {
    std::shared_lock lock(gMutex);
    return gCustomNames.count(name) > 0;
}

void ToolRegistry::removeCustomTool(const std::string& name) {
    std::unique_lock lock(gMutex);
    const std::size_t before = gAllTools.size();
    removeLocked(name);
    if (gAllTools.size() != before) reprintLocked();
}

void ToolRegistry::resetForTesting() {
    std::unique_lock lock(gMutex);
    gAllTools.clear();
    gCustomNames.clear();
    gRegistered.store(false, std::memory_order_relaxed);
    fillBuiltinsLocked();
}

std::vector<json> ToolRegistry::toResponsesApiFormat(const std::vector<json>& definitions) {
    std::vector<json> out;
    out.push_back(json{{"type", "web_search"}});
    out.push_back(json{{"type", "x_search"}});
    for (const json& def : definitions) {
        if (!def.is_object() || !def.contains("function")) continue;
        const json& function = def["function"];
        if (!function.is_object()) (void)function.get<json::object_t>();  // throws the type error
        const std::string name =
            function.contains("name") ? function["name"].get<std::string>() : std::string();
        // The server-side search entries above stand in for the executor's own.
        if (name == "web_search" || name == "x_search") continue;
        json tool{{"type", "function"}, {"name", name}};
        if (function.contains("description")) tool["description"] = function["description"];
        if (function.contains("parameters")) tool["parameters"] = function["parameters"];
        out.push_back(std::move(tool));
    }
    return out;
}

}  // namespace kelvox
