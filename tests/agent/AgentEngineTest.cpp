/*
 * Exercises AgentEngine::run against a scripted FakeXaiServer. Each test queues turns with
 * pushTurn and runs the engine, then checks four things: the recorded request bodies, the event
 * lines built by describe, the calls seen by RecordingExecutor, and how the caller's history
 * vector was rewritten. The chat-completions tests cover where the system prompt and session
 * context go, tool loops, the turn cap, rollback on a failed request and the context-size warning.
 * The responses-API tests cover chaining through lastResponseId and chainedMessageCount, including
 * the single unchained resend after a rejected chain id. A last test calls
 * messagesToResponsesInput directly.
 */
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

// Stands in for real tools. Every (name, arguments) pair passed to execute is recorded in call
// order, and the answer comes from results keyed by tool name. Unknown names get {"ok":true}, so
// tests can script tool output and also check exactly which calls the engine made.
class RecordingExecutor : public ToolExecutor {
public:
    // Passes the workspace in Agent mode with an empty third argument; since execute is
    // overridden, the base class never runs a tool through this object.
    explicit RecordingExecutor(const std::string& ws) : ToolExecutor(ws, Mode::Agent, {}) {}
    std::string execute(const std::string& name, const std::string& arguments) override {
        calls.emplace_back(name, arguments);
        auto it = results.find(name);
        return it == results.end() ? R"({"ok":true})" : it->second;
    }
    std::vector<std::pair<std::string, std::string>> calls;
    std::map<std::string, std::string> results;
};

// Builds a Message with only role and content set; tool calls, parts and reasoning stay empty
// unless a test fills them in.
Message msg(const std::string& role, const std::string& content) {
    Message m;
    m.role = role;
    m.content = content;
    return m;
}

// Chat messages carry "role", but responses-API items such as function_call carry only "type". The
// lookup therefore falls back to "type", and then to an empty string.
std::vector<std::string> roles(const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.value("role", m.value("type", "")));
    return out;
}

class AgentEngineTest : public test::KelvoxTest {
protected:
    // The base setup runs first so that workspace and the data directory exist. The fake's base
    // URL is exported before any test builds a client through client().
    void SetUp() override {
        KelvoxTest::SetUp();
        server.exportBaseUrl();
        executor = std::make_unique<RecordingExecutor>(workspace);
    }

    // The engine gets a raw pointer to the fixture-owned executor, so an engine must not outlive
    // the fixture. Every event is turned into one describe line and appended to events.
    AgentEngine makeEngine() {
        return AgentEngine(workspace, Mode::Agent, executor.get(),
                           [this](const AgentEvent& e) { events.push_back(describe(e)); });
    }

    // One short line per event, so a whole run compares as one list.
    static std::string describe(const AgentEvent& e) {
        if (auto* t = std::get_if<event::TextDelta>(&e)) return "text " + t->text;
        if (auto* r = std::get_if<event::ReasoningDelta>(&e)) return "reasoning " + r->text;
        if (std::holds_alternative<event::ReasoningDone>(e)) return "reasoning done";
        if (auto* s = std::get_if<event::ToolStart>(&e))
            return "tool start " + s->id + " " + s->name + " " + s->arguments;
        if (auto* d = std::get_if<event::ToolDone>(&e))
            return "tool done " + d->id + " " + d->name + (d->outcome.success ? " ok " : " failed ") +
                   d->outcome.text;
        // The four counts print as prompt/completion/cached/reasoning, so FakeUsage{10, 5, 2, 1}
        // renders as "usage 10/5/2/1".
        if (auto* u = std::get_if<event::UsageReport>(&e))
            return "usage " + std::to_string(u->usage.prompt_tokens) + "/" +
                   std::to_string(u->usage.completion_tokens) + "/" + std::to_string(u->usage.cached_tokens) +
                   "/" + std::to_string(u->usage.reasoning_tokens);
        if (auto* w = std::get_if<event::ContextWarning>(&e)) return "warning " + w->line;
        // Any alternative not matched above ends up here as "done".
        return "done";
    }

    // A fresh client per call, with a fixed key and aimed at the fake's chat-completions path.
    // Tests inspect its lastError after a failed run.
    XAIClient client() { return XAIClient("test-key", xaiUrl("/v1/chat/completions")); }

    // Makes `id` a responses-API model through the model cache.
    void useResponsesModel(const std::string& id) {
        // Writes a one-entry model cache in the data directory that marks the id as a
        // responses-API model, then reloads the registry from it. The assertion only leaves this
        // helper on failure; the calling test keeps running.
        test::writeTextFile(dataDir() + "/models-cache.json",
                            json::array({json{{"id", id}, {"responses_api", true}}}).dump());
        ModelRegistry::fetchFromApi("");
        ASSERT_TRUE(ModelRegistry::get(id).responses_api);
    }

