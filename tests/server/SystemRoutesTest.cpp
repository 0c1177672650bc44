// The /api/system/ routes on an in-process server: the prompt file, the
// blueprint store, the tool list, the flowchart and the agent builder (against
// the fake model).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "core/Json.h"
#include "server/Routes.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"
#include "tools/CustomTools.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

using test::Reply;
using test::reply;

// Checks the system routes on an in-process server whose model endpoint is a fake chat-completions
// server. Each test calls start() itself, so a test can restart the server and see what route
// registration does to existing files. The tool registry is reset before and after each test, so
// custom tools registered by one test are not listed in another. send() picks GET, DELETE or POST
// from the method string and turns a failed connection into a test failure with an empty Reply.
// The prompt file lives in the workspace and the blueprints in the data directory; tests read and
// write both directly to compare with what the routes report.
class SystemRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        ToolRegistry::resetForTesting();
        ::setenv("XAI_API_KEY", "test-key", 1);
    }
    void TearDown() override {
        // The server is released before the registry reset and the base fixture's teardown.
        srv.reset();
        ToolRegistry::resetForTesting();
        KelvoxTest::TearDown();
    }
    // Registers the routes (which seeds the default blueprint) and serves.
    void start() {
        ServeConfig config;
        config.workspace = workspace;
        // Chat calls go to the fake server's completions path.
        config.xai_api_url = fake.baseUrl() + "/v1/chat/completions";
        srv = std::make_unique<test::RouteTestServer>(config);
        registerSystemRoutes(srv->server(), srv->context());
        srv->start();
    }

    Reply send(const char* method, const std::string& path, const std::string& body = {}) {
        auto client = srv->client();
        const std::string m = method;
        // Any method other than GET or DELETE is sent as a JSON POST.
        httplib::Result res = m == "GET"      ? client->Get(path)
                              : m == "DELETE" ? client->Delete(path)
                                              : client->Post(path, body, "application/json");
        if (!res) {
            ADD_FAILURE() << method << " " << path << " failed";
            // The failure is already recorded; the empty Reply lets the test continue.
            return {};
        }
        return reply(res);
    }
    Reply post(const std::string& path, const json& body) { return send("POST", path, body.dump()); }

    std::string promptFile() const { return workspace + "/VEDA_SYSTEM_PROMPT.md"; }
    std::string blueprints() const { return dataDir() + "/blueprints"; }
    json blueprintFile(const std::string& id) {
        // Stored files carry no id field; the id is the file name without ".json".
        return parseJsonOrDiscarded(test::readTextFile(blueprints() + "/" + id + ".json"));
    }
    std::vector<std::string> listedIds() {
        std::vector<std::string> ids;
        // Kept in the list route's order, which later checks compare against.
        for (const json& b : send("GET", "/api/system/blueprints").body) ids.push_back(b["id"]);
        return ids;
    }

    test::FakeXaiServer fake;
    std::unique_ptr<test::RouteTestServer> srv;
};

