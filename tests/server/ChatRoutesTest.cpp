// The chat routes through an in-process server and the fake xAI server,
// read from the raw bytes of the event stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "ChatTestUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::ChatStreamReply;

// Runs the chat routes in-process, with the model URL pointing at the fake and "default-session"
// as the server's session. The log buffer is cleared after start-up, so logged() sees only what
// the test's own requests write.
class ChatRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake.exportBaseUrl();
        ServeConfig config;
        config.workspace = workspace;
        config.model = "veda-4-0709";
        config.session = "default-session";
        config.xai_api_key = "test-key";
        config.xai_api_url = fake.baseUrl() + "/v1/chat/completions";
        srv = std::make_unique<test::RouteTestServer>(config);
        registerChatRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
        LogBuffer::instance().clear();
    }

    // Every call goes through the fixture's single client and waits for the whole stream.
    ChatStreamReply chat(const json& body) { return test::postChat(*client, body); }

    // Returns null JSON when no response came back, so a comparison fails instead of throwing.
    json status() {
        auto res = client->Get("/api/chat/status");
        return res ? json::parse(res->body) : json();
    }

    // Messages of the model request `index` (system prompt included).
    json sentMessages(std::size_t index) {
        // Out-of-range indexes give null JSON rather than an exception, so a missing request shows
        // up as a failed comparison.
        auto requests = fake.requests();
        return index < requests.size() ? requests[index].jsonBody()["messages"] : json();
    }

    // Matches the whole message text exactly against the entries returned by getEntries(1000, 0).
    bool logged(const std::string& message) {
        for (const auto& e : LogBuffer::instance().getEntries(1000, 0))
            if (e.value("message", "") == message) return true;
        return false;
    }

    // Flags a failed load but still returns the (then empty) data, so a test can go on to report
    // more.
    static SessionData loadSession(const std::string& name) {
        SessionData data;
        EXPECT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load(name, data));
        return data;
    }

    // Defaults: no turns are queued, so an unscripted model request gets a 500 (relied on in
    // FailuresEndTheStreamWithAnErrorAndSuccessFalse).
    test::FakeXaiServer fake;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ChatRoutesTest, BadRequestsAreRefusedAndStartNothing) {
    struct Case {
        std::string body;
        std::string error;
    };
    // A body that is empty or cut off counts as not JSON. A missing message and an empty one get
    // the same error. A session name containing "..", "/" or only "." is refused.
    const Case cases[] = {
        {"", "invalid JSON"},
        {"{\"message\":", "invalid JSON"},
        {"[1]", "request body must be a JSON object"},
        {"{}", "message required"},
        {R"({"message":""})", "message required"},
        {R"({"message":"hi","session":"../x"})", "invalid session name"},
        {R"({"message":"hi","session":"a/b"})", "invalid session name"},
        {R"({"message":"hi","session":"."})", "invalid session name"},
        {R"({"message":5})", "message must be a string"},
        {R"({"message":"hi","use_history":"yes"})", "use_history must be a boolean"},
        {R"({"message":"hi","max_tokens":"many"})", "max_tokens must be a number"},
        {R"({"message":"hi","model":["m"]})", "model must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = client->Post("/api/chat", c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(res->body, dumpJson(json{{"error", c.error}}));
    }
    // Refusals leave no trace: nothing is running, no model request was sent, no default session
    // folder exists and no run was logged.
    EXPECT_EQ(status(), json::parse(R"({"busy":false,"cancelled":false,"running":[]})"));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists(dataDir() + "/sessions/default-session"));
    EXPECT_FALSE(logged("Chat request started"));
}

