// End-to-end runs of the real binary against the fake xAI server.
#include <gtest/gtest.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "agent/SystemPrompt.h"
#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::FakeReply;
using test::FakeToolCall;
using test::FakeTurn;
using test::FakeUsage;
using test::FakeXaiServer;
using test::textTurn;
using test::toolTurn;

// Splits on newlines and drops them. A trailing newline adds no empty last entry, but blank lines
// in the middle stay as empty strings: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Each run starts the real binary in the workspace with the base URL pointed at the member server.
// Turns pushed before several runs are consumed in order across them, one turn per model request.
class HeadlessRunTest : public test::KelvoxTest {
protected:
    // Passing withKey as false leaves XAI_API_KEY unset, for the missing-key failure and the
    // stored-key path.
    test::ProcessResult kelvox(std::vector<std::string> args, std::optional<std::string> stdinText = {},
                               bool withKey = true) {
        test::ProcessOptions options;
        options.env["KELVOX_XAI_BASE_URL"] = server.baseUrl();
        if (withKey) options.env["XAI_API_KEY"] = "test-key";
        options.stdinText = std::move(stdinText);
        options.cwd = workspace;
        return test::runKelvox(args, options);
    }

    // Only POSTs are counted as model calls, so an index here is the position of that call among
    // model requests.
    std::vector<json> modelRequests() const {
        std::vector<json> out;
        for (const auto& r : server.requests()) {
            if (r.method == "POST") out.push_back(r.jsonBody());
        }
        return out;
    }

    // One body shape carries the conversation in "messages" and the other in "input". The loop
    // walks backwards to the latest user entry and returns an empty string if there is none.
    static std::string lastUserContent(const json& body) {
        const json& messages = body.contains("messages") ? body["messages"] : body["input"];
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->value("role", "") == "user") return (*it)["content"].get<std::string>();
        }
        return {};
    }

    FakeXaiServer server;
};