TEST_F(SystemRoutesTest, PromptFileIsReadSavedAndResetAndTheNextRunUsesIt) {
    start();
    // The answer when no custom prompt is in effect; reused after the empty saves below.
    const json builtin = {{"prompt", DEFAULT_SYSTEM_PROMPT}, {"path", promptFile()}, {"is_default", true}};
    EXPECT_EQ(send("GET", "/api/system/prompt").body, builtin);

    Reply saved = post("/api/system/prompt", {{"prompt", "You are Ada."}});
    // raw compares the exact response text, not only the parsed JSON.
    EXPECT_EQ(saved.raw, R"({"saved":true})");
    EXPECT_EQ(test::readTextFile(promptFile()), "You are Ada.");
    EXPECT_EQ(send("GET", "/api/system/prompt").body,
              json({{"prompt", "You are Ada."}, {"path", promptFile()}, {"is_default", false}}));
    // The saved text starts the next run's prompt, followed by a blank line and the environment
    // section.
    EXPECT_TRUE(buildUnifiedPrompt(workspace).starts_with("You are Ada.\n\n## Environment\n"));

    // An empty prompt (or none) leaves an empty file: the built-in text is back.
    for (const json& body : {json{{"prompt", ""}}, json::object()}) {
        // Both an empty string and a missing prompt key must still answer 200.
        EXPECT_EQ(post("/api/system/prompt", body).status, 200);
        EXPECT_EQ(test::readTextFile(promptFile()), "");
        EXPECT_EQ(send("GET", "/api/system/prompt").body, builtin);
    }

    // Reset writes the built-in text into the file rather than removing it.
    Reply reset = post("/api/system/prompt/reset", json::object());
    EXPECT_EQ(reset.body, json({{"reset", true},
                                {"prompt", DEFAULT_SYSTEM_PROMPT},
                                {"path", promptFile()},
                                {"is_default", true}}));
    EXPECT_EQ(test::readTextFile(promptFile()), DEFAULT_SYSTEM_PROMPT);
    // The file now exists, so it is no longer reported as the default.
    EXPECT_EQ(send("GET", "/api/system/prompt").body["is_default"], false);
    // The default route ignores the file: it returns the built-in text and no path even when the
    // file says "other".
    test::writeTextFile(promptFile(), "other");
    EXPECT_EQ(send("GET", "/api/system/prompt/default").body,
              json({{"prompt", DEFAULT_SYSTEM_PROMPT}, {"is_default", true}}));
}

TEST_F(SystemRoutesTest, PromptWritesRefuseBadBodiesAndReportFailures) {
    start();
    test::writeTextFile(promptFile(), "keep");
    // Each raw body must give 400 with exactly this message, and the file written just before must
    // still read "keep".
    const struct {
        const char* body;
        const char* error;
    } cases[] = {{"not json", "invalid JSON"},
                 {"[1]", "request body must be a JSON object"},
                 {R"({"prompt": 5})", "prompt must be a string"}};
    for (const auto& c : cases) {
        Reply r = send("POST", "/api/system/prompt", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body["error"], c.error) << c.body;
    }
    EXPECT_EQ(test::readTextFile(promptFile()), "keep");

    // A workspace that does not exist: nothing is created, the failure is told.
    const std::string missing = workspace + "/gone";
    // update() changes the live config, so the next requests see a workspace that does not exist.
    srv->config.update([&](ServeConfig& c) { c.workspace = missing; });
    for (const char* path : {"/api/system/prompt", "/api/system/prompt/reset"}) {
        Reply r = post(path, {{"prompt", "x"}});
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.body, json::parse(R"({"error":"cannot write prompt file"})"));
    }
    // Neither route creates the missing directory.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SystemRoutesTest, DefaultBlueprintIsSeededOnceAndNeverOverwritten) {
    start();
    json seeded = blueprintFile("default");
    // Registration has written default.json with the built-in prompt and integer timestamps.
    EXPECT_EQ(seeded["name"], "Default Coding Agent");
    EXPECT_EQ(seeded["prompt"], DEFAULT_SYSTEM_PROMPT);
    EXPECT_EQ(seeded["is_default"], true);
    EXPECT_TRUE(seeded["created_at"].is_number_integer() && seeded["updated_at"].is_number_integer());
    EXPECT_FALSE(seeded.contains("id"));
    EXPECT_EQ(
        seeded["description"],
        "The stock Kelvox agent \u2014 full tool access, autonomous, coding-focused. Reset target for the "
        "System page.");
    const std::string text = test::readTextFile(blueprints() + "/default.json");
    EXPECT_EQ(text, dumpJson(seeded, 2));  // indent 2, no line break at the end
    EXPECT_NE(text.find("\u2014"), std::string::npos);

    // A second server start keeps an edited default blueprint.
    test::writeTextFile(blueprints() + "/default.json", R"({"name":"Mine"})");
    // Destroying and recreating the server reruns route registration, which must keep the edited
    // default.json as it is.
    srv.reset();
    start();
    EXPECT_EQ(test::readTextFile(blueprints() + "/default.json"), R"({"name":"Mine"})");
}