TEST_F(ChatRoutesTest, AgentChatStreamsTheRunAndKeepsItsWork) {
    // The first turn carries reasoning, a tool call and usage. The second carries UTF-8 text (a
    // check mark), which must come back byte for byte.
    test::FakeTurn first =
        test::toolTurn("call_1", "write_file", R"({"path":"hello.txt","content":"hi there"})");
    first.reasoning = {"Let me ", "write it."};
    first.usage = test::FakeUsage{1000, 40, 250, 12};
    test::FakeTurn second = test::textTurn({"Wrote ", "hello.txt \xE2\x9C\x93"});
    second.usage = test::FakeUsage{1200, 10, 1000, 0};
    fake.pushTurn(first);
    fake.pushTurn(second);

    ChatStreamReply reply = chat({{"message", "write hello"}, {"session", "work"}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/event-stream");
    // Reasoning deltas and that turn's usage come before "thinking_done", then the tool events,
    // then the answer's text, then its usage, and finally "done".
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"session_init", "thinking_delta", "thinking_delta",
                                                       "usage", "thinking_done", "tool_start", "tool_done",
                                                       "content_delta", "content_delta", "usage", "done"}));
    EXPECT_EQ(reply.frames.front(), R"({"session":"work","type":"session_init"})");
    EXPECT_EQ(reply.text("thinking_delta"), "Let me write it.");
    EXPECT_EQ(reply.text(), "Wrote hello.txt \xE2\x9C\x93");
    EXPECT_EQ(reply.first("tool_start"),
              json::parse(R"({"type":"tool_start","tool_call_id":"call_1","name":"write_file",
                              "arguments":{"path":"hello.txt","content":"hi there"}})"));
    EXPECT_EQ(reply.first("tool_done")["success"], true);
    // Billable prompt tokens are 1000 prompt − 250 cached = 750, and the cache hit rate is
    // 250/1000 = 0.25 for the first call.
    EXPECT_EQ(reply.first("usage")["billable_prompt_tokens"], 750);
    EXPECT_EQ(reply.first("usage")["cache_hit_rate"], 0.25);
    // Totals over both calls: prompt 1000+1200 = 2200, completion 40+10 = 50, cached 250+1000 =
    // 1250, reasoning 12+0 = 12. The percent is 1250/2200 = 56.8, reported as 56.
    EXPECT_EQ(reply.frames.back(),
              R"({"cache_hit_percent":56,"cached_tokens":1250,"cancelled":false,"completion_tokens":50,)"
              R"("prompt_tokens":2200,"reasoning_tokens":12,"session":"work","success":true,"type":"done"})");

    // The tool really ran in the workspace, and the session holds the run.
    EXPECT_EQ(test::readTextFile(workspace + "/hello.txt"), "hi there");
    SessionData saved = loadSession("work");
    // Stored messages in order: the user's message, the assistant turn with its tool call, the
    // tool result and the final answer.
    ASSERT_EQ(saved.messages.size(), 4u);
    EXPECT_EQ(saved.messages[0].content, "write hello");
    EXPECT_EQ(saved.messages[1].tool_calls.at(0).name, "write_file");
    EXPECT_EQ(saved.messages[2].role, "tool");
    EXPECT_EQ(saved.messages[3].content, "Wrote hello.txt \xE2\x9C\x93");
    EXPECT_EQ(saved.mode, Mode::Agent);

    // The model saw the system prompt first, the conversation id and the agent's tools.
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    json body = requests[0].jsonBody();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"].back()["content"], "write hello");
    // The conversation id the session stores is sent as a request header on the model call.
    EXPECT_EQ(requests[0].header("x-veda-conv-id"), saved.conv_id);
    std::vector<std::string> offered;
    for (const auto& t : body["tools"]) offered.push_back(t["function"]["name"]);
    std::vector<std::string> agentTools;
    for (const auto& t : ToolRegistry::getToolsForMode(Mode::Agent))
        agentTools.push_back(t["function"]["name"]);
    // The tools offered are exactly the agent mode's tools from the registry, in the same order.
    EXPECT_EQ(offered, agentTools);

    // Usage: the server's counters, one record per model call, the log.
    EXPECT_EQ(srv->sessionPromptTokens.load(), 2200u);
    EXPECT_EQ(srv->sessionCompletionTokens.load(), 50u);
    json usage = loadUsageHistory(0, 0);
    // One usage record per model call, each tagged with the model, the session and the direct
    // billing kind.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0]["prompt_tokens"], 1000);
    EXPECT_EQ(usage[0]["model"], "veda-4-0709");
    EXPECT_EQ(usage[0]["session"], "work");
    EXPECT_EQ(usage[0]["billing"], "xai_direct");
    EXPECT_TRUE(logged("Chat request started"));
    EXPECT_TRUE(logged("Tool started: write_file"));
    EXPECT_TRUE(logged("Tool done: write_file"));
    EXPECT_TRUE(logged("Chat completed"));
    EXPECT_EQ(status(), json::parse(R"({"busy":false,"cancelled":false,"running":[]})"));

    // A second message goes with the earlier ones; without history only it
    // goes, and the stored conversation starts again from it.
    fake.pushTurn(test::textTurn({"again"}));
    ASSERT_EQ(chat({{"message", "more"}, {"session", "work"}}).first("done")["success"], true);
    // The third model request carries the stored history along with the new message. Without
    // history (next step) it does not.
    EXPECT_EQ(sentMessages(2).size(), 1u + 6u);
    fake.pushTurn(test::textTurn({"fresh"}));
    ASSERT_EQ(
        chat({{"message", "anew"}, {"session", "work"}, {"use_history", false}}).first("done")["success"],
        true);
    json fresh = sentMessages(3);
    EXPECT_EQ(fresh.back()["content"], "anew");
    // Neither an earlier assistant turn nor the first user message reaches the model when history
    // is off.
    for (const auto& m : fresh) {
        EXPECT_NE(m["role"], "assistant");
        EXPECT_NE(m["content"], "write hello");
    }
    SessionData replaced = loadSession("work");
    // The stored conversation now holds only the new exchange, but it keeps the earlier
    // conversation id.
    ASSERT_EQ(replaced.messages.size(), 2u);
    EXPECT_EQ(replaced.conv_id, saved.conv_id);
}

