#include <gtest/gtest.h>

#include <filesystem>

#include "agent/AgentEngine.h"
#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "agent/XAIClient.h"
#include "core/Endpoints.h"
#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"

namespace kelvox {
namespace {

using test::FakeReply;
using test::FakeToolCall;
using test::FakeTurn;
using test::FakeXaiServer;
using test::textTurn;
using test::toolTurn;

class RecordingExecutor : public ToolExecutor {
public:
    explicit RecordingExecutor(const std::string& ws) : ToolExecutor(ws, Mode::Agent, {}) {}
    std::string execute(const std::string& name, const std::string& arguments) override {
        calls.emplace_back(name, arguments);
        auto it = results.find(name);
        return it == results.end() ? R"({"ok":true})" : it->second;
    }
    std::vector<std::pair<std::string, std::string>> calls;
    std::map<std::string, std::string> results;
};

Message msg(const std::string& role, const std::string& content) {
    Message m;
    m.role = role;
    m.content = content;
    return m;
}

std::vector<std::string> roles(const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("role", m.value("type", "")));
    return out;
}

class AgentEngineTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        server.exportBaseUrl();
        executor = std::make_unique<RecordingExecutor>(workspace);
    }

    AgentEngine makeEngine() {
        AgentEngine engine(
            workspace, Mode::Agent, executor.get(),
            [this](const std::string& piece) { output.push_back(piece); },
            [this](TranscriptChannel ch, const std::string& line) {
                transcript.emplace_back(static_cast<int>(ch), line);
            },
            {}, {});
        return engine;
    }

    XAIClient client() { return XAIClient("test-key", xaiUrl("/v1/chat/completions")); }

    // Makes `id` a responses-API model through the model cache.
    void useResponsesModel(const std::string& id) {
        test::writeTextFile(dataDir() + "/models-cache.json",
                            json::array({json{{"id", id}, {"responses_api", true}}}).dump());
        ModelRegistry::fetchFromApi("");
        ASSERT_TRUE(ModelRegistry::get(id).responses_api);
    }

    FakeXaiServer server;
    std::unique_ptr<RecordingExecutor> executor;
    std::vector<std::string> output;
    std::vector<std::pair<int, std::string>> transcript;
};

TEST_F(AgentEngineTest, ChatLoopRunsToolCallsAndExtendsHistory) {
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "project notes");
    FakeTurn first = toolTurn("c1", "read_file", R"({"path":"a.txt"})");
    first.reasoning = {"think"};
    first.usage = test::FakeUsage{10, 5, 2, 1};
    server.pushTurn(first);
    server.pushTurn(textTurn({"done"}));
    executor->results["read_file"] = R"({"content":"A"})";

    std::vector<Message> history = {msg("system", "old system"), msg("user", "first"), msg("assistant", "a1"),
                                    msg("user", "task")};
    AgentEngine engine = makeEngine();
    std::vector<std::tuple<std::string, std::string, bool>> results;
    engine.onToolResult = [&](const std::string& id, const std::string& name, bool ok, const std::string&) {
        results.emplace_back(id, name, ok);
    };
    std::vector<Usage> usages;
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}, [&](const Usage& u) { usages.push_back(u); }));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    json firstMessages = requests[0].jsonBody()["messages"];
    EXPECT_EQ(roles(firstMessages),
              (std::vector<std::string>{"system", "user", "assistant", "user", "user"}));
    EXPECT_EQ(firstMessages[0]["content"], buildUnifiedPrompt(workspace));
    EXPECT_EQ(firstMessages[3]["content"].get<std::string>().rfind(SESSION_CONTEXT_HEADING, 0), 0u);
    EXPECT_NE(firstMessages[3]["content"].get<std::string>().find("project notes"), std::string::npos);
    EXPECT_EQ(firstMessages[4]["content"], "task");

    json second = requests[1].jsonBody()["messages"];
    EXPECT_EQ(second.back()["role"], "tool");
    EXPECT_EQ(second.back()["tool_call_id"], "c1");
    EXPECT_EQ(second.back()["content"], R"({"content":"A"})");
    EXPECT_EQ(executor->calls,
              (std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"a.txt"})"}}));

    EXPECT_EQ(output, (std::vector<std::string>{"<thought>", "think", "</thought>", "done"}));
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[0], std::make_pair(2, std::string("[Tool] read_file ...")));
    EXPECT_EQ(transcript[1].second, "[Tool] read_file: \nA");
    EXPECT_EQ(results, (std::vector<std::tuple<std::string, std::string, bool>>{{"c1", "read_file", true}}));
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0].cached_tokens, 2u);

    // No system message, no session context; the run's messages appended.
    EXPECT_EQ(roles(json::array()), std::vector<std::string>{});
    std::vector<std::string> historyRoles;
    for (const auto& m : history) historyRoles.push_back(m.role);
    EXPECT_EQ(historyRoles,
              (std::vector<std::string>{"user", "assistant", "user", "assistant", "tool", "assistant"}));
    EXPECT_EQ(history[3].tool_calls.size(), 1u);
    EXPECT_EQ(history[3].reasoning_content, "think");
    EXPECT_EQ(history[5].content, "done");
}