TEST_F(SystemRoutesTest, BlueprintsAreSavedListedLoadedDeployedAndDeleted) {
    start();
    Reply saved = post("/api/system/blueprints", {{"name", "Reviewer"}, {"prompt", "Review code."}});
    ASSERT_EQ(saved.status, 200);
    // A new blueprint gets an id starting with "bp_", and its file is named after that id.
    const std::string id = saved.body["id"];
    EXPECT_TRUE(id.starts_with("bp_")) << id;
    // On a first save both timestamps are the same.
    EXPECT_EQ(saved.body["created_at"], saved.body["updated_at"]);
    json stored = blueprintFile(id);
    EXPECT_FALSE(stored.contains("id"));
    // With its id added back, the file equals the response.
    stored["id"] = id;
    EXPECT_EQ(stored, saved.body);
    // Fields the request left out are stored as empty strings, arrays, objects or false.
    EXPECT_EQ(stored, json({{"name", "Reviewer"},
                            {"description", ""},
                            {"prompt", "Review code."},
                            {"nodes", json::array()},
                            {"edges", json::array()},
                            {"mermaid_src", ""},
                            {"tools", json::array()},
                            {"model_assignments", json::object()},
                            {"is_default", false},
                            {"created_at", stored["created_at"]},
                            {"updated_at", stored["updated_at"]},
                            {"id", id}}));

    // A second save of the same name (same second or not) is a new blueprint, never the first one's file.
    Reply twin = post("/api/system/blueprints", {{"name", "Reviewer"}, {"prompt", "Second."}});
    ASSERT_EQ(twin.status, 200);
    // Two saves with one name get different ids even within the same second, and the first file is
    // left as it was.
    EXPECT_NE(twin.body["id"], id);
    EXPECT_EQ(blueprintFile(id)["prompt"], "Review code.");
    // Removing the twin keeps the list count below at five.
    EXPECT_EQ(send("DELETE", "/api/system/blueprints/" + twin.body["id"].get<std::string>()).status, 200);

    // Saving again under the id replaces the content (nothing merged) and keeps created_at.
    test::writeTextFile(blueprints() + "/mine.json", R"({"name":"Old","prompt":"p","created_at":1000.7})");
    // A save with an id replaces the whole file: the missing prompt becomes "" and "nodes" is
    // stored as sent, a string.
    Reply again = post("/api/system/blueprints", {{"id", "mine"}, {"name", "New"}, {"nodes", "as sent"}});
    // created_at comes from the existing file, 1000.7 read back as the integer 1000.
    EXPECT_EQ(again.body["created_at"], 1000);
    EXPECT_EQ(again.body["prompt"], "");
    EXPECT_EQ(again.body["nodes"], "as sent");

    // The default first, then the newest.
    test::writeTextFile(blueprints() + "/old.json", R"({"name":"Old","updated_at":5})");
    test::writeTextFile(blueprints() + "/future.json", R"({"name":"F","updated_at":99999999999})");
    auto ids = listedIds();
    // default, the Reviewer blueprint, mine, old and future.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids.front(), "default");
    // After the default, newest updated_at first: future (99999999999) leads and old (5) is last.
    EXPECT_EQ(ids[1], "future");
    EXPECT_EQ(ids.back(), "old");

    EXPECT_EQ(send("GET", "/api/system/blueprints/" + id).body, saved.body);
    // An unknown id answers this error body.
    EXPECT_EQ(send("GET", "/api/system/blueprints/nope").body,
              json::parse(R"({"error":"blueprint not found"})"));

    // Deploying writes the prompt file; the prompt route then shows it.
    Reply deployed = post("/api/system/blueprints/" + id + "/deploy", json::object());
    EXPECT_EQ(deployed.body, json({{"deployed", true}, {"blueprint_id", id}, {"prompt_path", promptFile()}}));
    EXPECT_EQ(send("GET", "/api/system/prompt").body["prompt"], "Review code.");
    EXPECT_EQ(post("/api/system/blueprints/nope/deploy", json::object()).status, 404);

    EXPECT_EQ(send("DELETE", "/api/system/blueprints/" + id).raw, R"({"deleted":true})");
    // A second delete of the same id finds nothing.
    EXPECT_EQ(send("DELETE", "/api/system/blueprints/" + id).body, json::parse(R"({"error":"not found"})"));

    // The default blueprint comes back after a delete, and reset restores an edited one.
    EXPECT_EQ(send("DELETE", "/api/system/blueprints/default").status, 200);
    // The default is listed again right after its delete.
    EXPECT_EQ(listedIds().front(), "default");
    post("/api/system/blueprints", {{"id", "default"}, {"name", "Edited"}});
    // Reset writes the seeded default over the edited file and returns it with its id.
    Reply reset = post("/api/system/blueprints/reset", json::object());
    EXPECT_EQ(reset.body["id"], "default");
    EXPECT_EQ(reset.body["name"], "Default Coding Agent");
    EXPECT_EQ(reset.body["is_default"], true);
    EXPECT_EQ(blueprintFile("default")["name"], "Default Coding Agent");
}

