#pragma once
// The tool catalogue: the one ordered list of tool definitions the model is
// offered. The 61 built-in definitions come first, in their fixed order, then
// custom tools in the order they were (last) registered.
//
// State is process-wide and guarded by one reader-writer lock: listing and
// lookups share it, registering and removing custom tools take it alone, so
// any thread may call any operation at any time. The built-ins are filled in
// once per process, by `registerAll` or by the first query or registration.
// Listings return copies; callers may keep or change them freely.
//
// Custom tools run arbitrary code, so they are offered and admitted in Agent
// mode only, and a custom tool can never take a built-in tool's name.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Mode.h"

namespace kelvox {

// The definition {"type": "function", "function": {"name", "description",
// "parameters": {"type": "object", "properties", "required"}}}. `required`
// is always present (empty array for an empty list) and keeps its order.
nlohmann::json makeTool(const std::string& name, const std::string& description,
                        const nlohmann::json& properties, const std::vector<std::string>& required);

// Minimum mode of a built-in tool; nullopt for any other name.
std::optional<Mode> builtinToolMinMode(const std::string& name);

// True for the 61 built-in tool names.
inline bool isBuiltinToolName(const std::string& name) {
    return builtinToolMinMode(name).has_value();
}

// Whether a tool of that name may be offered and run in `mode`: a built-in
// from its minimum mode upwards; any other name (custom tools) in Agent mode
// only. A mode value outside the three ranks as Question.
bool toolAllowedForMode(const std::string& name, Mode mode);

class ToolRegistry {
public:
    ToolRegistry() = delete;

    // Appends the 61 built-in definitions once per process; later calls do nothing.
    static void registerAll();

    // Copies of the definitions allowed in `mode`, in catalogue order.
    static std::vector<nlohmann::json> getToolsForMode(Mode mode);

    // The tools allowed in `mode` as one compact JSON array text, printed
    // once per catalogue change rather than per request: the chat-completions
    // form is dumpJson of getToolsForMode(mode), the responses form dumpJson
    // of toResponsesApiFormat(getToolsForMode(mode)). The shared text never
    // changes; a later catalogue change makes a new one.
    static std::shared_ptr<const std::string> chatToolsJson(Mode mode);
    static std::shared_ptr<const std::string> responsesToolsJson(Mode mode);

    // The catalogue holds a definition of that function name (exact match)
    // and the name is allowed in `mode`.
    static bool hasTool(const std::string& name, Mode mode);

    // Copies of every definition, built-in and custom, in catalogue order.
    static std::vector<nlohmann::json> getAllTools();

    // Adds a custom tool (a definition in the function form), replacing an
    // earlier custom tool of the same name; the new entry goes last. The rest
    // of the definition is stored as given. Throws nlohmann::json::type_error
    // when the definition has no object "function" holding a string "name",
    // and std::invalid_argument for a built-in tool's name; the catalogue is
    // unchanged when it throws.
    static void registerCustomTool(const nlohmann::json& definition);

    // True while the name is registered as a custom tool.
    static bool isCustomTool(const std::string& name);

    // Removes every entry of that function name (built-in entries too: callers
    // check `isCustomTool` first) and forgets the name as custom. An absent
    // name changes nothing.
    static void removeCustomTool(const std::string& name);

    // The responses-API tool list: {"type": "web_search"} and {"type":
    // "x_search"} first, then one flat {"type": "function", "name",
    // "description", "parameters"} per input definition that has a "function"
    // member, except web_search and x_search themselves. Entries without
    // "function" are skipped; a "function" that is not an object, or a
    // non-string name, throws nlohmann::json::type_error. Touches no state.
    static std::vector<nlohmann::json> toResponsesApiFormat(const std::vector<nlohmann::json>& definitions);

    // Tests only: back to the 61 built-ins, no custom tool.
    static void resetForTesting();
};

}  // namespace kelvox