TEST_F(ChatRoutesTest, SessionNameModeNotesAndAttachmentsReachTheRun) {
    fs::create_directories(workspace + "/uploads");
    // The three bytes "abc" become "YWJj" in the base64 data URL below.
    test::writeTextFile(workspace + "/uploads/p.png", "abc");
    fake.pushTurn(test::textTurn({"ok"}));
    // The empty session name makes the server pick one. The upper-case mode "PLAN" is accepted.
    // The number 7 among the notes and the string "junk" among the media are dropped, while the
    // valid entries are kept.
    ChatStreamReply reply =
        chat({{"message", "see"},
              {"session", ""},
              {"mode", "PLAN"},
              {"notes", {"short answers", 7}},
              {"context_media", {{{"type", "image/png"}, {"url", "/uploads/p.png"}}, "junk"}}});
    ASSERT_EQ(reply.status, 200);
    const std::string name = reply.first("session_init")["session"];
    // Generated names take the form chat_, digits, _, then six hex digits.
    EXPECT_TRUE(std::regex_match(name, std::regex("chat_[0-9]+_[0-9a-f]{6}"))) << name;
    json user = sentMessages(0).back();
    // The user turn becomes a list of parts: the message, then the notes as one text block, then
    // the image read from the workspace as a data URL with high detail.
    EXPECT_EQ(user["content"], json::parse(R"([
        {"type":"text","text":"see"},
        {"type":"text","text":"Additional instructions from the user:\n- short answers\n"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,YWJj","detail":"high"}}])"));
    SessionData saved = loadSession(name);
    EXPECT_EQ(saved.mode, Mode::Plan);
    EXPECT_EQ(saved.messages.at(0).content, "see");  // notes and attachments are not stored

    // Without a session the server's default one is used.
    fake.pushTurn(test::textTurn({"ok"}));
    EXPECT_EQ(chat({{"message", "hi"}}).first("session_init")["session"], "default-session");
}

// With no scripted turn, the fake answers the model request with a 500. The stream still ends with
// status 200, an error text delta and "done" with success false.
TEST_F(ChatRoutesTest, FailuresEndTheStreamWithAnErrorAndSuccessFalse) {
    // No scripted reply: the fake answers the model request with a 500.
    ChatStreamReply failed = chat({{"message", "hi"}, {"session", "s"}});
    ASSERT_EQ(failed.status, 200);
    EXPECT_EQ(failed.types(), (std::vector<std::string>{"session_init", "content_delta", "done"}));
    EXPECT_EQ(failed.text().rfind("*Error: ", 0), 0u) << failed.text();
    EXPECT_EQ(failed.first("done")["success"], false);
    EXPECT_TRUE(logged("Chat failed"));
    EXPECT_FALSE(logged("Chat completed"));

    // A session file that cannot be read is kept, never overwritten.
    test::writeTextFile(dataDir() + "/sessions/broken/session.json", "{not json");
    ChatStreamReply broken = chat({{"message", "hi"}, {"session", "broken"}});
    EXPECT_EQ(broken.types(), (std::vector<std::string>{"session_init", "content_delta", "done"}));
    EXPECT_NE(broken.text().find("could not be read"), std::string::npos) << broken.text();
    EXPECT_EQ(broken.first("done")["success"], false);
    // The unreadable file is moved aside under a "session.json.bad-" name with its content intact,
    // and exactly one such copy exists.
    EXPECT_FALSE(fs::exists(dataDir() + "/sessions/broken/session.json"));
    int keptAside = 0;
    for (const auto& entry : fs::directory_iterator(dataDir() + "/sessions/broken"))
        if (entry.path().filename().string().rfind("session.json.bad-", 0) == 0) {
            ++keptAside;
            EXPECT_EQ(test::readTextFile(entry.path().string()), "{not json");
        }
    EXPECT_EQ(keptAside, 1);
    // Only the first, failed chat reached the fake. The broken session ended before any model
    // call.
    EXPECT_EQ(fake.requests().size(), 1u);  // the broken session sent nothing
}

TEST_F(ChatRoutesTest, StopAndAskUserWithoutARun) {
    // With no run asking, an answer is refused with 400. A body that is not JSON is reported as
    // invalid JSON.
    auto none = client->Post("/api/chat/ask_user", R"({"answer":"yes"})", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 400);
    EXPECT_EQ(none->body, R"({"error":"no pending question"})");
    auto bad = client->Post("/api/chat/ask_user", "nope", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, R"({"error":"invalid JSON"})");

    // A stop with nothing running still answers {"stopped":true} and leaves the cancel flag set in
    // the status.
    auto stop = client->Post("/api/chat/stop", "", "application/json");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, R"({"stopped":true})");
    EXPECT_EQ(status(), json::parse(R"({"busy":false,"cancelled":true,"running":[]})"));
    // The next chat clears the flag and is not cancelled by the earlier stop.
    fake.pushTurn(test::textTurn({"fine"}));
    ChatStreamReply reply = chat({{"message", "go"}});
    EXPECT_EQ(reply.first("done")["cancelled"], false);
    EXPECT_EQ(reply.first("done")["success"], true);
    EXPECT_EQ(status(), json::parse(R"({"busy":false,"cancelled":false,"running":[]})"));
}