TEST_F(SystemRoutesTest, DamagedOrForeignFilesAreSkippedNotFatal) {
    start();
    // Each file is unusable in one way: wrong extension, upper-case extension, broken JSON, not an
    // object, or a field of the wrong type.
    const struct {
        const char* file;
        const char* content;
    } files[] = {
        {"notes.txt", "{}"},
        {"a.JSON", "{}"},
        {"broken.json", "{"},
        {"array.json", "[1]"},
        {"bad_time.json", R"({"updated_at":"yesterday"})"},
        {"bool_time.json", R"({"updated_at":true})"},
        {"bad_name.json", R"({"name":5})"},
        {"bad_flag.json", R"({"is_default":"yes"})"},
        {"null.json", "null"},
        {"good.json", R"({"name":"Good","updated_at":10})"},
    };
    for (const auto& f : files) test::writeTextFile(blueprints() + "/" + f.file, f.content);
    // A directory with a .json name must be skipped too.
    fs::create_directory(blueprints() + "/folder.json");

    Reply r = send("GET", "/api/system/blueprints");
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> ids;
    for (const json& b : r.body) ids.push_back(b["id"]);
    // Only good (updated_at 10) and the file holding null are listed after the default; the rest
    // are skipped.
    EXPECT_EQ(ids, (std::vector<std::string>{"default", "good", "null"}));
    // A file holding JSON null lists as just its id.
    EXPECT_EQ(r.body[2], json({{"id", "null"}}));

    // Loading or deploying a damaged file gives 500, not the 404 of a missing id.
    EXPECT_EQ(send("GET", "/api/system/blueprints/broken").status, 500);
    EXPECT_EQ(post("/api/system/blueprints/broken/deploy", json::object()).status, 500);
    EXPECT_EQ(send("GET", "/api/system/blueprints/null").body, json({{"id", "null"}}));
}

TEST_F(SystemRoutesTest, BlueprintSaveRefusesBadInputAndWritesNothing) {
    start();
    // Each body must give 400 with this message; ids with a slash or a leading ".." are refused.
    const struct {
        std::string body;
        const char* error;
    } cases[] = {
        {"{x", "invalid JSON"},
        {"7", "request body must be a JSON object"},
        {R"({"id":"a/b","name":"x"})", "invalid id"},
        {R"({"id":"../x"})", "invalid id"},
        {R"({"name":5})", "name must be a string"},
        {R"({"prompt":["x"]})", "prompt must be a string"},
        {R"({"is_default":"yes"})", "is_default must be true or false"},
    };
    for (const auto& c : cases) {
        Reply r = send("POST", "/api/system/blueprints", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body["error"], c.error) << c.body;
    }
    // Only the default is listed, so no refused save wrote a file.
    EXPECT_EQ(listedIds(), std::vector<std::string>{"default"});
}

