// Everything under /api/system/: the workspace's system prompt file, the
// agent blueprints (BlueprintStore.h), the tool list of the agent builder,
// the model-assisted agent builder and the flowchart text of a flow.
//
// The prompt file VEDA_SYSTEM_PROMPT.md of the server's current workspace is
// replaced atomically; the agent core reads it at the start of every run, so
// a saved, reset or deployed prompt applies to the next chat. Handlers keep
// no state; the builder holds its worker thread for one model call.
#include <httplib.h>

#include <string_view>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/routes/AgentRouteSupport.h"
#include "server/routes/BlueprintStore.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

// Model for the agent builder, used only when the server config names none.
constexpr const char* kBuilderDefaultModel = "veda-3-mini";
constexpr std::uint64_t kBuilderMaxTokens = 16384;
// Byte cap for model text echoed back when its reply cannot be parsed; the text is cut with
// utf8Truncate so no UTF-8 character is split.
constexpr std::size_t kRawReplyBytes = 2000;
// Byte cap for the fallback description taken from the user's own text when the model gives no
// description.
constexpr std::size_t kFallbackDescriptionBytes = 100;

std::string activePromptPath(const std::string& workspace) {
    return joinPath(workspace, "VEDA_SYSTEM_PROMPT.md");
}

std::string currentWorkspace(const ServerContext& ctx) {
    // The workspace is read from a fresh config snapshot on every call rather than kept, so each
    // request uses the workspace current at that moment.
    return ctx.config->snapshot().workspace;
}

// Replaces the prompt file whole; false when it could not be written.
bool writePromptFile(const std::string& path, const std::string& prompt) {
    return replaceFileAtomic(path, prompt) == ReplaceFailure::None;
}

// ---- Prompt routes -------------------------------------------------------

void getPrompt(const ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
    const std::string path = activePromptPath(currentWorkspace(ctx));
    std::string content;
    // A missing or unreadable file and an empty file are treated the same: content ends up empty,
    // the reply carries DEFAULT_SYSTEM_PROMPT, and is_default is true. A file holding only
    // whitespace is not empty and is returned as it is.
    if (!readFile(path, content)) content.clear();
    const bool isDefault = content.empty();
    sendJson(res, {{"prompt", isDefault ? std::string(DEFAULT_SYSTEM_PROMPT) : content},
                   {"path", path},
                   {"is_default", isDefault}});
}

void getDefaultPrompt(const httplib::Request&, httplib::Response& res) {
    sendJson(res, {{"prompt", DEFAULT_SYSTEM_PROMPT}, {"is_default", true}});
}

void resetPrompt(const ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
    const std::string path = activePromptPath(currentWorkspace(ctx));
    // Reset writes the default text into the file instead of deleting it, so the file exists
    // afterwards.
    if (!writePromptFile(path, DEFAULT_SYSTEM_PROMPT)) return sendError(res, 500, "cannot write prompt file");
    sendJson(res, {{"reset", true}, {"prompt", DEFAULT_SYSTEM_PROMPT}, {"path", path}, {"is_default", true}});
}

void savePrompt(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    // A missing prompt member saves an empty file, which getPrompt then reports as the default
    // prompt.
    const std::string prompt = parsed.stringOr("prompt", "");
    if (!writePromptFile(activePromptPath(currentWorkspace(ctx)), prompt))
        return sendError(res, 500, "cannot write prompt file");
    sendJson(res, {{"saved", true}});
}

// ---- Blueprint routes ----------------------------------------------------

void resetBlueprint(const httplib::Request&, httplib::Response& res) {
    std::string error;
    // The default blueprint is written first and then read back by the id "default", so the reply
    // is what is actually stored; a write that reports success but cannot be read back as Found
    // still gives 500.
    if (!writeDefaultBlueprint(&error))
        return sendError(res, 500, error.empty() ? "failed to write default blueprint" : error);
    json blueprint;
    if (readBlueprint("default", blueprint) != BlueprintRead::Found)
        return sendError(res, 500, "cannot read the default blueprint back");
    sendJson(res, blueprint);
}

void listBlueprintsRoute(const httplib::Request&, httplib::Response& res) {
    sendJson(res, listBlueprints());
}

void getBlueprint(const httplib::Request& req, httplib::Response& res) {
    json blueprint;
    // matches[1] is the segment captured by "([^/]+)", so it never contains "/". The three read
    // outcomes map to 200, 404 and 500.
    switch (readBlueprint(req.matches[1], blueprint)) {
        case BlueprintRead::Found:
            return sendJson(res, blueprint);
        case BlueprintRead::Missing:
            return sendError(res, 404, "blueprint not found");
        case BlueprintRead::Damaged:
            return sendError(res, 500, "blueprint file is damaged");
    }
}

