// The tool routes on an in-process server, with the fake model for
// generation and mock input and the real Python interpreter for test runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/Json.h"
#include "core/ProcessRunner.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"
#include "tools/CustomTools.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

using test::Reply;
using test::reply;

// Checks the custom-tool routes on an in-process server, with the fake model server standing in
// for the chat API and a fresh tool registry in every test. Unlike the system routes fixture,
// SetUp starts the server at once. Tools are made through the agent's own create_tool path, so
// their script and definition files land in the custom_tools folder that folderFiles() lists. Test
// runs use the server's Python command, which serverPythonRuns() checks first. Generation and mock
// data come from answers queued on the fake model, whose POST bodies modelRequests() collects.
class ToolRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // The reset keeps custom tools from another test out of the listing.
        ToolRegistry::resetForTesting();
        ::setenv("XAI_API_KEY", "test-key", 1);
        ServeConfig config;
        config.workspace = workspace;
        config.xai_api_url = fake.baseUrl() + "/v1/chat/completions";
        srv = std::make_unique<test::RouteTestServer>(config);
        registerToolRoutes(srv->server(), srv->context());
        srv->start();
    }
    void TearDown() override {
        // The server goes first, before the registry reset and the base fixture's teardown.
        srv.reset();
        ToolRegistry::resetForTesting();
        KelvoxTest::TearDown();
    }

    Reply send(const char* method, const std::string& path, const std::string& body = {}) {
        auto client = srv->client();
        httplib::Result res = std::string(method) == "GET" ? client->Get(path)
                              : std::string(method) == "DELETE"
                                  ? client->Delete(path)
                                  : client->Post(path, body, "application/json");
        if (!res) {
            ADD_FAILURE() << method << " " << path << " failed";
            return {};
        }
        return reply(res);
    }
    Reply post(const std::string& path, const json& body) { return send("POST", path, body.dump()); }

    std::string toolsDir() const { return dataDir() + "/custom_tools"; }
    std::vector<std::string> folderFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error_code form a missing folder gives an empty list instead of throwing;
        // sorting makes comparisons independent of directory order.
        for (const auto& e : fs::directory_iterator(toolsDir(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A custom tool made the way the agent makes it.
    void agentCreates(const std::string& name, const std::string& script = test::kEchoScript) {
        // An agent-mode executor in the workspace; create_tool must answer status "ok", and the
        // tool is then listed under the custom_ prefix.
        ToolExecutor ex(workspace, Mode::Agent, {});
        ASSERT_EQ(
            parseJsonOrDiscarded(ex.execute("create_tool", json{{"name", name}, {"script", script}}.dump()))
                .value("status", ""),
            "ok");
    }
    // Test runs use the server's Python command, which the process keeps
    // from its first use; another test in the same process may have fixed it
    // to something that does not run (CTest runs each test on its own).
    bool serverPythonRuns() {
        std::vector<std::string> argv = pythonCommandWords(getPyCmd());
        argv.push_back("--version");
        // The same command asked for --version with a 10-second limit; only exit code 0 counts as
        // runnable.
        return runProgram({}, argv, 10).exitCode == 0;
    }
    // The model's answer to a generation request.
    void modelAnswers(const std::string& text) { fake.pushTurn(test::textTurn({text})); }
    std::vector<json> modelRequests() const {
        std::vector<json> out;
        // GETs to the fake are not chat calls.
        for (const auto& r : fake.requests())
            if (r.method == "POST") out.push_back(r.jsonBody());
        return out;
    }

    test::FakeXaiServer fake;
    std::unique_ptr<test::RouteTestServer> srv;
};

TEST_F(ToolRoutesTest, ListingShowsTheCatalogueWithCategories) {
    agentCreates("by_agent");
    // Registered tools whose definition is missing, damaged or has no creator.
    for (const char* name : {"custom_no_file", "custom_damaged", "custom_by_user"})
        ToolRegistry::registerCustomTool(customToolEntry(name, "d", json::object()));
    test::writeTextFile(toolsDir() + "/custom_damaged.json", "{oops");
    test::writeTextFile(toolsDir() + "/custom_by_user.json", R"({"name":"custom_by_user","created_by":5})");

    Reply r = send("GET", "/api/tools");
    ASSERT_EQ(r.status, 200);
    const auto catalogue = ToolRegistry::getAllTools();
    ASSERT_EQ(r.body.size(), catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const json& entry = r.body[i];
        EXPECT_EQ(entry["name"], catalogue[i]["function"]["name"]);
        EXPECT_EQ(entry["enabled"], true);
        // The first 61 entries are built-ins; everything from index 61 on is custom.
        EXPECT_EQ(entry["is_custom"], i >= 61) << entry["name"];
        if (i < 61) EXPECT_EQ(entry["category"], "builtin");
    }
    // by_agent was registered first, so it is at index 61 and is the only ai_created entry.
    EXPECT_EQ(r.body[61]["category"], "ai_created");
    EXPECT_EQ(r.body[61]["parameters"]["type"], "object");
    // A missing file, a damaged file and a non-string created_by all count as user_created.
    for (std::size_t i = 62; i < 65; ++i)
        EXPECT_EQ(r.body[i]["category"], "user_created") << r.body[i]["name"];
}

TEST_F(ToolRoutesTest, DeleteRemovesOnlyCustomTools) {
    agentCreates("gone");
    agentCreates("hand_removed");
    // Removing both files by hand leaves the tool registered with nothing on disk.
    fs::remove(toolsDir() + "/custom_hand_removed.py");
    fs::remove(toolsDir() + "/custom_hand_removed.json");

    // A built-in name and a custom_ name that was never registered both get the built-in error.
    for (const char* name : {"read_file", "custom_never_registered"}) {
        Reply r = send("DELETE", std::string("/api/tools/") + name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.body, json::parse(R"({"error":"cannot delete built-in tool"})"));
    }
    EXPECT_TRUE(ToolRegistry::hasTool("read_file", Mode::Agent));

    // Delete succeeds even when the files are already gone; afterwards the folder is empty.
    for (const char* name : {"custom_gone", "custom_hand_removed"}) {
        Reply r = send("DELETE", std::string("/api/tools/") + name);
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body, json::parse(R"({"ok":true})"));
        EXPECT_FALSE(ToolRegistry::isCustomTool(name));
    }
    EXPECT_TRUE(folderFiles().empty());
}

TEST_F(ToolRoutesTest, TestRunReportsWhatTheScriptDid) {
    if (!serverPythonRuns()) GTEST_SKIP() << "the server's Python command was fixed by an earlier test";
    // The script's output and its error text share one pipe: only unbuffered
    // writes arrive in the order the script made them.
    ::setenv("PYTHONUNBUFFERED", "1", 1);
    agentCreates("echo");
    agentCreates("text", "import sys\nprint('plain')\nsys.stderr.write('warn')\n");
    // Output that parses as JSON comes back parsed, other text as a string, and a nonzero exit
    // puts the raw output under error instead of output.
    const struct {
        json body;
        json expected;
    } cases[] = {
        {{{"name", "custom_echo"}, {"input", {{"a", 1}}}},
         {{"exit_code", 0}, {"timed_out", false}, {"output", {{"result", {{"a", 1}}}}}}},
        // No input: the script reads null.
        {{{"name", "custom_echo"}},
         {{"exit_code", 0}, {"timed_out", false}, {"output", {{"result", nullptr}}}}},
        {{{"name", "custom_echo"}, {"input", {{"code", 3}}}},
         {{"exit_code", 3}, {"timed_out", false}, {"error", "{\"result\": {\"code\": 3}}\n"}}},
        // Standard error is captured with the output, so this is text.
        {{{"name", "custom_text"}}, {{"exit_code", 0}, {"timed_out", false}, {"output", "plain\nwarn"}}},
    };
    for (const auto& c : cases) {
        Reply r = post("/api/tools/test", c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, c.expected) << c.body;
    }
    // No input file stays behind.
    EXPECT_EQ(folderFiles().size(), 4u);
}

TEST_F(ToolRoutesTest, TestRunRunsAnyScriptInTheFolderAndNothingOutsideIt) {
    // A stray script in the folder that nobody registered runs; names that
    // would leave the folder, and names with no script, are not found.
    test::writeTextFile(toolsDir() + "/custom_stray.py", "print(1)");
    // The name need not start with custom_, and a hyphen is allowed.
    test::writeTextFile(toolsDir() + "/helper-2.py", "print(2)");
    // Sits one level above the tools folder, where no name may reach.
    test::writeTextFile(dataDir() + "/evil.py", "print(1)");
    // Only the runs need Python; the lookup checks below do not.
    if (serverPythonRuns()) {
        EXPECT_EQ(post("/api/tools/test", {{"name", "custom_stray"}}).body["output"], 1);
        EXPECT_EQ(post("/api/tools/test", {{"name", "helper-2"}}).body["output"], 2);
    }
    // Names that leave the folder, an empty name, a built-in and a custom_ name with no script all
    // get the same 404.
    for (const char* name : {"../evil", "custom_../../evil", "", "read_file", "custom_missing"}) {
        Reply r = post("/api/tools/test", {{"name", name}});
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, json::parse(R"({"error":"tool script not found"})"));
    }
    EXPECT_EQ(send("POST", "/api/tools/test", "{bad").body, json::parse(R"({"error":"invalid JSON"})"));
    // A body that is not an object, or a name that is not a string, gives 400.
    EXPECT_EQ(send("POST", "/api/tools/test", "[1]").status, 400);
    EXPECT_EQ(post("/api/tools/test", {{"name", 5}}).status, 400);
}