TEST_F(SystemRoutesTest, ToolListHoldsEveryAgentToolAsBuiltIn) {
    start();
    // A custom tool registered after the server started is listed like the others, with category
    // "built-in".
    ToolRegistry::registerCustomTool(customToolEntry("custom_x", "X tool", json::object()));
    Reply r = send("GET", "/api/system/tools");
    const auto tools = ToolRegistry::getToolsForMode(Mode::Agent);
    // One entry per agent-mode tool in registry order, so the custom tool comes last.
    ASSERT_EQ(r.body.size(), tools.size());
    EXPECT_EQ(r.body.back(),
              json({{"name", "custom_x"}, {"description", "X tool"}, {"category", "built-in"}}));
    EXPECT_EQ(r.body[0]["name"], tools[0]["function"]["name"]);
}

TEST_F(SystemRoutesTest, FlowchartTextForNodesAndEdges) {
    start();
    // Every chart begins with this header of four class definitions.
    const std::string head =
        "flowchart TD\n"
        "    classDef core fill:#7c3aed,stroke:#a78bfa,color:#fff\n"
        "    classDef tool fill:#1e1b4b,stroke:#6366f1,color:#c7d2fe\n"
        "    classDef decision fill:#312e81,stroke:#818cf8,color:#e0e7ff\n"
        "    classDef io fill:#0c4a6e,stroke:#38bdf8,color:#bae6fd\n";
    // No nodes: the default agent diagram; edges are not looked at.
    std::string chart = post("/api/system/prompt/mermaid",
                             {{"nodes", json::array()}, {"edges", {{{"from", "A"}, {"to", "B"}}}}})
                            .body["mermaid"];
    // With an empty node list the route gives the stock diagram, from the USER node to the
    // THINK-to-RESPOND edge; the A-to-B edge is dropped.
    EXPECT_TRUE(chart.starts_with(head + "    USER([\"User Input\"]):::io\n"));
    EXPECT_TRUE(chart.ends_with("    THINK -->|\"direct answer\"| RESPOND\n"));
    EXPECT_EQ(chart.find("A -->"), std::string::npos);

    // The empty node object, the node with odd characters in its id and label, and the edge with
    // an empty target show how the route fills gaps and escapes text.
    const json body = {
        {"nodes",
         {json::object(),
          {{"id", "in"}, {"label", "User"}, {"type", "io"}},
          {{"id", "d"}, {"label", "Ok?"}, {"type", "decision"}},
          {{"id", "t"}, {"label", "Run"}, {"type", "tool"}},
          {{"id", "p q]; click x"}, {"label", "a\"]:::io\nB[\"<img src=x onerror=alert(1)>#lt;&`"}}}},
        {"edges",
         {{{"from", "in"}, {"to", "d"}},
          {{"from", "d"}, {"to", "t"}, {"label", "yes \"|\" no\r\nmore"}},
          {{"from", "t"}, {"to", ""}}}},
        {"prompt", "ignored"}};
    chart = post("/api/system/prompt/mermaid", body).body["mermaid"];
    // A node with no fields becomes N, "Node", core, and a missing type means core. Ids have each
    // non-word character replaced by "_", so "p q]; click x" becomes p_q___click_x. io nodes use
    // ([ ]), decisions { } and the rest [ ]. In labels, quote, <, >, #, & and backtick become #
    // entities and line breaks become <br/>, "\r\n" counting as one. The edge with an empty target
    // is dropped, and "prompt" is ignored.
    EXPECT_EQ(chart, head +
                         "    N[\"Node\"]:::core\n"
                         "    in([\"User\"]):::io\n"
                         "    d{\"Ok?\"}:::decision\n"
                         "    t[\"Run\"]:::tool\n"
                         "    p_q___click_x[\"a#quot;]:::io<br/>B[#quot;#lt;img src=x "
                         "onerror=alert(1)#gt;#35;lt;#amp;#96;\"]:::core\n"
                         "    in --> d\n"
                         "    d -->|\"yes #quot;|#quot; no<br/>more\"| t\n");

    EXPECT_EQ(send("POST", "/api/system/prompt/mermaid", "nope").body,
              json::parse(R"({"error":"invalid JSON"})"));
    // A node that is not an object, or a label that is not a string, gives 400.
    EXPECT_EQ(post("/api/system/prompt/mermaid", {{"nodes", {5}}}).status, 400);
    EXPECT_EQ(post("/api/system/prompt/mermaid", {{"nodes", {{{"label", 5}}}}}).status, 400);
}