void saveBlueprintRoute(const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const std::string id = parsed.stringOr("id", "");
    // An id containing "/" or a NUL byte is refused; an empty id passes this check and is handed
    // to saveBlueprint as it is.
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
        return sendError(res, 400, "invalid id");
    // The results are discarded; each call only runs stringOr's own handling of that member before
    // anything is saved.
    for (const char* key : {"name", "description", "prompt", "mermaid_src"}) parsed.stringOr(key, "");
    // The blueprint routes have always answered another type than a boolean
    // "is_default must be true or false".
    if (parsed.has("is_default") && !body.at("is_default").is_boolean())
        throw HttpError(400, "is_default must be true or false");

    json saved;
    std::string error;
    // The reply is the document saveBlueprint hands back in saved, not the request body.
    if (!saveBlueprint(id, body, saved, &error)) return sendError(res, 500, error);
    sendJson(res, saved);
}

void deleteBlueprint(const httplib::Request& req, httplib::Response& res) {
    std::string error;
    // Missing gives 404 and Failed gives 500; any message saveBlueprint left in error is passed to
    // the client.
    switch (removeBlueprint(req.matches[1], &error)) {
        case BlueprintRemoval::Removed:
            return sendJson(res, {{"deleted", true}});
        case BlueprintRemoval::Missing:
            return sendError(res, 404, "not found");
        case BlueprintRemoval::Failed:
            return sendError(res, 500, error);
    }
}

void deployBlueprint(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    json blueprint;
    switch (readBlueprint(id, blueprint)) {
        case BlueprintRead::Found:
            break;
        case BlueprintRead::Missing:
            return sendError(res, 404, "blueprint not found");
        case BlueprintRead::Damaged:
            return sendError(res, 500, "blueprint file is damaged");
    }
    // A prompt member that is present but not text fails before anything is written, so the live
    // prompt file is left unchanged.
    if (blueprint.contains("prompt") && !blueprint["prompt"].is_string())
        return sendError(res, 500, "blueprint prompt is not text");
    const std::string path = activePromptPath(currentWorkspace(ctx));
    // Deploying overwrites the workspace prompt file with the blueprint's prompt text.
    if (!writePromptFile(path, jsonString(blueprint, "prompt")))
        return sendError(res, 500, "cannot write prompt file");
    sendJson(res, {{"deployed", true}, {"blueprint_id", id}, {"prompt_path", path}});
}

// ---- Tools, diagram and builder -----------------------------------------

void listAgentTools(const httplib::Request&, httplib::Response& res) {
    // The registry is filled before it is read.
    ToolRegistry::registerAll();
    json tools = json::array();
    for (const json& tool : ToolRegistry::getToolsForMode(Mode::Agent)) {
        // Entries without a "function" object are skipped. Every entry listed is labelled
        // "built-in".
        if (!tool.contains("function") || !tool["function"].is_object()) continue;
        const json& function = tool["function"];
        tools.push_back({{"name", jsonString(function, "name")},
                         {"description", jsonString(function, "description")},
                         {"category", "built-in"}});
    }
    sendJson(res, tools);
}