TEST_F(AgentEngineTest, ContextGoesLastWithoutUserMessageAndToolSuccessFlags) {
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "n");
    FakeTurn turn;
    turn.toolCalls = {FakeToolCall{"a", "t1", {"{}"}, -1}, FakeToolCall{"b", "t2", {"{}"}, -1},
                      FakeToolCall{"c", "t3", {"{}"}, -1}};
    server.pushTurn(turn);
    server.pushTurn(textTurn({""}));
    executor->results = {{"t1", R"({"error":null})"}, {"t2", "plain text"}, {"t3", "[1]"}};
    std::vector<Message> history = {msg("assistant", "hello")};
    AgentEngine engine = makeEngine();
    std::vector<bool> flags;
    engine.onToolResult = [&](const std::string&, const std::string&, bool ok, const std::string&) {
        flags.push_back(ok);
    };
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}, {}));
    EXPECT_EQ(flags, (std::vector<bool>{false, true, true}));
    json first = server.requests()[0].jsonBody()["messages"];
    EXPECT_EQ(roles(first), (std::vector<std::string>{"system", "assistant", "user"}));
    EXPECT_EQ(history.size(), 6u);  // assistant, assistant + 3 tool, final assistant
}

TEST_F(AgentEngineTest, ModelAlwaysCallingToolsGetsExactlyTwentyRequests) {
    for (int i = 0; i < AgentEngine::kMaxTurns + 1; ++i)
        server.pushTurn(toolTurn("c" + std::to_string(i), "run_shell", R"({"command":"true"})"));
    std::vector<Message> history = {msg("user", "loop")};
    AgentEngine engine = makeEngine();
    auto c = client();
    EXPECT_TRUE(engine.run(c, "veda-4-0709", history, {}, {}));
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(server.pendingReplies(), 1u);
    EXPECT_EQ(executor->calls.size(), 20u);
    EXPECT_EQ(history.back().role, "tool");
}

TEST_F(AgentEngineTest, FailedRequestLeavesHistoryUnchanged) {
    server.pushTurn(toolTurn("c1", "read_file", "{}"));
    FakeReply broken = FakeReply::stream({{"data: {\"choices\":[", 0}});
    broken.abort = true;
    server.push(broken);
    std::vector<Message> history = {msg("user", "task")};
    AgentEngine engine = makeEngine();
    auto c = client();
    EXPECT_FALSE(engine.run(c, "veda-4-0709", history, {}, {}));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].content, "task");
    EXPECT_FALSE(c.lastError().empty());
}

TEST_F(AgentEngineTest, ContextSizeWarningThreshold) {
    const std::size_t promptBytes = buildUnifiedPrompt(workspace).size();
    for (std::size_t total : {std::size_t{440003}, std::size_t{440004}}) {
        server.pushTurn(textTurn({"ok"}));
        transcript.clear();
        std::vector<Message> history = {msg("user", std::string(total - promptBytes, 'x'))};
        AgentEngine engine = makeEngine();
        auto c = client();
        ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}, {}));
        json sent = server.requests().back().jsonBody()["messages"];
        if (total == 440003) {
            EXPECT_EQ(sent.back()["role"], "user");
            EXPECT_TRUE(transcript.empty());
            continue;
        }
        EXPECT_EQ(sent.back()["role"], "system");
        EXPECT_NE(sent.back()["content"].get<std::string>().find("(estimated 110001 tokens)"),
                  std::string::npos);
        ASSERT_EQ(transcript.size(), 1u);
        EXPECT_EQ(transcript[0].first, 3);
        EXPECT_EQ(history[1].role, "system");  // kept; the next run drops it
    }
}