TEST_F(SystemRoutesTest, AgentBuilderAsksTheModelAndShapesTheBlueprint) {
    start();
    // With no model configured, the builder uses its own default (checked below).
    srv->config.update([](ServeConfig& c) { c.model.clear(); });
    const json answer = {
        {"name", "Triage"},
        {"prompt", "You triage."},
        {"tools", {"read_file"}},
        {"model_assignments", {{"Read issue", "veda-fast"}}},
        {"flow_steps",
         {{{"name", "Read issue (1)"}, {"description", "reads"}, {"model", "veda-fast"}, {"type", "io"}},
          {{"name", "Decide"}}}},
        {"flow_edges", {{{"from", "Read issue (1)"}, {"to", "Decide"}, {"label", "then"}}}}};
    // The JSON comes wrapped in prose and a fenced block, which the route must see through.
    fake.pushTurn(test::textTurn({"Sure!\n```json\n", answer.dump(), "\n```"}));
    // 120 characters; the blueprint keeps the first 100.
    const std::string description = std::string(120, 'd');
    Reply r = post("/api/system/agent-builder", {{"description", description},
                                                 {"tools", {"read_file", "run_shell"}},
                                                 {"models", {{"b", "m2"}, {"a", "m1"}}}});
    ASSERT_EQ(r.status, 200) << r.raw;
    // Steps become nodes. Ids are the step name with each non-word character replaced by "_"
    // ("Read issue (1)" becomes Read_issue__1_). A set model is appended to the label as
    // "\n[model]". A missing type becomes process, and a missing model or description becomes "".
    // Edges are rewritten to the new ids.
    EXPECT_EQ(r.body, json({{"name", "Triage"},
                            {"description", std::string(100, 'd')},
                            {"prompt", "You triage."},
                            {"tools", {"read_file"}},
                            {"model_assignments", {{"Read issue", "veda-fast"}}},
                            {"nodes",
                             {{{"id", "Read_issue__1_"},
                               {"label", "Read issue (1)\n[veda-fast]"},
                               {"type", "io"},
                               {"model", "veda-fast"},
                               {"description", "reads"}},
                              {{"id", "Decide"},
                               {"label", "Decide"},
                               {"type", "process"},
                               {"model", ""},
                               {"description", ""}}}},
                            {"edges", {{{"from", "Read_issue__1_"}, {"to", "Decide"}, {"label", "then"}}}}}));

    // What the model was sent.
    json request;
    for (const auto& rec : fake.requests())
        if (rec.method == "POST") request = rec.jsonBody();
    EXPECT_EQ(request["model"], "veda-3-mini");
    EXPECT_EQ(request["max_tokens"], 16384);
    ASSERT_EQ(request["messages"].size(), 2u);
    // The user message holds the full description, not the shortened one.
    EXPECT_EQ(request["messages"][1], json({{"role", "user"}, {"content", description}}));
    const std::string system = request["messages"][0]["content"];
    EXPECT_EQ(request["messages"][0]["role"], "system");
    EXPECT_TRUE(system.starts_with(
        "You are an expert agent architect. Given a description of an agent's desired "
        "behavior, generate a complete agent blueprint.\n\n## Available Tools\n- `read_file` - "));
    const ModelConfig first = ModelRegistry::listAll().front();
    EXPECT_NE(system.find("\n\n## Available Models\n- `" + first.id +
                          "` (context: " + std::to_string(first.context_window) + ", type: " + first.type),
              std::string::npos);
    // Each pre-selected tool and model is followed by ", ", the last one too, before the next
    // section.
    EXPECT_NE(
        system.find("\n\nThe user has pre-selected these tools: `read_file`, `run_shell`, "
                    "\n\nThe user has pre-assigned these models: a -> `m1`, b -> `m2`, \n\nIMPORTANT: "),
        std::string::npos);
    EXPECT_TRUE(system.ends_with("Just the raw JSON object."));
}