    FakeXaiServer server;
    std::unique_ptr<RecordingExecutor> executor;
    std::vector<std::string> events;
};

// The history starts with a stale system message, which the engine replaces with
// buildUnifiedPrompt(workspace). The notes file in the workspace feeds the session context that
// the engine inserts into the request.
TEST_F(AgentEngineTest, ChatLoopRunsToolCallsAndExtendsHistory) {
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "project notes");
    // The first turn asks for one tool call and also streams reasoning and a usage report, so the
    // test can check the order of all three kinds of event.
    FakeTurn first = toolTurn("c1", "read_file", R"({"path":"a.txt"})");
    first.reasoning = {"think"};
    first.usage = test::FakeUsage{10, 5, 2, 1};
    server.pushTurn(first);
    server.pushTurn(textTurn({"done"}));
    executor->results["read_file"] = R"({"content":"A"})";

    std::vector<Message> history = {msg("system", "old system"), msg("user", "first"), msg("assistant", "a1"),
                                    msg("user", "task")};
    AgentEngine engine = makeEngine();
    std::vector<std::vector<std::string>> checkpoints;  // roles of each kept conversation
    // Records only the roles of each conversation handed to onCheckpoint, so the expectation below
    // can compare the whole sequence of checkpoints as one value.
    engine.onCheckpoint = [&](const std::vector<Message>& conversation) {
        std::vector<std::string> r;
        for (const auto& m : conversation) r.push_back(m.role);
        checkpoints.push_back(r);
    };
    auto c = client();
    // The empty last argument means no tool definitions are offered. The fake answers the tool
    // call anyway.
    ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}));
    // Once, after the tool turn: without the system prompt and the session context.
    EXPECT_EQ(checkpoints,
              (std::vector<std::vector<std::string>>{{"user", "assistant", "user", "assistant", "tool"}}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    json firstMessages = requests[0].jsonBody()["messages"];
    // The session context is a user message placed just before the last user message, at index 3
    // here, ahead of "task". It is not placed after the old turns "first" and "a1".
    EXPECT_EQ(roles(firstMessages),
              (std::vector<std::string>{"system", "user", "assistant", "user", "user"}));
    EXPECT_EQ(firstMessages[0]["content"], buildUnifiedPrompt(workspace));
    // rfind with a start position of 0 is a prefix test: the context message must begin with
    // SESSION_CONTEXT_HEADING.
    EXPECT_EQ(firstMessages[3]["content"].get<std::string>().rfind(SESSION_CONTEXT_HEADING, 0), 0u);
    EXPECT_NE(firstMessages[3]["content"].get<std::string>().find("project notes"), std::string::npos);
    EXPECT_EQ(firstMessages[4]["content"], "task");

    // The second request ends with the tool result, tying it to call c1 through tool_call_id and
    // carrying the executor's text unchanged as content.
    json second = requests[1].jsonBody()["messages"];
    EXPECT_EQ(second.back()["role"], "tool");
    EXPECT_EQ(second.back()["tool_call_id"], "c1");
    EXPECT_EQ(second.back()["content"], R"({"content":"A"})");
    EXPECT_EQ(executor->calls,
              (std::vector<std::pair<std::string, std::string>>{{"read_file", R"({"path":"a.txt"})"}}));

    // Events in the order things happened: usage after the reasoning that came
    // before it, the reasoning closed when the turn ends, before the tool runs.
    EXPECT_EQ(events,
              (std::vector<std::string>{"reasoning think", "usage 10/5/2/1", "reasoning done",
                                        R"(tool start c1 read_file {"path":"a.txt"})",
                                        R"(tool done c1 read_file ok {"content":"A"})", "text done"}));

    // No system message, no session context; the run's messages appended.
    EXPECT_EQ(roles(json::array()), std::vector<std::string>{});
    std::vector<std::string> historyRoles;
    for (const auto& m : history) historyRoles.push_back(m.role);
    // The caller's history loses its system message and gains the three messages of the run. They
    // are the assistant message with the tool call, the tool result and the final assistant reply,
    // six messages in all.
    EXPECT_EQ(historyRoles,
              (std::vector<std::string>{"user", "assistant", "user", "assistant", "tool", "assistant"}));
    // The assistant message at index 3 keeps both its tool call and the reasoning text streamed
    // during that turn.
    EXPECT_EQ(history[3].tool_calls.size(), 1u);
    EXPECT_EQ(history[3].reasoning_content, "think");
    EXPECT_EQ(history[5].content, "done");
}

// With no user message in the history, the session context is appended at the end as a user
// message. The tool results show how success is judged. A JSON object with an "error" key counts
// as failed even when its value is null, while plain text and a JSON array count as ok.
TEST_F(AgentEngineTest, ContextGoesLastWithoutUserMessageAndToolSuccessFlags) {
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "n");
    FakeTurn turn;
    turn.toolCalls = {FakeToolCall{"a", "t1", {"{}"}, -1}, FakeToolCall{"b", "t2", {"{}"}, -1},
                      FakeToolCall{"c", "t3", {"{}"}, -1}};
    server.pushTurn(turn);
    // An empty final text is expected to produce no text event at all, which is why the event list
    // ends with the last tool.
    server.pushTurn(textTurn({""}));
    executor->results = {{"t1", R"({"error":null})"}, {"t2", "plain text"}, {"t3", "[1]"}};
    std::vector<Message> history = {msg("assistant", "hello")};
    AgentEngine engine = makeEngine();
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}));
    EXPECT_EQ(events,
              (std::vector<std::string>{"tool start a t1 {}", R"(tool done a t1 failed {"error":null})",
                                        "tool start b t2 {}", "tool done b t2 ok plain text",
                                        "tool start c t3 {}", "tool done c t3 ok [1]"}));
    json first = server.requests()[0].jsonBody()["messages"];
    EXPECT_EQ(roles(first), (std::vector<std::string>{"system", "assistant", "user"}));
    // One assistant message from before the run, the assistant message with three tool calls,
    // three tool results and the final assistant reply.
    EXPECT_EQ(history.size(), 6u);  // assistant, assistant + 3 tool, final assistant
}

