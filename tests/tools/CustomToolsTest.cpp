// create_tool, modify_tool, delete_tool, list_custom_tools and the run of a
// custom tool through the executor, with the real Python interpreter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/FakeXaiServer.h"
#include "tools/CustomTools.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// The registry is reset around each test, so custom tools made here never change the built-in
// count seen by another test.
class CustomToolsTest : public test::ToolTest {
protected:
    void SetUp() override {
        test::ToolTest::SetUp();
        ToolRegistry::resetForTesting();
    }
    void TearDown() override {
        ToolRegistry::resetForTesting();
        test::ToolTest::TearDown();
    }

    std::string toolsDir() const { return dataDir() + "/custom_tools"; }
    json definitionFile(const std::string& name) {
        return parseJsonOrDiscarded(test::readTextFile(toolsDir() + "/" + name + ".json"));
    }
    // Returns the sorted file names in the tools folder. A missing folder gives an empty list,
    // because the error_code form of directory_iterator reports the error instead of throwing.
    std::vector<std::string> folderFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(toolsDir(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Sets name and script, and adds a default description only if extra has none, so each case
    // passes only what it varies.
    json create(const std::string& name, const std::string& script = test::kEchoScript,
                json extra = json::object()) {
        extra["name"] = name;
        extra["script"] = script;
        if (!extra.contains("description")) extra["description"] = "echo";
        return callJson("create_tool", extra);
    }
};

// Worked: weather gains the prefix, custom_weather is kept as it is, and my_custom_tool is still
// prefixed, because only a leading custom_ counts.
TEST_F(CustomToolsTest, CreateToolPrefixesTheNameAndWritesScriptAndDefinition) {
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {{"weather", "custom_weather"},
                 {"custom_weather", "custom_weather"},
                 {"my_custom_tool", "custom_my_custom_tool"}};
    for (const auto& c : cases) {
        const std::string path = toolsDir() + "/" + c.stored + ".py";
        EXPECT_EQ(call("create_tool",
                       {{"name", c.given}, {"description", "Weather \u2014 now"}, {"script", "print(1)"}}),
                  dumpJson({{"description", "Weather \u2014 now"},
                            {"name", c.stored},
                            {"note", "Tool is now available for use in this and future sessions."},
                            {"script_path", path},
                            {"status", "ok"}}));
        EXPECT_EQ(test::readTextFile(path), "print(1)");
        json def = definitionFile(c.stored);
        EXPECT_EQ(def["name"], c.stored);
        EXPECT_EQ(def["created_by"], "ai");
        EXPECT_EQ(def["script_path"], path);
        EXPECT_EQ(def["parameters"], json::parse(R"({"type":"object","properties":{},"required":[]})"));
        // created_at is expected as text ending in Z.
        EXPECT_TRUE(def["created_at"].get<std::string>().ends_with("Z"));
        EXPECT_TRUE(ToolRegistry::isCustomTool(c.stored));
    }
    // The catalogue holds each tool once, last.
    auto all = ToolRegistry::getAllTools();
    // The first two cases store the same name, so only two custom tools exist: 61 built-ins plus 2
    // gives 63, with the custom tools after the built-ins.
    EXPECT_EQ(all.back()["function"]["name"], "custom_my_custom_tool");
    EXPECT_EQ(all[all.size() - 2]["function"]["name"], "custom_weather");
    EXPECT_EQ(all.size(), 63u);
}

TEST_F(CustomToolsTest, CreateToolRefusesBadInputAndWritesNothing) {
    // The names hold a slash, a dot, a space, non-ASCII bytes, a newline or a percent sign; each
    // must be refused with the Invalid tool name prefix.
    for (const char* name : {"../evil", "a/b", "a.b", "x y", "t\xc3\xa9", "ok\n", "custom_..%2f"}) {
        json r = create(name);
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("Invalid tool name: ")) << name << r;
    }
    EXPECT_EQ(call("create_tool", {{"name", "t"}}), R"({"error": "name and script required"})");
    EXPECT_EQ(call("create_tool", {{"script", "x"}}), R"({"error": "name and script required"})");
    // A parameter that is not an object fails the call before anything is written.
    json r = create("t", test::kEchoScript, {{"parameters", {{{"name", "a"}}, 5}}});
    EXPECT_TRUE(r.contains("error")) << r;
    // Nothing reached disk: the tools folder is empty, nothing escaped into the data folder, and
    // the catalogue holds only the 61 built-ins.
    EXPECT_TRUE(folderFiles().empty());
    EXPECT_FALSE(fs::exists(dataDir() + "/evil.py"));
    EXPECT_EQ(ToolRegistry::getAllTools().size(), 61u);
}

// Worked: city has no type, so it becomes a string with an empty description and is required. The
// entry with an empty name is dropped. days keeps its type and description and, without required,
// stays optional.
TEST_F(CustomToolsTest, ParameterListBecomesTheSchema) {
    create("w", test::kEchoScript,
           {{"parameters",
             {{{"name", "city"}, {"required", true}},
              {{"name", ""}, {"type", "string"}},
              {{"name", "days"}, {"type", "integer"}, {"description", "How many"}}}}});
    const json expected = json::parse(R"({"type":"object","properties":{
        "city":{"description":"","type":"string"},
        "days":{"description":"How many","type":"integer"}},"required":["city"]})");
    EXPECT_EQ(definitionFile("custom_w")["parameters"], expected);
    EXPECT_EQ(ToolRegistry::getAllTools().back()["function"]["parameters"], expected);
}