TEST_F(AgentEngineTest, ResponsesRunsChainAcrossAndWithinRuns) {
    useResponsesModel("veda-resp");
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "notes");
    server.pushTurn(textTurn({"hello"}, "resp_1"));
    std::vector<Message> history = {msg("system", "dropped"), msg("user", "hi")};
    AgentEngine engine = makeEngine();
    engine.conversationId = "conv-1";
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-resp", history, {}, {}));
    json body = server.requests()[0].jsonBody();
    EXPECT_EQ(body["instructions"], buildUnifiedPrompt(workspace));
    EXPECT_FALSE(body.contains("previous_response_id"));
    EXPECT_EQ(body["prompt_cache_key"], "conv-1");
    EXPECT_EQ(body["input"].size(), 2u);  // session context, then "hi"
    EXPECT_EQ(body["input"][1], (json{{"role", "user"}, {"content", "hi"}}));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(engine.lastResponseId, "resp_1");
    EXPECT_EQ(engine.chainedMessageCount, 2u);

    history.push_back(msg("user", "again"));
    server.pushTurn(toolTurn("c1", "read_file", "{}", "resp_2"));
    server.pushTurn(textTurn({"ok"}, "resp_3"));
    ASSERT_TRUE(engine.run(c, "veda-resp", history, {}, {}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    json chained = requests[1].jsonBody();
    EXPECT_EQ(chained["previous_response_id"], "resp_1");
    EXPECT_FALSE(chained.contains("instructions"));
    ASSERT_EQ(chained["input"].size(), 2u);
    EXPECT_EQ(chained["input"][0]["content"].get<std::string>().rfind(SESSION_CONTEXT_HEADING, 0), 0u);
    EXPECT_EQ(chained["input"][1]["content"], "again");
    json third = requests[2].jsonBody();
    EXPECT_EQ(third["previous_response_id"], "resp_2");
    EXPECT_EQ(third["input"],
              json::array(
                  {json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", R"({"ok":true})"}}}));
    EXPECT_EQ(engine.lastResponseId, "resp_3");
    EXPECT_EQ(engine.chainedMessageCount, history.size());
    EXPECT_EQ(history.size(), 6u);
}

TEST_F(AgentEngineTest, RejectedChainIdFallsBackOnceAndFailuresRestoreChainState) {
    useResponsesModel("veda-resp");
    struct Case {
        const char* label;
        std::vector<std::string> errors;  // rejections before the good answer
        bool ok;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"chain id not found", {"previous_response_id not found"}, true, 2},
        {"mixed case", {"The PREVIOUS Response has gone"}, true, 2},
        {"expired response", {"response expired"}, true, 2},
        {"unrelated error", {"rate limited"}, false, 1},
        {"second rejection", {"previous_response_id not found", "previous response unknown"}, false, 2},
    };
    for (const auto& c : cases) {
        FakeXaiServer local;
        local.exportBaseUrl();
        for (const auto& e : c.errors) local.push(FakeReply::json(400, json{{"error", e}}));
        local.pushTurn(textTurn({"fine"}, "resp_new"));
        std::vector<Message> history = {msg("user", "a"), msg("assistant", "b"), msg("user", "c")};
        AgentEngine engine = makeEngine();
        engine.lastResponseId = "resp_old";
        engine.chainedMessageCount = 7;  // larger than the conversation: cut to its size
        auto cl = client();
        EXPECT_EQ(engine.run(cl, "veda-resp", history, {}, {}), c.ok) << c.label;
        auto requests = local.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.label;
        json first = requests[0].jsonBody();
        EXPECT_EQ(first["previous_response_id"], "resp_old") << c.label;
        EXPECT_TRUE(first["input"].empty()) << c.label;
        if (c.ok) {
            json resend = requests[1].jsonBody();
            EXPECT_FALSE(resend.contains("previous_response_id")) << c.label;
            EXPECT_TRUE(resend.contains("instructions")) << c.label;
            EXPECT_EQ(resend["input"].size(), 3u) << c.label;
            EXPECT_EQ(engine.lastResponseId, "resp_new") << c.label;
            EXPECT_EQ(engine.chainedMessageCount, 4u) << c.label;
        } else {
            EXPECT_EQ(history.size(), 3u) << c.label;
            EXPECT_EQ(engine.lastResponseId, "resp_old") << c.label;
            EXPECT_EQ(engine.chainedMessageCount, 7u) << c.label;
        }
    }
}

TEST_F(AgentEngineTest, MultiAgentModelSendsOnlySearchToolsAndNeverStartsChained) {
    server.pushTurn(textTurn({"done"}, "resp_m"));
    std::vector<Message> history = {msg("user", "q")};
    AgentEngine engine = makeEngine();
    engine.lastResponseId = "resp_old";
    engine.chainedMessageCount = 1;
    std::vector<json> tools = {
        json{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", "d"}}}}};
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-multi-agent-test", history, tools, {}));
    json body = server.requests()[0].jsonBody();
    EXPECT_EQ(body["tools"], json::parse(R"([{"type":"web_search"},{"type":"x_search"}])"));
    EXPECT_FALSE(body.contains("max_output_tokens"));
    EXPECT_FALSE(body.contains("previous_response_id"));
    EXPECT_EQ(body["reasoning"], (json{{"effort", "high"}}));
}

TEST(ResponsesInput, MessagesBecomeInputItems) {
    Message user = msg("user", "ignored");
    user.content_parts = {{"text", "look", ""}, {"image_url", "", "data:x"}, {"audio", "", ""}};
    Message assistant = msg("assistant", "ok");
    assistant.tool_calls = {{"c1", "f", "{\"a\":1}"}, {"c2", "g", "{}"}};
    assistant.reasoning_content = "not sent";
    Message tool = msg("tool", "out");
    Message emptyAssistant = msg("assistant", "");
    std::vector<Message> messages = {msg("system", "s"), user, assistant, tool, emptyAssistant,
                                     msg("other", "x")};
    json items = messagesToResponsesInput(messages);
    EXPECT_EQ(items, json::parse(R"([
        {"role":"user","content":[{"type":"input_text","text":"look"},
                                  {"type":"input_image","image_url":"data:x"},null]},
        {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"},
        {"type":"function_call","call_id":"c2","name":"g","arguments":"{}"},
        {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},
        {"type":"function_call_output","call_id":"","output":"out"}])"));
}

}  // namespace
}  // namespace kelvox