// Every byte that is not an ASCII letter, digit or "_" becomes "_".
std::string safeId(std::string text) {
    // Each byte is handled on its own, so "my-step 2" becomes "my_step_2" and a two-byte UTF-8
    // letter becomes "__". The length never changes.
    for (char& c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            c = '_';
    return text;
}

// A label inside double quotes of the flowchart language: characters that
// could end the quote, start an entity, form markup or end the line are
// written as entity codes, and line breaks as "<br/>".
std::string chartLabel(std::string_view text) {
    std::string out;
    // '#' is escaped too because it starts an entity code, so input text "#quot;" becomes
    // "#35;quot;" and is shown as typed. For example, a "b" becomes a #quot;b#quot;.
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (const char c = text[i]) {
            case '"':
                out += "#quot;";
                break;
            case '#':
                out += "#35;";
                break;
            case '<':
                out += "#lt;";
                break;
            case '>':
                out += "#gt;";
                break;
            case '&':
                out += "#amp;";
                break;
            case '`':
                out += "#96;";
                break;
            case '\r':
                // "\r\n" counts as a single break and a lone "\r" as one break, so "a\r\nb" and
                // "a\rb" both give "a<br/>b".
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                out += "<br/>";
                break;
            case '\n':
                out += "<br/>";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string chartNodeId(const std::string& id) {
    const std::string safe = safeId(id);
    // safeId keeps the length, so the result is empty only for an empty id, which becomes "N".
    // Different ids such as "a-b" and "a b" both become "a_b" and so share one chart node.
    return safe.empty() ? "N" : safe;
}

const json& membersOf(const json& body, const char* key) {
    // The static empty array outlives the call, so returning it by reference is valid. Absent and
    // null both yield it.
    static const json kNone = json::array();
    if (!body.contains(key) || body[key].is_null()) return kNone;
    const json& value = body[key];
    // Objects are accepted as well as arrays; iterating an object visits its values.
    if (!value.is_array() && !value.is_object())
        throw HttpError(400, std::string(key) + " must be an array");
    return value;
}

void flowchart(const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const json& nodes = membersOf(body, "nodes");
    const json& edges = membersOf(body, "edges");
    // The result is discarded; only stringOr's own handling of "prompt" is run.
    parsed.stringOr("prompt", "");

    // These classDef lines define the four styles that the node lines below attach with ":::".
    std::string chart =
        "flowchart TD\n"
        "    classDef core fill:#7c3aed,stroke:#a78bfa,color:#fff\n"
        "    classDef tool fill:#1e1b4b,stroke:#6366f1,color:#c7d2fe\n"
        "    classDef decision fill:#312e81,stroke:#818cf8,color:#e0e7ff\n"
        "    classDef io fill:#0c4a6e,stroke:#38bdf8,color:#bae6fd\n";
    // With no nodes, a fixed sample chart is returned and any edges are ignored.
    if (nodes.empty()) {
        chart +=
            "    USER([\"User Input\"]):::io\n"
            "    PROMPT[\"System Prompt\"]:::core\n"
            "    THINK{\"Reason & Plan\"}:::decision\n"
            "    TOOLS[\"Execute Tools\"]:::tool\n"
            "    VERIFY{\"Verify Results\"}:::decision\n"
            "    RESPOND([\"Response\"]):::io\n"
            "    USER --> PROMPT --> THINK\n"
            "    THINK -->|\"needs tools\"| TOOLS\n"
            "    TOOLS --> VERIFY\n"
            "    VERIFY -->|\"more work\"| THINK\n"
            "    VERIFY -->|\"done\"| RESPOND\n"
            "    THINK -->|\"direct answer\"| RESPOND\n";
        return sendJson(res, {{"mermaid", chart}});
    }
    for (const json& node : nodes) {
        if (!node.is_object()) throw HttpError(400, "each node must be an object");
        const JsonBody nodeFields(node);
        const std::string id = chartNodeId(nodeFields.stringOr("id", "N"));
        const std::string label = chartLabel(nodeFields.stringOr("label", "Node"));
        const std::string type = nodeFields.stringOr("type", "process");
        chart += "    " + id;
        // The type picks both the shape and the style, and any type not listed falls back to the
        // core style. For example, {"id":"ask user","label":"Ask","type":"io"} gives:
        // ask_user(["Ask"]):::io
        if (type == "io")
            chart += "([\"" + label + "\"]):::io\n";
        else if (type == "decision")
            chart += "{\"" + label + "\"}:::decision\n";
        else if (type == "tool")
            chart += "[\"" + label + "\"]:::tool\n";
        else
            chart += "[\"" + label + "\"]:::core\n";
    }
    for (const json& edge : edges) {
        if (!edge.is_object()) throw HttpError(400, "each edge must be an object");
        const JsonBody edgeFields(edge);
        const std::string from = edgeFields.stringOr("from", "");
        const std::string to = edgeFields.stringOr("to", "");
        const std::string label = edgeFields.stringOr("label", "");
        // Edges with a missing or empty end are skipped. Both ends go through chartNodeId, so they
        // match the ids written on the node lines; {"from":"a","to":"b","label":"yes"} gives: a
        // -->|"yes"| b
        if (from.empty() || to.empty()) continue;
        chart += "    " + chartNodeId(from);
        chart += label.empty() ? " --> " : " -->|\"" + chartLabel(label) + "\"| ";
        chart += chartNodeId(to) + "\n";
    }
    sendJson(res, {{"mermaid", chart}});
}

// Every Agent-mode tool and every registered model are listed, then the user's choices are added.
// agentBuilder has already checked that each picked tool and each model value is a string, so the
// get<std::string> calls below cannot throw. Each picked list keeps a trailing ", ".
std::string builderSystemPrompt(const json& pickedTools, const json& pickedModels) {
    std::string tools;
    for (const json& tool : ToolRegistry::getToolsForMode(Mode::Agent)) {
        if (!tool.contains("function") || !tool["function"].is_object()) continue;
        const json& function = tool["function"];
        tools += "- `" + jsonString(function, "name") + "` - " + jsonString(function, "description") + "\n";
    }
    std::string models;
    for (const ModelConfig& model : ModelRegistry::listAll()) {
        // Each model line shows its id, context window and type, plus ", reasoning" when the flag
        // is set.
        models += "- `" + model.id + "` (context: " + std::to_string(model.context_window) +
                  ", type: " + model.type + (model.reasoning ? ", reasoning" : "") + ")\n";
    }
    std::string picked;
    if (!pickedTools.empty()) {
        picked += "\n\nThe user has pre-selected these tools: ";
        for (const json& name : pickedTools) picked += "`" + name.get<std::string>() + "`, ";
    }
    if (!pickedModels.empty()) {
        picked += "\n\nThe user has pre-assigned these models: ";
        for (const auto& [step, model] : pickedModels.items())
            picked += step + " -> `" + model.get<std::string>() + "`, ";
    }
    // The prompt asks for bare JSON because agentBuilder parses only the span from the first '{'
    // to the last '}' of the reply.
    return "You are an expert agent architect. Given a description of an agent's desired behavior, generate "
           "a "
           "complete agent blueprint.\n\n## Available Tools\n" +
           tools + "\n\n## Available Models\n" + models +
           "\n\n## Instructions\nGenerate a JSON object with these fields:\n"
           "1. `name` - Short name for the blueprint\n"
           "2. `description` - One-line description\n"
           "3. `prompt` - A complete system prompt (markdown) that instructs an LLM to behave as described. "
           "Be "
           "thorough but token-efficient. Include tool usage instructions.\n"
           "4. `tools` - Array of tool names the agent should use\n"
           "5. `model_assignments` - Object mapping step names to model IDs. Use reasoning models for "
           "complex "
           "analysis, fast models for simple processing, image models for image tasks, video models for "
           "video "
           "tasks. Keys should be descriptive step names.\n"
           "6. `flow_steps` - Array of objects with {name, description, model, type} where type is one of: "
           "process, decision, tool, io\n"
           "7. `flow_edges` - Array of objects with {from, to, label} connecting the flow steps by name\n\n"
           "The system prompt should:\n"
           "- Define the agent's identity and purpose clearly\n"
           "- Reference specific tools by name with usage instructions\n"
           "- Specify which model to use for which processing step (using model routing comments)\n"
           "- Be optimized for minimal tokens with maximum context\n"
           "- Include safety constraints and guardrails appropriate to the use case\n\n" +
           picked +
           "\n\nIMPORTANT: Return ONLY valid JSON, no markdown fences, no explanation text. Just the raw "
           "JSON object.";
}

// Member `key` of a model-made object: the fallback when absent; a value of
// another type than text throws the JSON library's type error.
std::string modelString(const json& object, const char* key, std::string fallback = {}) {
    return object.contains(key) ? object[key].get<std::string>() : std::move(fallback);
}

// The blueprint of the builder's reply from the model's object.
json generatedBlueprint(const json& answer, const std::string& description) {
    json nodes = json::array();
    if (answer.contains("flow_steps") && answer["flow_steps"].is_array()) {
        for (const json& step : answer["flow_steps"]) {
            // A step's id is safeId of its name, and its label is the name with the model on a
            // second line. A step whose "model" is not text throws a JSON type error, which
            // agentBuilder turns into a 500.
            const std::string name = modelString(step, "name", "step");
            std::string label = name;
            if (step.contains("model")) label += "\n[" + step["model"].get<std::string>() + "]";
            nodes.push_back({{"id", safeId(name)},
                             {"label", label},
                             {"type", modelString(step, "type", "process")},
                             {"model", modelString(step, "model")},
                             {"description", modelString(step, "description")}});
        }
    }
    json edges = json::array();
    if (answer.contains("flow_edges") && answer["flow_edges"].is_array()) {
        for (const json& edge : answer["flow_edges"]) {
            // Edge ends go through the same safeId as step names, so a step named "Fetch Data" and
            // an edge from "Fetch Data" both become "Fetch_Data".
            edges.push_back({{"from", safeId(modelString(edge, "from"))},
                             {"to", safeId(modelString(edge, "to"))},
                             {"label", modelString(edge, "label")}});
        }
    }
    // tools and model_assignments are passed on as the model gave them, with no type check. A
    // missing description falls back to the user's text cut to 100 bytes.
    return {{"name", modelString(answer, "name", "AI-Generated Blueprint")},
            {"description",
             modelString(answer, "description", utf8Truncate(description, kFallbackDescriptionBytes))},
            {"prompt", modelString(answer, "prompt")},
            {"tools", answer.contains("tools") ? answer["tools"] : json::array()},
            {"model_assignments",
             answer.contains("model_assignments") ? answer["model_assignments"] : json::object()},
            {"nodes", std::move(nodes)},
            {"edges", std::move(edges)}};
}

void agentBuilder(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const std::string description = parsed.stringOr("description", "");
    // An absent or null tools or models member counts as empty.
    const json pickedTools =
        body.contains("tools") && !body["tools"].is_null() ? body["tools"] : json::array();
    const json pickedModels =
        body.contains("models") && !body["models"].is_null() ? body["models"] : json::object();
    // The types are checked before the description, so a malformed body gets its type error first,
    // and builderSystemPrompt can then read every entry as a string.
    if (!pickedTools.is_array()) throw HttpError(400, "tools must be an array of tool names");
    for (const json& name : pickedTools)
        if (!name.is_string()) throw HttpError(400, "tools must be an array of tool names");
    if (!pickedModels.is_object()) throw HttpError(400, "models must map step names to model ids");
    for (const json& model : pickedModels)
        if (!model.is_string()) throw HttpError(400, "models must map step names to model ids");
    if (description.empty()) return sendError(res, 400, "description required");

    const ServeConfig config = ctx.config->snapshot();
    std::string apiKey, apiUrl;
    // The key and URL are resolved from the config; with no key the request fails before any model
    // call is made.
    resolveXaiAuth(config, apiKey, apiUrl);
    if (apiKey.empty()) return sendError(res, 500, "no API key configured");

    Message system;
    system.role = "system";
    system.content = builderSystemPrompt(pickedTools, pickedModels);
    Message user;
    user.role = "user";
    user.content = description;
    ChatOptions options;
    options.model = config.model.empty() ? kBuilderDefaultModel : config.model;
    options.max_tokens = kBuilderMaxTokens;
    std::string text, error;
    // One blocking model call per request; on failure, the error text it reports is appended to
    // the 500 message.
    if (!collectModelText(apiKey, apiUrl, {system, user}, options, text, &error))
        return sendError(res, 500, "LLM generation failed: " + error);

    // The model may wrap its JSON in prose or code fences, so only the span from the first '{' to
    // the last '}' is kept. For example, ```json {"name":"x"} ``` leaves {"name":"x"}. first >=
    // last covers a lone brace and a reply where "}" comes before "{".
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || first >= last)
        return sendJson(
            res,
            {{"error", "Failed to parse LLM response as JSON"}, {"raw", utf8Truncate(text, kRawReplyBytes)}},
            500);
    const std::string span = text.substr(first, last - first + 1);
    json answer;
    try {
        // A parse failure returns the library's message together with the span, cut to 2000 bytes.
        answer = parseJsonBounded(span);
    } catch (const json::exception& e) {
        return sendJson(res,
                        {{"error", std::string("JSON parse error: ") + e.what()},
                         {"raw", utf8Truncate(span, kRawReplyBytes)}},
                        500);
    }
    // A separate try block catches the type errors that generatedBlueprint throws on fields of the
    // wrong type, so they answer 500 instead of leaving the handler.
    try {
        if (!answer.is_object()) return sendError(res, 500, "LLM response is not a JSON object");
        sendJson(res, generatedBlueprint(answer, description));
    } catch (const json::exception& e) {
        sendError(res, 500, std::string("LLM response is not a blueprint: ") + e.what());
    }
}

}  // namespace

void registerSystemRoutes(httplib::Server& server, ServerContext ctx) {
    // Seeding runs before the routes are bound, so it has finished before any request reaches
    // these handlers.
    seedDefaultsOnceIfMissing();
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/system/prompt", getPrompt},
                   {Method::Get, "/api/system/prompt/default", getDefaultPrompt},
                   {Method::Post, "/api/system/prompt/reset", resetPrompt},
                   {Method::Post, "/api/system/prompt", savePrompt},
                   {Method::Post, "/api/system/blueprints/reset", resetBlueprint},
                   {Method::Get, "/api/system/blueprints", listBlueprintsRoute},
                   {Method::Get, "/api/system/blueprints/([^/]+)", getBlueprint},
                   {Method::Post, "/api/system/blueprints", saveBlueprintRoute},
                   {Method::Delete, "/api/system/blueprints/([^/]+)", deleteBlueprint},
                   {Method::Post, "/api/system/blueprints/([^/]+)/deploy", deployBlueprint},
                   {Method::Get, "/api/system/tools", listAgentTools},
                   {Method::Post, "/api/system/agent-builder", agentBuilder},
                   {Method::Post, "/api/system/prompt/mermaid", flowchart},
               });
}

}  // namespace kelvox
