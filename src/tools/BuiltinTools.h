#pragma once
// The built-in tools as data: one row per tool (its handler and its
// definition), grouped in families, in the order the model is offered them.
//
// A tool is one row in its family's table plus one handler function. A
// family is one function returning its rows; it may live here or in the
// family's own file (e.g. tools/AppTools.cpp defines appTools() with its
// handlers file-local), and buildCatalogue (BuiltinTools.cpp) lists the
// families once, in catalogue order. A row whose handler is null is offered
// but answers like an unknown tool (a family not available yet). The
// catalogue (ToolRegistry.cpp) and the dispatch (ToolExecutor.cpp) read this.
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

class ToolExecutor;

// Runs one call with the parsed arguments; returns the result text. May throw
// standard exceptions (ToolExecutor::execute turns them into error results).
using ToolHandler = std::string (*)(ToolExecutor&, const json&);

struct BuiltinTool {
    ToolHandler run;  // null: offered, not available in this build
    std::string name;
    Mode minMode;
    std::string description;
    std::vector<ToolParam> params;  // in declared order
    std::vector<std::string> required;
};

// The 61 built-in tools in catalogue order; built on first use, never changed.
const std::vector<BuiltinTool>& builtinTools();
// The handler of the built-in tool `name`; null for any other name and for a
// tool without one.
ToolHandler builtinToolHandler(const std::string& name);

// The families, in catalogue order (each returns its rows in order).
std::vector<BuiltinTool> readingTools();     // workspace, web and memory reads
std::vector<BuiltinTool> editingTools();     // file edits, shell and tests, to-dos
std::vector<BuiltinTool> mediaTools();       // images and videos
std::vector<BuiltinTool> customToolTools();  // custom tools
std::vector<BuiltinTool> apiTools();         // outside APIs and the vault
std::vector<BuiltinTool> dataTools();        // assets, hand-over, knowledge base, database
std::vector<BuiltinTool> appTools();         // web apps
std::vector<BuiltinTool> serviceTools();     // background services
std::vector<BuiltinTool> subAgentTools();    // sub-agents
std::vector<BuiltinTool> batchTools();       // batch jobs

// Element schemas of array parameters, for the families' rows.
json itemsOfType(const char* type);
json anyItems();
json objectItems(const std::vector<ToolParam>& properties);
json objectItems(const std::vector<ToolParam>& properties, const std::vector<std::string>& required);

// The properties object of a parameter list: name -> {type, description[, items]}.
json toolProperties(const std::vector<ToolParam>& params);

}  // namespace kelvox
