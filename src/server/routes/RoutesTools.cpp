// The tool workshop of the web UI: the catalogue listing, test runs of custom
// tools, model-written tools, model-made sample input, and deletion.
//
// Tool files live in customToolsDirectory() (tools/CustomTools.h); every name
// that reaches a path has passed isValidCustomToolName. Generation and mock
// input hold their worker thread for one model call; a test run holds it for
// up to 60 seconds.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/Json.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "server/routes/AgentRouteSupport.h"
#include "tools/CustomTools.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Used when neither the request body nor the config's extra_model names a model.
constexpr const char* kDefaultToolModel = "veda-4-1-non-reasoning";
// Passed to runCustomToolScript as the test run's limit; the reply's timed_out field tells whether
// it was reached.
constexpr int kTestTimeoutSeconds = 60;
// Only the first 50 bytes of a description feed deriveToolName, so a derived name is at most 57
// characters long ("custom_" plus 50).
constexpr std::size_t kDerivedNameBytes = 50;

// The body's model, else the background-task model, else the default.
std::string chooseModel(const JsonBody& body, const ServeConfig& config) {
    // An empty string in the body counts as absent, so {"model": ""} falls through to the config
    // and then to the default.
    std::string model = body.stringOr("model", "");
    if (!model.empty()) return model;
    return config.extra_model.empty() ? kDefaultToolModel : config.extra_model;
}

// A tool name from the first 50 bytes of a description: spaces become "_",
// ASCII letters are lower-cased, every other byte that is not a letter, a
// digit or "_" goes, and "custom_" is put in front.
std::string deriveToolName(const std::string& description) {
    // Example: "Fetch URL v2!" gives "custom_fetch_url_v2". A description of only punctuation
    // gives just "custom_". Bytes of multibyte UTF-8 characters fail every test and are dropped.
    std::string name = "custom_";
    for (char c : description.substr(0, kDerivedNameBytes)) {
        if (c == ' ') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') name += c;
    }
    return name;
}

// The model is asked for one JSON object with parameters, description and script; generateTool
// reads those three keys and rejects replies of other shapes.
std::string generationPrompt(const std::string& name, const std::string& description) {
    return "Generate a Python tool script. Requirements:\n"
           "1. The script reads a JSON input file path from sys.argv[1], loads it, and processes the data.\n"
           "2. It must output ONLY valid JSON to stdout (no other text, logs, etc).\n"
           "3. The output JSON must have a \"result\" key with the tool's output.\n"
           "4. Include proper error handling \u2014 on error output {\"error\": \"description\"}.\n"
           "5. The script should be self-contained (can import standard library + common pip packages).\n"
           "\n"
           "Tool name: " +
           name +
           "\n"
           "Tool description: " +
           description +
           "\n"
           "\n"
           "Also generate a JSON object with:\n"
           "- \"parameters\": an OpenAI function-calling style JSON Schema for the input parameters\n"
           "- \"description\": a one-line description for the tool\n"
           "- \"script\": the full Python script content\n"
           "\n"
           "Respond with ONLY a JSON object containing \"parameters\", \"description\", and \"script\" keys. "
           "No markdown fences.";
}

// The schema is embedded as dumped JSON text; mockInput returns whatever object comes back without
// checking it against that schema.
std::string mockPrompt(const std::string& name, const std::string& description, const json& parameters) {
    return "Generate realistic mock/test input data for this tool.\n"
           "Tool name: " +
           name + "\nDescription: " + description + "\nParameter schema: " + dumpJson(parameters) +
           "\n\nRespond with ONLY a JSON object matching the parameter schema. No markdown fences.";
}

// The single user message of a tool-route model call, with the chosen model.
bool askModel(const std::string& apiKey, const std::string& apiUrl, const std::string& model,
              const std::string& prompt, std::string& text) {
    // Sends one user message and no other. Returns collectModelText's success flag, and text
    // receives the collected reply.
    Message message;
    message.role = "user";
    message.content = prompt;
    ChatOptions options;
    options.model = model;
    return collectModelText(apiKey, apiUrl, {message}, options, text);
}