TEST_F(SystemRoutesTest, AgentBuilderFailures) {
    start();
    // A configured model is used for every builder call, as the loop's count checks afterwards.
    srv->config.update([](ServeConfig& c) { c.model = "veda-chosen"; });
    const struct {
        std::string body;
        const char* answer;  // nullptr: no model call
        int status;
        json expected;
    } cases[] = {
        {"nope", nullptr, 400, {{"error", "invalid JSON"}}},
        {"{}", nullptr, 400, {{"error", "description required"}}},
        {R"({"description":"d","tools":[1]})",
         nullptr,
         400,
         {{"error", "tools must be an array of tool names"}}},
        {R"({"description":"d","models":{"a":1}})",
         nullptr,
         400,
         {{"error", "models must map step names to model ids"}}},
        {R"({"description":"d"})",
         "no braces",
         500,
         {{"error", "Failed to parse LLM response as JSON"}, {"raw", "no braces"}}},
        {R"({"description":"d"})", "x {\"a\": } y", 500, {}},
        {R"({"description":"d"})", R"({"name": 5})", 500, {}},
    };
    // Counts the cases that should reach the model; the validation failures must not.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        if (c.answer) {
            fake.pushTurn(test::textTurn({c.answer}));
            ++calls;
        }
        Reply r = send("POST", "/api/system/agent-builder", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // A null expected value means only the presence of an error key is checked.
        if (!c.expected.is_null()) EXPECT_EQ(r.body, c.expected) << c.body;
        EXPECT_TRUE(r.body.contains("error")) << r.raw;
    }
    auto requests = fake.requests();
    std::size_t posts = 0;
    for (const auto& rec : requests)
        if (rec.method == "POST") {
            ++posts;
            EXPECT_EQ(rec.jsonBody()["model"], "veda-chosen");
        }
    // One chat POST per case that queued an answer.
    EXPECT_EQ(posts, calls);

    // The parse error names the parser's message and the extracted text.
    fake.pushTurn(test::textTurn({"pre {\"a\": } post"}));
    Reply r = post("/api/system/agent-builder", {{"description", "d"}});
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("JSON parse error: ")) << r.raw;
    EXPECT_EQ(r.body["raw"], "{\"a\": }");

    // An error status from the API gives 500 and an error starting with "LLM generation failed: ".
    fake.push(test::FakeReply::json(500, {{"error", "boom"}}));
    r = post("/api/system/agent-builder", {{"description", "d"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("LLM generation failed: ")) << r.raw;

    ::unsetenv("XAI_API_KEY");
    // With no key in the environment the route refuses without calling the model.
    EXPECT_EQ(post("/api/system/agent-builder", {{"description", "d"}}).body,
              json::parse(R"({"error":"no API key configured"})"));
}

}  // namespace
}  // namespace kelvox