TEST_F(CustomToolsTest, CustomToolRunsItsScriptWithTheArguments) {
    create("echo");
    // Exit 0 with JSON: the parsed object; the input file is gone afterwards.
    EXPECT_EQ(call("custom_echo", {{"city", "Oslo"}}),
              dumpJson({{"exit_code", 0}, {"output", {{"result", {{"city", "Oslo"}}}}}}));
    // Only the two tool files remain, so the input file written for the run was removed.
    EXPECT_EQ(folderFiles(), (std::vector<std::string>{"custom_echo.json", "custom_echo.py"}));

    // A non-zero exit reports the code and the raw output.
    json failed = callJson("custom_echo", {{"code", 3}});
    // A non-zero exit gives an error with the code, and the output is kept as raw text instead of
    // being parsed as JSON.
    EXPECT_EQ(failed["error"], "Tool exited with code 3");
    EXPECT_EQ(failed["exit_code"], 3);
    EXPECT_EQ(failed["output"], "{\"result\": {\"code\": 3}}\n");

    // Plain text stays text; the empty object reaches the script as {}.
    create("plain", "print('hello')");
    // Output that is not JSON comes back as a string.
    EXPECT_EQ(call("custom_plain", json::object()), R"({"exit_code":0,"output":"hello\n"})");
    EXPECT_EQ(callJson("custom_echo", json::object())["output"], json::parse(R"({"result":{}})"));

    // An empty argument text is not run at all.
    EXPECT_EQ(ex->execute("custom_echo", ""), R"({"error":"invalid JSON arguments for custom tool"})");

    // A script removed by hand.
    fs::remove(toolsDir() + "/custom_plain.py");
    EXPECT_EQ(call("custom_plain", json::object()),
              R"({"error": "Custom tool script not found: custom_plain.py"})");
    // 3 files remain: custom_echo's two plus custom_plain.json; the failed run left no input file
    // behind.
    EXPECT_EQ(folderFiles().size(), 3u);  // no input file left behind

    // Custom tools run arbitrary code: not below Agent mode.
    ex->mode = Mode::Plan;
    // In Plan mode the tool is reported as unknown, as if it were not registered.
    EXPECT_EQ(call("custom_echo", json::object()), R"({"error": "Unknown tool: custom_echo"})");
}

