#pragma once
// The built-in tool definitions as data: one entry per tool, in the order the
// model is offered them. Only the catalogue (ToolRegistry.cpp) reads this.
#include <string>
#include <vector>

#include "core/Mode.h"
#include "core/Json.h"

namespace kelvox {

// One parameter of a tool: its name, JSON type and text for the model, and
// for some array parameters the schema of one element (null when absent).
struct ToolParam {
    std::string name;
    std::string type;
    std::string description;
    json items = nullptr;
};

struct BuiltinTool {
    std::string name;
    Mode minMode;
    std::string description;
    std::vector<ToolParam> params;  // in declared order
    std::vector<std::string> required;
};

// The 61 built-in tools in catalogue order; built on first use, never changed.
const std::vector<BuiltinTool>& builtinTools();

// The properties object of a parameter list: name -> {type, description[, items]}.
json toolProperties(const std::vector<ToolParam>& params);

}  // namespace kelvox