TEST_F(ChatRoutesTest, StatusNamesTheSessionsWhoseRunsAreGoing) {
    // A slow answer keeps the run going while the status is asked.
    test::FakeTurn slow = test::textTurn({"slow ", "answer"});
    // The 400 ms pause keeps the run open long enough for status polls to see it.
    slow.pauseMs = 400;
    fake.pushTurn(slow);
    // The stream has a connection of its own: the status is asked meanwhile.
    std::thread runner([&] {
        auto own = srv->client();
        test::postChat(*own, {{"message", "take your time"}, {"session", "long-one"}});
    });
    json seen;
    // Polls for up to 200 × 10 ms, about two seconds, until a running session appears.
    for (int i = 0; i < 200; ++i) {
        seen = status();
        if (!seen["running"].empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, json::parse(R"({"busy":true,"cancelled":false,"running":["long-one"]})"));
    // The run must have ended before the final status is read, or "busy" could still be true.
    runner.join();
    EXPECT_EQ(status(), json::parse(R"({"busy":false,"cancelled":false,"running":[]})"));
}

TEST_F(ChatRoutesTest, MediaModelRunsTheMediaChat) {
    // The media tools find the key where a served instance keeps it.
    ::setenv("XAI_API_KEY", "test-key", 1);
    // The count arrives as the string "2" and still yields two files.
    ChatStreamReply reply = chat({{"message", "a fox"},
                                  {"session", "pics"},
                                  {"model", "veda-imagine-image"},
                                  {"media_settings", {{"count", "2"}}}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"session_init", "media_start", "media_progress",
                                                       "media_done", "done"}));
    EXPECT_EQ(reply.first("media_progress")["tool"], "generate_image");
    const json done = reply.first("media_done");
    SessionData saved = loadSession("pics");
    ASSERT_EQ(saved.messages.size(), 2u);

    // The media tools save the fake's files in the workspace's media folder.
    ASSERT_EQ(done["success"], true) << done.dump();
    ASSERT_EQ(done["urls"].size(), 2u);
    for (const auto& entry : done["urls"]) {
        const std::string url = entry["url"];
        // Each URL starts with "/uploads", so adding the workspace path in front gives the file's
        // location on disk.
        ASSERT_EQ(url.rfind("/uploads/kelvox-media/img_", 0), 0u) << url;
        EXPECT_EQ(test::readTextFile(workspace + url).rfind("fake media file ", 0), 0u);
    }
    EXPECT_EQ(reply.first("done")["success"], true);
}

}  // namespace
}  // namespace kelvox