TEST_F(CustomToolsTest, ModifyToolKeepsWhatItIsNotGivenAndIsUndoable) {
    create("m", "print(1)", {{"parameters", {{{"name", "a"}}}}});
    const json before = definitionFile("custom_m");

    // Only a description: the script and the schema stay, no undo entry.
    EXPECT_EQ(call("modify_tool", {{"name", "custom_m"}, {"description", "new"}}),
              R"({"name":"custom_m","status":"ok","updated":true})");
    json def = definitionFile("custom_m");
    EXPECT_EQ(def["description"], "new");
    EXPECT_EQ(def["parameters"], before["parameters"]);
    EXPECT_EQ(def["created_by"], "ai");
    EXPECT_TRUE(def.contains("updated_at"));
    EXPECT_EQ(test::readTextFile(toolsDir() + "/custom_m.py"), "print(1)");
    // A change to the description alone writes no undo entry.
    EXPECT_FALSE(fs::exists(dataDir() + "/edit_undo_log.json"));
    auto entry = ToolRegistry::getAllTools().back()["function"];
    EXPECT_EQ(entry["description"], "new");
    EXPECT_EQ(entry["parameters"], before["parameters"]);

    // A new script: the old one can be restored with undo_edit.
    call("modify_tool", {{"name", "custom_m"}, {"script", "print(2)"}});
    // The output 2 is the JSON number printed by the new script, parsed.
    EXPECT_EQ(callJson("custom_m", json::object())["output"], 2);
    const std::string script = toolsDir() + "/custom_m.py";
    // undo_edit accepts this script path inside the data folder and puts the old script back.
    EXPECT_EQ(callJson("undo_edit", {{"path", script}})["status"], "ok");
    EXPECT_EQ(test::readTextFile(script), "print(1)");
    EXPECT_EQ(callJson("custom_m", json::object())["output"], 1);

    // undo_edit still refuses the rest of the data folder.
    EXPECT_TRUE(callJson("undo_edit", {{"path", toolsDir() + "/custom_m.json"}})["error"]
                    .get<std::string>()
                    .starts_with("Access denied"));
}

TEST_F(CustomToolsTest, ModifyAndDeleteAcceptOnlyRegisteredCustomTools) {
    // read_file is built in and custom_never_made was never registered; both get the same built-in
    // error.
    for (const char* name : {"read_file", "custom_never_made"}) {
        EXPECT_EQ(call("modify_tool", {{"name", name}, {"description", "x"}}),
                  R"({"error": "Can only modify custom tools, not built-in"})");
        EXPECT_EQ(call("delete_tool", {{"name", name}}),
                  R"({"error": "Can only delete custom tools, not built-in"})");
    }
    EXPECT_EQ(call("modify_tool", json::object()), R"({"error": "name required"})");
    EXPECT_EQ(call("delete_tool", json::object()), R"({"error": "name required"})");

    // A damaged definition is not replaced by a stub.
    create("d");
    test::writeTextFile(toolsDir() + "/custom_d.json", "{broken");
    // modify fails on a damaged definition, and the file keeps its broken text.
    EXPECT_TRUE(callJson("modify_tool", {{"name", "custom_d"}, {"description", "x"}}).contains("error"));
    EXPECT_EQ(test::readTextFile(toolsDir() + "/custom_d.json"), "{broken");

    // Delete still works when the definition is broken, and it removes both files and the registry
    // entry.
    EXPECT_EQ(call("delete_tool", {{"name", "custom_d"}}),
              R"({"deleted":true,"name":"custom_d","status":"ok"})");
    EXPECT_TRUE(folderFiles().empty());
    EXPECT_FALSE(ToolRegistry::isCustomTool("custom_d"));
    EXPECT_EQ(call("custom_d", json::object()), R"({"error": "Unknown tool: custom_d"})");
}

TEST_F(CustomToolsTest, ListCustomToolsShowsTheRegisteredOnes) {
    EXPECT_EQ(call("list_custom_tools", json::object()), R"({"count":0,"tools":[]})");
    create("b");
    create("a", "print(1)", {{"description", "A"}});
    json listed = callJson("list_custom_tools", json::object());
    EXPECT_EQ(listed["count"], 2);
    // Index 0 is custom_b, even though it sorts after custom_a, so the list is not alphabetical.
    EXPECT_EQ(listed["tools"][0]["name"], "custom_b");
    EXPECT_EQ(listed["tools"][1]["description"], "A");
    EXPECT_EQ(listed["tools"][1]["parameters"]["type"], "object");
}