void listTools(const httplib::Request&, httplib::Response& res) {
    ToolRegistry::registerAll();
    json tools = json::array();
    for (const json& entry : ToolRegistry::getAllTools()) {
        const json& function = entry["function"];
        const std::string name = jsonString(function, "name");
        const bool custom = ToolRegistry::isCustomTool(name);
        std::string category = "builtin";
        // A custom tool whose recorded creator is "ai" is ai_created, and any other creator is
        // user_created; tools that are not custom are builtin.
        if (custom) category = customToolCreator(name) == "ai" ? "ai_created" : "user_created";
        tools.push_back(
            {{"name", name},
             {"description", jsonString(function, "description")},
             {"parameters", function.contains("parameters") ? function["parameters"] : json::object()},
             {"is_custom", custom},
             {"enabled", true},
             {"category", category}});
    }
    sendJson(res, tools);
}

void deleteTool(const httplib::Request& req, httplib::Response& res) {
    // The route capture ([^/]+) excludes slashes but can still hold names such as "..", hence the
    // validity check before any file is touched.
    const std::string name = req.matches[1];
    // The lock is held across the registry check, the removal and the file deletion. It is the
    // same lock generateTool holds while saving, so a delete and a save of one name do not
    // interleave.
    auto lock = customToolFilesLock();
    // Unknown names get this 400 as well as built-in ones, since both fail isCustomTool.
    if (!ToolRegistry::isCustomTool(name)) return sendError(res, 400, "cannot delete built-in tool");
    ToolRegistry::removeCustomTool(name);
    // A name that could leave the folder has no files of ours to remove.
    if (isValidCustomToolName(name)) removeCustomToolFiles(name);
    sendJson(res, {{"ok", true}});
}

void testTool(const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const std::string name = parsed.stringOr("name", "");
    // A missing input becomes JSON null and is passed to the script as is.
    const json input = body.contains("input") ? body["input"] : json();

    // Any script in the custom-tools folder may be tested, registered or
    // not; a name that could leave the folder is not found.
    std::error_code ec;
    // The error_code overload does not throw, so a stat error counts as a missing script.
    if (!isScriptNameInToolFolder(name) || !fs::is_regular_file(customToolScriptPath(name), ec))
        return sendError(res, 404, "tool script not found");

    ShellResult run;
    std::string error;
    // A false return means the run could not be set up, and its error text is sent with 500. A
    // script that exits nonzero or times out is reported in the normal reply instead.
    if (!runCustomToolScript(getPyCmd(), name, input, "test_input", kTestTimeoutSeconds, run, &error))
        return sendError(res, 500, error);

    json result = {{"exit_code", run.exitCode}, {"timed_out", run.timedOut}};
    // On a nonzero exit the raw output is sent under error. On exit 0 it is parsed as JSON, and
    // output that parseJsonBoundedOrDiscarded discards is returned as the raw string.
    if (run.exitCode != 0) {
        result["error"] = run.output;
    } else {
        json output = parseJsonBoundedOrDiscarded(run.output);
        result["output"] = output.is_discarded() ? json(run.output) : std::move(output);
    }
    sendJson(res, result);
}