// One more tool turn is queued than the cap allows, so stopping is due to the cap and not to
// running out of replies. run still returns true, one reply stays unused, and history ends on a
// tool message with no final assistant reply.
TEST_F(AgentEngineTest, ModelAlwaysCallingToolsGetsExactlyTwentyRequests) {
    for (int i = 0; i < AgentEngine::kMaxTurns + 1; ++i)
        server.pushTurn(toolTurn("c" + std::to_string(i), "run_shell", R"({"command":"true"})"));
    std::vector<Message> history = {msg("user", "loop")};
    AgentEngine engine = makeEngine();
    auto c = client();
    EXPECT_TRUE(engine.run(c, "veda-4-0709", history, {}));
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(server.pendingReplies(), 1u);
    EXPECT_EQ(executor->calls.size(), 20u);
    EXPECT_EQ(history.back().role, "tool");
}

// The first turn and its tool call finish, but the second reply breaks off mid-stream. run returns
// false and the caller's history is put back to its single original message.
TEST_F(AgentEngineTest, FailedRequestLeavesHistoryUnchanged) {
    server.pushTurn(toolTurn("c1", "read_file", "{}"));
    // A partial SSE data line; together with abort the connection drops before the JSON object is
    // complete.
    FakeReply broken = FakeReply::stream({{"data: {\"choices\":[", 0}});
    broken.abort = true;
    server.push(broken);
    std::vector<Message> history = {msg("user", "task")};
    AgentEngine engine = makeEngine();
    auto c = client();
    EXPECT_FALSE(engine.run(c, "veda-4-0709", history, {}));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].content, "task");
    EXPECT_FALSE(c.lastError().empty());
}

// The user message is sized so that the system prompt plus the user content total 440003 or 440004
// bytes. The second total is expected to report an estimate of 110001 tokens, which is 440004 / 4.
// That single byte decides whether the warning appears.
TEST_F(AgentEngineTest, ContextSizeWarningThreshold) {
    const std::size_t promptBytes = buildUnifiedPrompt(workspace).size();
    for (std::size_t total : {std::size_t{440003}, std::size_t{440004}}) {
        server.pushTurn(textTurn({"ok"}));
        events.clear();
        std::vector<Message> history = {msg("user", std::string(total - promptBytes, 'x'))};
        AgentEngine engine = makeEngine();
        auto c = client();
        ASSERT_TRUE(engine.run(c, "veda-4-0709", history, {}));
        json sent = server.requests().back().jsonBody()["messages"];
        if (total == 440003) {
            EXPECT_EQ(sent.back()["role"], "user");
            EXPECT_EQ(events, std::vector<std::string>{"text ok"});
            continue;
        }
        // Over the threshold, the warning goes out as a trailing system message and is also
        // emitted as a ContextWarning event ahead of the model's text.
        EXPECT_EQ(sent.back()["role"], "system");
        EXPECT_NE(sent.back()["content"].get<std::string>().find("(estimated 110001 tokens)"),
                  std::string::npos);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0],
                  "warning [Warning] Context may be getting long. Consider using "
                  "summarize_and_new_chat to continue in a fresh session.");
        EXPECT_EQ(history[1].role, "system");  // kept; the next run drops it
    }
}