TEST_F(CustomToolsTest, ScriptRunnerStopsAtTheTimeLimitAndRemovesItsInput) {
    // Writes the files directly, without create_tool and without the registry.
    ASSERT_TRUE(writeCustomToolFiles("custom_slow", "import time\ntime.sleep(30)\n", json::object()));
    ShellResult run;
    // With a 1 second limit, the script that sleeps 30 seconds is stopped and reported as timedOut
    // with exit code -1.
    ASSERT_TRUE(runCustomToolScript(getPythonCommand(), "custom_slow", json::object(), "test_input", 1, run));
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(folderFiles(), (std::vector<std::string>{"custom_slow.json", "custom_slow.py"}));

    // A missing interpreter shows as exit code 127, and no input file stays.
    ASSERT_TRUE(runCustomToolScript("/nonexistent/python", "custom_slow", json::object(), "", 5, run));
    // A missing interpreter still counts as a run and returns true, with exit code 127.
    EXPECT_EQ(run.exitCode, 127);
    EXPECT_EQ(folderFiles().size(), 2u);

    // Names that could leave the folder are refused outright.
    std::string error;
    // Names that hold .. or a leading path return false instead of running or writing anything.
    EXPECT_FALSE(runCustomToolScript("python3", "custom_../x", json::object(), "", 5, run, &error));
    EXPECT_FALSE(writeCustomToolFiles("../custom_x", "x", json::object(), &error));
}

TEST(CustomToolNameTest, OnlyThePrefixAndTheSafeAlphabetPass) {
    // custom_ alone passes, and so do letters, digits, underscore and hyphen after the prefix.
    for (const char* ok : {"custom_a", "custom_A_9", "custom_", "custom_a-b"})
        EXPECT_TRUE(isValidCustomToolName(ok)) << ok;
    for (const char* bad : {"", "custom", "a_custom_x", "custom_a/b", "custom_a.b", "custom_a b", "custom_\xc3\xa9"})
        EXPECT_FALSE(isValidCustomToolName(bad)) << bad;
    // The length is given explicitly so the embedded NUL stays in the string, and the name must
    // fail.
    EXPECT_FALSE(isValidCustomToolName(std::string("custom_a\0b", 10)));
    // The python command is split on spaces into separate words.
    EXPECT_EQ(pythonCommandWords("python3 -u"), (std::vector<std::string>{"python3", "-u"}));
}

// The real binary, headless, against the fake model: a tool made in one turn
// is called in the next, through the interpreter ZAZUVIZODE_PYTHON names.
TEST_F(CustomToolsTest, HeadlessRunCreatesAToolAndCallsItInTheNextTurn) {
    // The interpreter is a shell wrapper that writes its arguments to marker and then execs
    // python3, which shows the configured interpreter was the one used.
    const std::string marker = root + "/interpreter-args";
    const std::string interpreter = root + "/py";
    test::writeTextFile(interpreter, "#!/bin/sh\necho \"$@\" > '" + marker + "'\nexec python3 \"$@\"\n");
    ::chmod(interpreter.c_str(), 0755);

    test::FakeXaiServer server;
    const json create = {{"name", "shout"}, {"description", "Upper-cases"}, {"script", R"(import json, sys
print(json.dumps({"result": json.load(open(sys.argv[1]))["text"].upper()}))
)"}};
    // Three scripted model turns: create the tool, call it, then finish with text.
    server.pushTurn(test::toolTurn("c1", "create_tool", create.dump()));
    server.pushTurn(test::toolTurn("c2", "custom_shout", R"({"text":"hi"})"));
    server.pushTurn(test::textTurn({"done"}));

    test::ProcessOptions options;
    options.env["KELVOX_XAI_BASE_URL"] = server.baseUrl();
    options.env["XAI_API_KEY"] = "test-key";
    options.env["ZAZUVIZODE_PYTHON"] = interpreter;
    options.cwd = workspace;
    auto r = test::runKelvox({"-t", "go", "--mode", "agent"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<json> modelRequests;
    // Only POST requests go to the model; three of them show that the tool made in the first turn
    // could be called in the second.
    for (const auto& request : server.requests())
        if (request.method == "POST") modelRequests.push_back(request.jsonBody());
    ASSERT_EQ(modelRequests.size(), 3u);
    // The third request carries the custom tool's result as its last message.
    const json& messages = modelRequests[2]["messages"];
    const json& last = messages.back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_EQ(last["content"], R"({"exit_code":0,"output":{"result":"HI"}})");
    const std::string script = toolsDir() + "/custom_shout.py";
    // The wrapper received the script path, followed by an input file in the tools folder whose
    // name starts with custom_shout_.
    EXPECT_TRUE(test::readTextFile(marker).starts_with(script + " " + toolsDir() + "/custom_shout_"));
    // That input file is gone once the run ends.
    EXPECT_EQ(folderFiles(), (std::vector<std::string>{"custom_shout.json", "custom_shout.py"}));
}

}  // namespace
}  // namespace kelvox