void generateTool(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    // One snapshot serves the whole request, so the model and the key come from the same settings.
    const ServeConfig config = ctx.config->snapshot();
    const std::string description = parsed.stringOr("description", "");
    std::string name = parsed.stringOr("name", "");
    const std::string model = chooseModel(parsed, config);
    if (description.empty()) return sendError(res, 400, "description required");

    // Example: name "weather" becomes "custom_weather". With no name, the description "Get
    // weather" gives "custom_get_weather". The prefix is added before validation, so the checked
    // name is the one saved.
    if (name.empty()) name = deriveToolName(description);
    if (!name.starts_with("custom_")) name = "custom_" + name;
    if (!isValidCustomToolName(name))
        return sendError(res, 400, "invalid tool name: use letters, digits, \"_\" and \"-\" only");

    std::string apiKey, apiUrl;
    resolveXaiAuth(config, apiKey, apiUrl);
    if (apiKey.empty()) return sendError(res, 500, "no API key configured");

    std::string text;
    if (!askModel(apiKey, apiUrl, model, generationPrompt(name, description), text) || text.empty())
        return sendError(res, 500, "LLM generation failed");
    // Only the span that outerBraceSpan returns is parsed. On a failed parse the full reply text
    // is returned under raw.
    const json reply = parseJsonBoundedOrDiscarded(outerBraceSpan(text));
    if (reply.is_discarded())
        return sendJson(res, {{"error", "Failed to parse LLM response as JSON"}, {"raw", text}}, 500);
    if (!reply.is_object()) return sendError(res, 500, "LLM response is not a JSON object");
    // A missing script is null, and a missing description falls back to the request's. The type
    // checks below run before get_ref and get, so those are only reached with strings.
    const json& script = reply.contains("script") ? reply["script"] : json();
    const json& toolDescription = reply.contains("description") ? reply["description"] : json(description);
    if ((!script.is_null() && !script.is_string()) || !toolDescription.is_string())
        return sendError(res, 500, "LLM response has a script or description that is not text");
    if (script.is_null() || script.get_ref<const std::string&>().empty())
        return sendError(res, 500, "LLM did not generate a script");
    // Stored unchecked: any JSON value the model sent under parameters, or an empty object.
    const json parameters = reply.contains("parameters") ? reply["parameters"] : json::object();

    const std::string scriptPath = customToolScriptPath(name);
    // Whole seconds since the epoch.
    const auto createdAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const json definition = {{"name", name},
                             {"description", toolDescription},
                             {"parameters", parameters},
                             {"script_path", scriptPath},
                             {"created_at", createdAt}};
    {
        // A failed write returns before registration, so this route never registers a tool whose
        // files were not saved.
        auto lock = customToolFilesLock();
        std::string error;
        if (!writeCustomToolFiles(name, script.get<std::string>(), definition, &error))
            return sendError(res, 500, "cannot save tool: " + error);
        ToolRegistry::registerCustomTool(
            customToolEntry(name, toolDescription.get<std::string>(), parameters));
    }
    // The reply echoes the saved script, so the caller can show it without reading the file.
    sendJson(res, {{"name", name},
                   {"description", toolDescription},
                   {"parameters", parameters},
                   {"script_path", scriptPath},
                   {"script", script}});
}

void mockInput(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody parsed = JsonBody::parse(req);
    const json& body = parsed.raw();
    const ServeConfig config = ctx.config->snapshot();
    const std::string name = parsed.stringOr("name", "");
    const std::string description = parsed.stringOr("description", "");
    const json parameters = body.contains("parameters") ? body["parameters"] : json::object();
    const std::string model = chooseModel(parsed, config);

    std::string apiKey, apiUrl;
    resolveXaiAuth(config, apiKey, apiUrl);
    // Without a key no model call is made.
    if (apiKey.empty()) return sendError(res, 500, "no API key");

    // A failed call leaves the text empty or partial; the parse below tells.
    std::string text;
    askModel(apiKey, apiUrl, model, mockPrompt(name, description, parameters), text);
    const json value = parseJsonBoundedOrDiscarded(outerBraceSpan(text));
    // A parse failure is sent without an explicit status, unlike generateTool, which sends 500.
    if (value.is_discarded()) return sendJson(res, {{"error", "failed to parse mock data"}, {"raw", text}});
    sendJson(res, value);
}

}  // namespace

// Handlers take either (req, res) or (ctx, req, res), and bindRoutes accepts both. The DELETE
// pattern's single capture is what deleteTool reads as req.matches[1].
void registerToolRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/tools", listTools},
                   {Method::Post, "/api/tools/generate", generateTool},
                   {Method::Post, "/api/tools/test", testTool},
                   {Method::Post, "/api/tools/mock", mockInput},
                   {Method::Delete, "/api/tools/([^/]+)", deleteTool},
               });
}

}  // namespace kelvox