// The first run is unchained. It sends the prompt as instructions and uses conversationId as
// prompt_cache_key. Its input holds only the session context and "hi", because the stale system
// message is dropped. The response id and the count of messages now covered by the chain are
// stored on the engine.
TEST_F(AgentEngineTest, ResponsesRunsChainAcrossAndWithinRuns) {
    useResponsesModel("veda-resp");
    test::writeTextFile(workspace + "/VEDA_NOTES.md", "notes");
    server.pushTurn(textTurn({"hello"}, "resp_1"));
    std::vector<Message> history = {msg("system", "dropped"), msg("user", "hi")};
    AgentEngine engine = makeEngine();
    engine.conversationId = "conv-1";
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-resp", history, {}));
    json body = server.requests()[0].jsonBody();
    EXPECT_EQ(body["instructions"], buildUnifiedPrompt(workspace));
    EXPECT_FALSE(body.contains("previous_response_id"));
    EXPECT_EQ(body["prompt_cache_key"], "conv-1");
    EXPECT_EQ(body["input"].size(), 2u);  // session context, then "hi"
    EXPECT_EQ(body["input"][1], (json{{"role", "user"}, {"content", "hi"}}));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(engine.lastResponseId, "resp_1");
    EXPECT_EQ(engine.chainedMessageCount, 2u);

    // The second run chains to resp_1 and sends only what is new: fresh session context and
    // "again", without instructions. Within the run, the follow-up after the tool call chains to
    // resp_2 and carries only the function_call_output. When the run ends, chainedMessageCount
    // again equals the history size.
    history.push_back(msg("user", "again"));
    server.pushTurn(toolTurn("c1", "read_file", "{}", "resp_2"));
    server.pushTurn(textTurn({"ok"}, "resp_3"));
    ASSERT_TRUE(engine.run(c, "veda-resp", history, {}));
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

// Errors that mention the previous response or its expiry trigger exactly one unchained resend of
// the whole conversation. The mixed-case message shows the match ignores case. Any other error, or
// a second rejection, makes run fail and puts history, lastResponseId and chainedMessageCount back
// as they were.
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
        // Each case gets its own server and exports its URL, so queued replies never leak between
        // cases.
        FakeXaiServer local;
        local.exportBaseUrl();
        for (const auto& e : c.errors) local.push(FakeReply::json(400, json{{"error", e}}));
        local.pushTurn(textTurn({"fine"}, "resp_new"));
        std::vector<Message> history = {msg("user", "a"), msg("assistant", "b"), msg("user", "c")};
        AgentEngine engine = makeEngine();
        engine.lastResponseId = "resp_old";
        engine.chainedMessageCount = 7;  // larger than the conversation: cut to its size
        auto cl = client();
        EXPECT_EQ(engine.run(cl, "veda-resp", history, {}), c.ok) << c.label;
        auto requests = local.requests();
        ASSERT_EQ(requests.size(), c.requests) << c.label;
        json first = requests[0].jsonBody();
        EXPECT_EQ(first["previous_response_id"], "resp_old") << c.label;
        // After 7 is cut down to the three history messages, every message counts as already sent,
        // so the chained request carries no input items at all.
        EXPECT_TRUE(first["input"].empty()) << c.label;
        if (c.ok) {
            json resend = requests[1].jsonBody();
            EXPECT_FALSE(resend.contains("previous_response_id")) << c.label;
            EXPECT_TRUE(resend.contains("instructions")) << c.label;
            // The resend carries all three messages; afterwards the chain covers those three plus
            // the new assistant reply, giving 4.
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

// For this model id the request is expected to replace the given function tools with the
// web_search and x_search tools and to leave out max_output_tokens. It must not chain even though
// lastResponseId is set, and it must ask for high reasoning effort.
TEST_F(AgentEngineTest, MultiAgentModelSendsOnlySearchToolsAndNeverStartsChained) {
    server.pushTurn(textTurn({"done"}, "resp_m"));
    std::vector<Message> history = {msg("user", "q")};
    AgentEngine engine = makeEngine();
    engine.lastResponseId = "resp_old";
    engine.chainedMessageCount = 1;
    std::vector<json> tools = {
        json{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", "d"}}}}};
    auto c = client();
    ASSERT_TRUE(engine.run(c, "veda-multi-agent-test", history, ToolList::of(tools)));
    json body = server.requests()[0].jsonBody();
    EXPECT_EQ(body["tools"], json::parse(R"([{"type":"web_search"},{"type":"x_search"}])"));
    EXPECT_FALSE(body.contains("max_output_tokens"));
    EXPECT_FALSE(body.contains("previous_response_id"));
    EXPECT_EQ(body["reasoning"], (json{{"effort", "high"}}));
}

// Expected conversions: system messages are skipped, and a user message with content_parts ignores
// its plain content. Text parts map to input_text, image parts map to input_image, and an unknown
// part type becomes null. An assistant's tool calls come out as function_call items before its
// text message, and its reasoning is left out. A tool message becomes a function_call_output, with
// an empty call_id here because no tool_call_id was set. An empty assistant message and an unknown
// role produce nothing.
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