TEST_F(ToolRoutesTest, GenerationSavesARegisteredToolTheNextChatIsOffered) {
    const json answer = {
        {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}},
        {"description", "Weather by city"},
        {"script", test::kEchoScript}};
    // The JSON sits in prose and a fenced block that the route must see through.
    modelAnswers("Here you go:\n```json\n" + answer.dump() + "\n```\nEnjoy.");
    Reply r = post("/api/tools/generate", {{"description", "Fetch weather for a city"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // With no name given, it comes from the description: lower case, spaces as "_", prefixed
    // custom_.
    const std::string name = "custom_fetch_weather_for_a_city";
    const std::string scriptPath = toolsDir() + "/" + name + ".py";
    EXPECT_EQ(r.body, json({{"name", name},
                            {"description", "Weather by city"},
                            {"parameters", answer["parameters"]},
                            {"script_path", scriptPath},
                            {"script", test::kEchoScript}}));

    // The request: one user message with the prompt, the default tool model.
    auto requests = modelRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The default generation model when the request names none.
    EXPECT_EQ(requests[0]["model"], "veda-4-1-non-reasoning");
    ASSERT_EQ(requests[0]["messages"].size(), 1u);
    const std::string prompt = requests[0]["messages"][0]["content"];
    EXPECT_TRUE(prompt.starts_with("Generate a Python tool script. Requirements:\n1. The script reads"))
        << prompt;
    EXPECT_NE(prompt.find("\nTool name: " + name + "\nTool description: Fetch weather for a city\n\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("error handling \u2014 on error output"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("\"script\" keys. No markdown fences."));

    // Saved and registered: the files, the last catalogue entry, the tools of the next chat.
    EXPECT_EQ(test::readTextFile(scriptPath), test::kEchoScript);
    json def = parseJsonOrDiscarded(test::readTextFile(toolsDir() + "/" + name + ".json"));
    EXPECT_TRUE(def["created_at"].is_number_integer());
    // The generated definition has no created_by, which is why the listing below calls it
    // user_created.
    EXPECT_FALSE(def.contains("created_by"));
    EXPECT_EQ(def["script_path"], scriptPath);
    EXPECT_EQ(ToolRegistry::getAllTools().back()["function"]["name"], name);
    // The new tool is offered in the next agent chat's tool list.
    EXPECT_NE(ToolRegistry::chatToolsJson(Mode::Agent)->find("\"" + name + "\""), std::string::npos);
    EXPECT_EQ(send("GET", "/api/tools").body.back()["category"], "user_created");

    // The saved tool runs.
    if (serverPythonRuns())
        EXPECT_EQ(post("/api/tools/test", {{"name", name}, {"input", {{"city", "Oslo"}}}})
                      .body["output"]["result"]["city"],
                  "Oslo");

    // The same name again replaces it and leaves one entry.
    modelAnswers(R"j({"script": "print(2)"})j");
    // The same description gives the same name. The request's model is used, and an answer without
    // description or parameters falls back to the request's description and an empty object.
    r = post("/api/tools/generate", {{"description", "Fetch weather for a city"}, {"model", "veda-x"}});
    EXPECT_EQ(r.body["description"], "Fetch weather for a city");
    EXPECT_EQ(r.body["parameters"], json::object());
    EXPECT_EQ(modelRequests().back()["model"], "veda-x");
    // 61 built-ins plus the one generated tool, replaced rather than added twice.
    EXPECT_EQ(ToolRegistry::getAllTools().size(), 62u);
}

TEST_F(ToolRoutesTest, GenerationNamesFollowTheCustomToolRule) {
    // A given name gets custom_ unless it already starts with it. An empty name falls back to the
    // description, cut to its first 50 bytes: "Say \"hi\"\tto Zo\xc3\xab, ... past" ends at
    // "past". After the cut, spaces become "_" and the other non-word bytes are dropped, so the
    // tab joins "hi" and "to".
    const struct {
        json body;
        const char* name;
    } cases[] = {
        {{{"name", "weather"}}, "custom_weather"},
        {{{"name", "custom_weather"}}, "custom_weather"},
        {{{"name", "my_custom_weather"}}, "custom_my_custom_weather"},
        {{{"name", "my-weather"}}, "custom_my-weather"},
        {{{"name", ""}, {"description", "Custom tool for x"}}, "custom_custom_tool_for_x"},
        // The first 50 bytes; punctuation, tabs and non-ASCII bytes go.
        {{{"description", "Say \"hi\"\tto Zo\xc3\xab, twice! then keep going well past fifty bytes"}},
         "custom_say_hito_zo_twice_then_keep_going_well_past"},
        {{{"description", "?!."}}, "custom_"},
    };
    for (const auto& c : cases) {
        // Each case gets a minimal script answer.
        modelAnswers(R"j({"script": "print(1)"})j");
        json body = c.body;
        // A description is required, so a filler is added where a case has none.
        if (!body.contains("description")) body["description"] = "d";
        Reply r = post("/api/tools/generate", body);
        EXPECT_EQ(r.status, 200) << body << r.body;
        EXPECT_EQ(r.body["name"], c.name) << body;
        EXPECT_TRUE(fs::exists(toolsDir() + "/" + c.name + ".py")) << c.name;
    }
}

TEST_F(ToolRoutesTest, GenerationFailuresWriteNothing) {
    // An answer without a script key.
    const std::string noScript = R"({"description": "x"})";
    const struct {
        std::string body;
        const char* answer;  // nullptr: no model call expected
        int status;
        json expected;
    } cases[] = {
        {"{nope", nullptr, 400, {{"error", "invalid JSON"}}},
        {"[1]", nullptr, 400, {{"error", "request body must be a JSON object"}}},
        {R"({"description": 5})", nullptr, 400, {{"error", "description must be a string"}}},
        {R"({"name": "x"})", nullptr, 400, {{"error", "description required"}}},
        {R"({"description": "d", "name": "../x"})",
         nullptr,
         400,
         {{"error", "invalid tool name: use letters, digits, \"_\" and \"-\" only"}}},
        {R"({"description": "d", "name": "my tool"})",
         nullptr,
         400,
         {{"error", "invalid tool name: use letters, digits, \"_\" and \"-\" only"}}},
        {R"({"description": "d"})",
         "no json here",
         500,
         {{"error", "Failed to parse LLM response as JSON"}, {"raw", "no json here"}}},
        {R"({"description": "d"})",
         "} backwards {",
         500,
         {{"error", "Failed to parse LLM response as JSON"}, {"raw", "} backwards {"}}},
        {R"({"description": "d"})", noScript.c_str(), 500, {{"error", "LLM did not generate a script"}}},
        {R"({"description": "d"})", "", 500, {{"error", "LLM generation failed"}}},
    };
    // Counts the cases that should reach the model; the validation failures must not.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        if (c.answer) {
            modelAnswers(c.answer);
            ++calls;
        }
        Reply r = send("POST", "/api/tools/generate", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.expected) << c.body;
    }
    EXPECT_EQ(modelRequests().size(), calls);

    // A failed model call (the API answers 500).
    fake.push(test::FakeReply::json(500, {{"error", "boom"}}));
    // Unlike the agent builder, an API failure here gives the bare message with no detail.
    EXPECT_EQ(post("/api/tools/generate", {{"description", "d"}}).body,
              json::parse(R"({"error":"LLM generation failed"})"));

    ::unsetenv("XAI_API_KEY");
    EXPECT_EQ(post("/api/tools/generate", {{"description", "d"}}).body,
              json::parse(R"({"error":"no API key configured"})"));
    // Mock generation also needs the key, and says so in shorter words.
    EXPECT_EQ(post("/api/tools/mock", json::object()).body, json::parse(R"({"error":"no API key"})"));

    // None of the failures above left a file or a registered tool.
    EXPECT_TRUE(folderFiles().empty());
    EXPECT_EQ(ToolRegistry::getAllTools().size(), 61u);
}