TEST_F(HeadlessRunTest, TextRunStreamsAnswerAndJsonFormatAddsSummary) {
    FakeTurn t = textTurn({"Hello", " world"});
    t.usage = FakeUsage{3, 4, 1, 2};
    server.pushTurn(t);
    // In the default text format, stdout holds only the answer plus a newline, and a -t run logs
    // at info level.
    auto r = kelvox({"-t", "hi"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Hello world\n");
    EXPECT_NE(r.err.find("[info]"), std::string::npos);  // info level for -t
    EXPECT_EQ(lastUserContent(modelRequests().at(0)), "hi");

    // Each pushed turn is consumed once, so the same turn is queued again for the second run.
    server.pushTurn(t);
    r = kelvox({"-t", "hi", "--format", "json", "-s", "sum"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Hello world\n");
    // The json format prints a pretty summary on stderr. The last "\n{\n" marks where that object
    // starts.
    std::size_t at = r.err.rfind("\n{\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.err.substr(at + 1)),
              json::parse(R"({"billable_prompt_tokens":2,"cache_hit_percent":33,"cached_tokens":1,
                 "completion_tokens":4,"prompt_tokens":3,"reasoning_tokens":2,"session":"sum",
                 "success":true,"total_tokens":7})"));
}

TEST_F(HeadlessRunTest, StreamJsonPrintsExactEventLines) {
    FakeTurn first = toolTurn("call_1", "no_such_tool", R"({"x":1})");
    first.reasoning = {"plan"};
    first.usage = FakeUsage{1000, 5, 250, 3};
    server.pushTurn(first);
    // This second turn has no reasoning and no usage, so it adds only content lines and the final
    // done line.
    server.pushTurn(textTurn({"Do", "ne."}));
    auto r = kelvox({"-t", "go", "--format", "stream-json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The tool's result is the tool message of the next request.
    auto requests = modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    const json& tool = requests[1]["messages"].back();
    EXPECT_EQ(tool["role"], "tool");
    EXPECT_EQ(tool["tool_call_id"], "call_1");
    const std::string result = tool["content"].get<std::string>();
    EXPECT_EQ(json::parse(result), (json{{"error", "Unknown tool: no_such_tool"}}));
    // Here the usage line comes before thinking_done, so the whole sequence is pinned line by
    // line, keys sorted and compact.
    EXPECT_EQ(
        lines(r.out),
        (std::vector<std::string>{
            R"({"content":"plan","type":"thinking_delta"})",
            R"({"billable_prompt_tokens":750,"cache_hit_rate":0.25,"cached_tokens":250,"completion_tokens":5,"prompt_tokens":1000,"reasoning_tokens":3,"type":"usage"})",
            R"({"type":"thinking_done"})",
            R"({"arguments":{"x":1},"name":"no_such_tool","tool_call_id":"call_1","type":"tool_start"})",
            R"({"name":"no_such_tool","result":)" + json(result).dump() +
                R"(,"success":false,"tool_call_id":"call_1","type":"tool_done"})",
            R"({"content":"Do","type":"content_delta"})", R"({"content":"ne.","type":"content_delta"})",
            R"({"success":true,"type":"done"})"}));
}

TEST_F(HeadlessRunTest, ArgumentsNestedTooDeepAreRefusedNotFatal) {
    // 100000 nested brackets are expected to be rejected as too deep. The run still goes on to the
    // next turn and exits 0.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    server.pushTurn(toolTurn("c1", "read_file", deep));
    server.pushTurn(textTurn({"ok"}));
    auto r = kelvox({"-t", "go", "--format", "stream-json", "--mode", "agent"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto events = lines(r.out);
    // The four lines are tool_start, tool_done, the "ok" content_delta and done.
    ASSERT_EQ(events.size(), 4u) << r.out;
    EXPECT_EQ(json::parse(events[0])["arguments"], deep);  // shown as the raw text
    json done = json::parse(events[1]);
    EXPECT_FALSE(done["success"].get<bool>());
    EXPECT_NE(done["result"].get<std::string>().find("Invalid JSON arguments"), std::string::npos);
}

TEST_F(HeadlessRunTest, TaskComesFromChatOrPipedStdin) {
    server.pushTurn(textTurn({"a"}));
    server.pushTurn(textTurn({"b"}));
    // The chat subcommand's task is sent and the -t text is not. Chat mode logs at warn, so no
    // info lines appear.
    auto r = kelvox({"-t", "ignored", "chat", "from chat"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("[info]"), std::string::npos);  // chat logs at warn
    // With an empty chat task, stdin becomes the task, with leading blank lines and the trailing
    // newline removed and the inner blank line kept.
    r = kelvox({"chat", ""}, std::string("\n\nfirst\n\nsecond\n"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto requests = modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(lastUserContent(requests[0]), "from chat");
    EXPECT_EQ(lastUserContent(requests[1]), "first\n\nsecond");
}

TEST_F(HeadlessRunTest, MissingTaskOrKeyFailsWithoutOutput) {
    // Both failures happen before any model request: exit code 1, empty stdout and a message on
    // stderr.
    auto r = kelvox({"chat", ""});  // standard input is empty
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: --non-interactive requires -t <task> or piped stdin\n"), std::string::npos);

    r = kelvox({"-t", "hi"}, {}, /*withKey=*/false);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("No API key. Set XAI_API_KEY or run: kelvox --set-api-key <key>"),
              std::string::npos);
    EXPECT_TRUE(modelRequests().empty());
}

TEST_F(HeadlessRunTest, FailedRunReportsErrorAndStillSavesSession) {
    // The stream sends one incomplete data chunk and then the connection is aborted, so the run
    // fails partway through.
    FakeReply broken = FakeReply::stream({{"data: {", 0}});
    broken.abort = true;
    server.push(broken);
    auto r = kelvox({"-t", "hi", "-s", "failing"});
    EXPECT_EQ(r.exitCode, 1);
    // Even a failed text run ends stdout with the answer's newline. The session file still records
    // the task.
    EXPECT_EQ(r.out, "\n");
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    std::string saved = test::readTextFile(dataDir() + "/sessions/failing/session.json");
    EXPECT_NE(saved.find("\"hi\""), std::string::npos);
}

TEST_F(HeadlessRunTest, SessionThatCannotBeSavedFailsTheRun) {
    // The model's own shell command puts a plain file where the session folder was.
    const std::string folder = dataDir() + "/sessions/stuck";
    // The model's command moves the session folder aside and puts a file at its path, so saving
    // fails only after the model has answered.
    server.pushTurn(toolTurn(
        "c1", "run_shell",
        json{{"command", "mv '" + folder + "' '" + root + "/moved' && touch '" + folder + "'"}}.dump()));
    server.pushTurn(textTurn({"all done"}));
    for (const char* format : {"json", "stream-json"}) {
        // Clears anything left by the previous iteration before the run.
        test::removeTree(folder);
        auto r = kelvox({"-t", "go", "-s", "stuck", "--mode", "agent", "--format", format});
        EXPECT_EQ(r.exitCode, 1) << format << r.err;
        // In json format the answer still reaches stdout, but stderr gets the save error and a
        // summary with success false. In stream-json the final done line carries the failure.
        if (std::string(format) == "json") {
            EXPECT_EQ(r.out, "all done\n");
            EXPECT_NE(r.err.find("Error: the session 'stuck' could not be saved"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("\"success\": false"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(lines(r.out).back(), R"({"success":false,"type":"done"})");
        }
        // Removes the moved folder and the placeholder file, then queues both turns again for the
        // next format.
        test::removeTree(root + "/moved");
        std::filesystem::remove(folder);
        server.pushTurn(toolTurn(
            "c1", "run_shell",
            json{{"command", "mv '" + folder + "' '" + root + "/moved' && touch '" + folder + "'"}}.dump()));
        server.pushTurn(textTurn({"all done"}));
    }
}

TEST_F(HeadlessRunTest, DamagedSessionIsSetAsideAndTheRequestedModeKept) {
    server.pushTurn(textTurn({"fresh"}));
    server.pushTurn(textTurn({"resumed"}));
    // This run without a session only records the Plan tool list as a reference for the comparison
    // below.
    ASSERT_EQ(kelvox({"-t", "ref", "--mode", "plan"}).exitCode, 0);
    // An unreadable session file is expected to be renamed with a "session.json.bad-" prefix. The
    // run then starts fresh in the requested mode and saves that mode.
    test::writeTextFile(dataDir() + "/sessions/broken/session.json", "{not json");
    auto r = kelvox({"-t", "go", "-s", "broken", "--mode", "plan"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto requests = modelRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["tools"], requests[0]["tools"]);  // the Plan tool list
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir() + "/sessions/broken"))
        setAside = setAside || entry.path().filename().string().rfind("session.json.bad-", 0) == 0;
    EXPECT_TRUE(setAside);
    EXPECT_NE(test::readTextFile(dataDir() + "/sessions/broken/session.json").find("\"mode\": \"Plan\""),
              std::string::npos);
}

TEST_F(HeadlessRunTest, TerminationSignalStopsTheToolSavesAndExitsWithTheSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string tag = std::to_string(sig);
        const std::string pidFile = root + "/shell-" + tag;
        // The shell writes its own pid to a temporary file and renames it, so the poll never reads
        // a partial pid. The sleep-and-cat pipeline keeps child processes alive until the signal
        // arrives.
        server.pushTurn(toolTurn("c1", "run_shell",
                                 json{{"command", "echo $$ > '" + pidFile + ".tmp' && mv '" + pidFile +
                                                      ".tmp' '" + pidFile + "' && sleep 60 | cat"}}
                                     .dump()));
        test::ProcessOptions options;
        options.env["KELVOX_XAI_BASE_URL"] = server.baseUrl();
        options.env["XAI_API_KEY"] = "test-key";
        options.cwd = workspace;
        test::ChildProcess run = test::startProcess(
            test::kelvoxBinary(), {"-t", "go " + tag, "-s", "sig" + tag, "--mode", "agent"}, options);
        // Polls up to 600 times 50 ms, that is 30 seconds, for the tool to start.
        for (int i = 0; i < 600 && !std::filesystem::exists(pidFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(std::filesystem::exists(pidFile)) << "the tool never started";
        const int shell = std::stoi(test::readTextFile(pidFile));

        ASSERT_TRUE(run.signal(sig));
        // The binary is expected to exit with 128 plus the signal number, for example 143 for
        // SIGTERM.
        EXPECT_EQ(run.wait(std::chrono::seconds(30)), 128 + sig);
        // The tool's whole process group is gone (bounded wait for the reaper).
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            // kill with a negative pid and signal 0 probes the process group led by the shell.
            // ESRCH means no member of the group is left.
            gone = ::kill(-shell, 0) != 0 && errno == ESRCH;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << "process group " << shell << " survived";
        // Kills any survivors so they do not outlive the test.
        if (!gone) ::kill(-shell, SIGKILL);
        // The finished tool turn was saved with the task.
        json saved = json::parse(test::readTextFile(dataDir() + "/sessions/sig" + tag + "/session.json"));
        // Messages 0 to 2 are expected to be the task, the assistant's tool call and the tool
        // result.
        ASSERT_GE(saved["messages"].size(), 3u);
        EXPECT_EQ(saved["messages"][0]["content"], "go " + tag);
        EXPECT_EQ(saved["messages"][2]["role"], "tool");
    }
}

TEST_F(HeadlessRunTest, SystemPromptFileAndBoundedContextReachTheModel) {
    // The workspace prompt file replaces the system prompt, and an Environment section with the
    // canonical workspace path is appended to it.
    test::writeTextFile(workspace + "/VEDA_SYSTEM_PROMPT.md", "Custom prompt.");
    // 4097 bytes is one over the limit, so the context shows 4096 bytes followed by the truncation
    // marker before the closing fence.
    test::writeTextFile(workspace + "/VEDA_NOTES.md", std::string(4097, 'n'));
    server.pushTurn(textTurn({"ok"}));
    auto r = kelvox({"-t", "task", "-d", workspace});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json messages = modelRequests().at(0)["messages"];
    ASSERT_GE(messages.size(), 3u);
    // The canonical path is used so that a symlinked workspace path still matches what the binary
    // reports.
    const std::string canonical = std::filesystem::canonical(workspace).string();
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], "Custom prompt.\n\n## Environment\n- Workspace: " + canonical + "\n");
    // The session context is the user message just before the task.
    const json& context = messages[messages.size() - 2];
    EXPECT_EQ(context["role"], "user");
    const std::string text = context["content"].get<std::string>();
    EXPECT_EQ(text.rfind(SESSION_CONTEXT_HEADING, 0), 0u);
    EXPECT_NE(text.find(std::string(4096, 'n') + "\n... (truncated)\n```"), std::string::npos);
    EXPECT_EQ(messages.back()["content"], "task");
    EXPECT_NE(r.err.find("Loaded system prompt from " + canonical + "/VEDA_SYSTEM_PROMPT.md"),
              std::string::npos);
}

TEST_F(HeadlessRunTest, ModelAlwaysCallingToolsCausesTwentyRequests) {
    // 21 tool-calling turns are queued, but the run stops after 20 model requests and still exits
    // 0, leaving one turn unused.
    for (int i = 0; i < 21; ++i) server.pushTurn(toolTurn("c" + std::to_string(i), "no_such_tool", "{}"));
    auto r = kelvox({"-t", "loop", "--non-interactive"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(modelRequests().size(), 20u);
    EXPECT_NE(r.err.find("Reached max tool turns"), std::string::npos);
}

TEST_F(HeadlessRunTest, NamedSessionIsSavedAndResumed) {
    server.pushTurn(textTurn({"one"}));
    server.pushTurn(textTurn({"two"}));
    server.pushTurn(textTurn({"three"}));
    // The session named demo is created in plan mode, then resumed with agent mode requested. The
    // third run has no session.
    ASSERT_EQ(kelvox({"-t", "first", "-s", "demo", "--mode", "plan"}).exitCode, 0);
    ASSERT_EQ(kelvox({"-t", "second", "-s", "demo", "--mode", "agent"}).exitCode, 0);
    ASSERT_EQ(kelvox({"-t", "fresh", "--mode", "agent"}).exitCode, 0);
    // Headers are needed here, so the raw recorded requests are kept instead of modelRequests
    // bodies.
    std::vector<test::RecordedRequest> requests;
    for (const auto& r : server.requests()) {
        if (r.method == "POST") requests.push_back(r);
    }
    ASSERT_EQ(requests.size(), 3u);
    // Same conversation id, stored messages, stored mode (the Plan tool list).
    EXPECT_FALSE(requests[0].header("x-veda-conv-id").empty());
    EXPECT_EQ(requests[0].header("x-veda-conv-id"), requests[1].header("x-veda-conv-id"));
    EXPECT_NE(requests[0].header("x-veda-conv-id"), requests[2].header("x-veda-conv-id"));
    json second = requests[1].jsonBody();
    std::vector<std::string> contents;
    for (const auto& m : second["messages"]) {
        // System messages and non-string contents are skipped, leaving the tasks and answers as
        // text.
        if (m["role"] != "system" && m["content"].is_string()) contents.push_back(m["content"]);
    }
    EXPECT_NE(std::find(contents.begin(), contents.end(), "first"), contents.end());
    EXPECT_NE(std::find(contents.begin(), contents.end(), "one"), contents.end());
    EXPECT_EQ(contents.back(), "second");
    // On resume the stored Plan mode wins over the requested agent mode. The damaged-session test
    // is the opposite case, where the stored mode could not be read.
    EXPECT_EQ(requests[0].jsonBody()["tools"], second["tools"]);
    EXPECT_NE(second["tools"], requests[2].jsonBody()["tools"]);
}

TEST_F(HeadlessRunTest, ResponsesModelChainsAcrossRunsAndFallsBack) {
    // The model cache marks veda-resp as using the chained request shape, which carries "input",
    // "instructions" and "previous_response_id".
    test::writeTextFile(dataDir() + "/models-cache.json", R"([{"id":"veda-resp","responses_api":true}])");
    server.pushTurn(textTurn({"one"}, "resp_1"));
    server.pushTurn(textTurn({"two"}, "resp_2"));
    // The third run's chained request gets this 400 reply. The binary is expected to retry with a
    // full request, which uses the fourth queued turn.
    server.push(FakeReply::json(400, json{{"error", "previous_response_id resp_2 not found"}}));
    server.pushTurn(textTurn({"three"}, "resp_3"));
    for (const char* task : {"first", "second", "third"}) {
        auto r = kelvox({"-t", task, "-s", "chain", "--model", "veda-resp"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    auto requests = modelRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[0].contains("instructions"));
    EXPECT_FALSE(requests[0].contains("previous_response_id"));
    EXPECT_EQ(requests[1]["previous_response_id"], "resp_1");
    EXPECT_FALSE(requests[1].contains("instructions"));
    // Only what was added since: the session context and the new task.
    ASSERT_EQ(requests[1]["input"].size(), 2u);
    EXPECT_EQ(requests[1]["input"][1]["content"], "second");
    EXPECT_EQ(requests[2]["previous_response_id"], "resp_2");
    EXPECT_FALSE(requests[3].contains("previous_response_id"));
    EXPECT_TRUE(requests[3].contains("instructions"));
    // The fallback resends everything: 3 tasks, 2 answers and the session context, 6 entries in
    // all.
    EXPECT_EQ(requests[3]["input"].size(), 6u);  // 3 tasks, 2 answers, the session context
}

TEST_F(HeadlessRunTest, CommandLineActions) {
    auto help = kelvox({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("kelvox - Autonomous AI agent for xAI Veda models"), std::string::npos);
    EXPECT_NE(help.out.find("--set-api-key"), std::string::npos);

    auto unknown = kelvox({"--no-such-option"});
    // An unknown option exits with the CLI11 extras error code, and the message points to --help.
    EXPECT_EQ(unknown.exitCode, static_cast<int>(CLI::ExitCodes::ExtrasError));
    EXPECT_NE(unknown.err.find("--help"), std::string::npos);

    auto table = kelvox({"--list-models"});
    EXPECT_EQ(table.exitCode, 0);
    std::string expected = "Available models:\n\n";
    // "MODEL ID" is 8 characters plus 42 spaces, which puts the CONTEXT column at 50.
    expected += "MODEL ID" + std::string(42, ' ') + "CONTEXT   MAX OUTPUT  REASONING\n";
    expected += std::string(82, '-') + "\n";
    for (const char* id : {"veda-4-0709", "veda-3", "veda-3-mini", "veda-code-fast-1"}) {
        std::string row = id;
        // Pads each id to 50 characters so the row lines up with the header.
        row += std::string(50 - row.size(), ' ') + "128k      64k         no\n";
        expected += row;
    }
    expected += "\nDefault: veda-4-1-reasoning\n";
    EXPECT_EQ(table.out, expected);

    // With both flags the JSON list wins, and the whole of stdout parses as an array.
    auto both = kelvox({"--list-models", "--list-models-json"});
    EXPECT_EQ(both.exitCode, 0);
    json models = json::parse(both.out);
    ASSERT_TRUE(models.is_array());
    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0]["id"], "veda-4-0709");
    EXPECT_EQ(models[0]["max_output_tokens"], 65536);
}

TEST_F(HeadlessRunTest, SetApiKeyFromArgumentOrStdin) {
    const std::string path = dataDir() + "/config.json";
    auto r = kelvox({"--set-api-key", "abc"}, {}, false);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "API key saved. You can now run kelvox without setting XAI_API_KEY.\n");
    EXPECT_EQ(json::parse(test::readTextFile(path))["api_key"], "abc");
    // The saved key file must be readable by its owner only.
    EXPECT_EQ(test::fileMode(path), 0600);

    // The argument "-" reads the key from stdin, without its trailing newline.
    r = kelvox({"--set-api-key", "-"}, std::string("from-stdin\n"), false);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(json::parse(test::readTextFile(path))["api_key"], "from-stdin");

    // The stored key is used by a run without XAI_API_KEY.
    server.pushTurn(textTurn({"ok"}));
    r = kelvox({"-t", "hi"}, {}, false);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With no environment key, the stored key is sent as a Bearer token.
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer from-stdin");
}

TEST_F(HeadlessRunTest, AccountActions) {
    struct Step {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int code;
        std::string out;
        std::string err;
    };
    const std::vector<Step> steps = {
        {{"login"},
         {},
         1,
         "",
         "No accounts configured. Run: kelvox --set-master-key <password> or kelvox "
         "--generate-master-key\n"},
        {{"--set-master-key", "short"}, {}, 1, "", "Failed to set admin password (minimum 8 characters).\n"},
        {{"--set-master-key", "-"},
         std::string("password123\n"),
         0,
         "Admin account configured (username: admin). Use these credentials to log in.\n",
         ""},
        {{"login"}, std::string("password123\n"), 0, "Enter password: Login successful.\n", ""},
        {{"login"}, std::string("wrong-password\n"), 1, "Enter password: ", "Invalid credentials.\n"},
        {{"logout"}, {}, 0, "Logged out.\n", ""},
    };
    for (const auto& step : steps) {
        auto r = kelvox(step.args, step.input);
        EXPECT_EQ(r.exitCode, step.code) << step.args[0];
        EXPECT_EQ(r.out, step.out) << step.args[0];
        // An empty expected stderr always matches, since find of an empty string returns 0.
        EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
    auto generated = kelvox({"--generate-master-key"});
    ASSERT_EQ(generated.exitCode, 0);
    const std::string head = "Admin account created (username: admin). Save this password:\n\n  ";
    ASSERT_EQ(generated.out.rfind(head, 0), 0u);
    // The generated password is the 64 characters between the fixed heading and the closing lines.
    // Logging in with it proves it was stored.
    const std::string password = generated.out.substr(head.size(), 64);
    EXPECT_EQ(generated.out.substr(head.size() + 64), "\n\nUse these credentials to log in to the web UI.\n");
    EXPECT_EQ(kelvox({"login"}, password + "\n").exitCode, 0);
}

}  // namespace
}  // namespace kelvox