TEST_F(ToolRoutesTest, MockAnswersTheModelsValue) {
    // Mock data is asked from the configured extra model.
    srv->config.update([](ServeConfig& c) { c.extra_model = "veda-extra"; });
    const struct {
        const char* answer;
        json expected;
    } cases[] = {
        {"Sure: {\"city\": \"Oslo\"} done", {{"city", "Oslo"}}},
        {"42", 42},
        {"[{\"a\":1},{\"b\":2}]", {{"error", "failed to parse mock data"}, {"raw", "[{\"a\":1},{\"b\":2}]"}}},
        {"not \"json\"\\\n", {{"error", "failed to parse mock data"}, {"raw", "not \"json\"\\\n"}}},
    };
    for (const auto& c : cases) {
        modelAnswers(c.answer);
        Reply r = post("/api/tools/mock",
                       {{"name", "custom_w"}, {"description", "Weather"}, {"parameters", {{"a", 1}}}});
        EXPECT_EQ(r.status, 200) << c.answer;
        EXPECT_EQ(r.body, c.expected) << c.answer;
    }
    const json request = modelRequests().front();
    EXPECT_EQ(request["model"], "veda-extra");
    // The exact prompt, with the parameter schema dumped compactly.
    EXPECT_EQ(
        request["messages"][0]["content"],
        "Generate realistic mock/test input data for this tool.\nTool name: custom_w\nDescription: "
        "Weather\nParameter schema: {\"a\":1}\n\nRespond with ONLY a JSON object matching the parameter "
        "schema. No markdown fences.");

    // A failed call still answers 200 with the parse failure.
    fake.push(test::FakeReply::json(500, {{"error", "boom"}}));
    // The failed call still gives 200, with an empty raw.
    Reply r = post("/api/tools/mock", json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::parse(R"({"error":"failed to parse mock data","raw":""})"));
    // A body that is not JSON gives 400.
    EXPECT_EQ(send("POST", "/api/tools/mock", "nope").status, 400);
}

}  // namespace
}  // namespace kelvox
