// A chat through the real server binary, the model being the fake xAI
// server: the raw event stream, the tool's work in the workspace, the saved
// session and the usage file.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/Json.h"
#include "server/ChatTestUtil.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// No state of its own: each test launches its own fake model server and server process.
class ChatEndToEndTest : public test::KelvoxTest {};

// The fake first answers with a write_file tool call and then with a text answer. Only the second
// turn reports usage, which is why one "usage" event and one usage record are expected.
TEST_F(ChatEndToEndTest, ChatThroughTheRealServer) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    fake.pushTurn(
        test::toolTurn("call_1", "write_file", R"({"path":"note.txt","content":"from the agent"})"));
    test::FakeTurn answer = test::textTurn({"Saved ", "note.txt."});
    // As the "done" frame below shows, the fields are prompt 300, completion 7, cached 100 and
    // reasoning 0. The cache hit percent is 100/300 = 33.3, reported as 33.
    answer.usage = test::FakeUsage{300, 7, 100, 0};
    fake.pushTurn(answer);

    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    // The key reaches the server process only through its environment. It is checked later as the
    // Authorization header the fake received.
    options.env["XAI_API_KEY"] = "xai-e2e-key";
    test::ServerLauncher server(options);
    // On start-up failure the server's stderr is printed to explain why.
    ASSERT_TRUE(server.ready()) << server.stderrText();
    auto owned = server.client();
    httplib::Client& client = *owned;

    test::ChatStreamReply reply =
        test::postChat(client, json{{"message", "write a note"}, {"session", "e2e"}, {"mode", "agent"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.contentType, "text/event-stream");
    // The tool's start and done come before the answer's two text deltas, and "done" is always
    // last.
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"session_init", "tool_start", "tool_done",
                                                       "content_delta", "content_delta", "usage", "done"}));
    // Compared as raw text, so the member order (alphabetical here) and number formatting are part
    // of what is checked.
    EXPECT_EQ(reply.frames.back(),
              R"({"cache_hit_percent":33,"cached_tokens":100,"cancelled":false,"completion_tokens":7,)"
              R"("prompt_tokens":300,"reasoning_tokens":0,"session":"e2e","success":true,"type":"done"})");
    EXPECT_EQ(test::readTextFile(workspace + "/note.txt"), "from the agent");
    EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer xai-e2e-key");

    SessionData saved;
    // Sessions live in the "sessions" folder under the data directory. The last stored message is
    // the model's joined text.
    ASSERT_TRUE(SessionManager(dataDir() + "/sessions").load("e2e", saved));
    EXPECT_EQ(saved.messages.back().content, "Saved note.txt.");
    // One record only, because only the second model turn reported usage.
    json usage = json::parse(test::readTextFile(dataDir() + "/usage.json"));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["session"], "e2e");
    EXPECT_EQ(usage[0]["prompt_tokens"], 300);

    auto status = client.Get("/api/chat/status");
    ASSERT_TRUE(status);
    // After the run has ended, nothing is busy or running and no cancel flag is left set.
    EXPECT_EQ(status->body, R"({"busy":false,"cancelled":false,"running":[]})");
}

// Whether process `pid` is gone (or only a zombie waiting for its parent).
bool processGone(const std::string& pidText) {
    // With no pid known there is nothing to check, so this answers "not gone".
    if (pidText.empty()) return false;
    std::ifstream stat("/proc/" + pidText + "/stat");
    std::string line;
    // An unreadable stat file means the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The state letter follows the last ')' and a space. The command name in parentheses may
    // itself contain ')' or spaces, so the search starts from the end. For example, in "1234
    // (sleep) Z 1 …" the ')' is at index 11 and the 'Z' at 13.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A run whose shell tool sleeps for 20 s is ended by a stop and by SIGTERM:
// the tool's whole process group dies, its result is a cancelled failure, no
// further model request goes out and the stream ends with a cancelled "done".
TEST_F(ChatEndToEndTest, StopAndSigtermEndARunningToolAtOnce) {
    // The same run is ended once through the stop route and once by signalling the server process.
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "stop");
        test::FakeXaiServer fake;
        fake.exportBaseUrl();
        // The shell puts a 20 s sleep in the background, writes that sleep's pid to bg.pid and
        // waits. The tool's 60 s timeout is longer than the test, so only the stop or signal can
        // end it quickly.
        fake.pushTurn(test::toolTurn("call_1", "run_shell",
                                     R"({"command":"sleep 20 & echo $! > bg.pid; wait","timeout":60})"));
        // If the run continued after the tool, this turn would be fetched. The model call count
        // below proves it never is.
        fake.pushTurn(test::textTurn({"never asked for"}));
        // Removes the pid file left by the previous loop round, so the wait below sees this
        // round's sleeper.
        std::filesystem::remove(workspace + "/bg.pid");

        test::ServerOptions options;
        options.home = home;
        options.workspace = workspace;
        options.env["XAI_API_KEY"] = "xai-e2e-key";
        test::ServerLauncher server(options);
        ASSERT_TRUE(server.ready()) << server.stderrText();

        auto reply = std::async(std::launch::async, [&] {
            auto owned = server.client();
            return test::postChat(*owned, json{{"message", "sleep"}, {"session", "stopped"}, {"mode", "agent"}});
        });
        // A non-empty pid file means the tool is running and its background sleep has started. The
        // timeout is generous because the server process launches first.
        ASSERT_TRUE(test::waitUntil([&] { return !test::readTextFile(workspace + "/bg.pid").empty(); },
                                    std::chrono::seconds(30)));
        const std::string sleeper = test::readTextFile(workspace + "/bg.pid");
        const auto stopped = std::chrono::steady_clock::now();
        if (bySignal) {
            ASSERT_TRUE(server.signal(SIGTERM));
        } else {
            // The stop route is called with an empty JSON object and must answer 200.
            ASSERT_EQ(server.post("/api/chat/stop", json::object())->status, 200);
        }
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Well under the sleeper's 20 s, so the tool was ended rather than waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
        const test::ChatStreamReply r = reply.get();
        ASSERT_EQ(r.status, 200);
        ASSERT_FALSE(r.events.empty());
        const json toolDone = r.first("tool_done");
        EXPECT_EQ(toolDone["success"], false) << toolDone;
        EXPECT_EQ(r.events.back()["type"], "done");
        EXPECT_EQ(r.events.back()["cancelled"], true) << r.raw;
        // Only chat completion requests count as model calls. Any other request the fake received
        // is ignored.
        std::size_t modelCalls = 0;
        for (const auto& request : fake.requests())
            if (request.path.find("/chat/completions") != std::string::npos) ++modelCalls;
        EXPECT_EQ(modelCalls, 1u);
        // The background sleep shared the tool's process group, so it must be gone or a zombie
        // within 3 s.
        EXPECT_TRUE(test::waitUntil([&] { return processGone(sleeper); }, std::chrono::seconds(3)));
        // After SIGTERM the server must still exit with status 0 within 10 s.
        if (bySignal) EXPECT_EQ(server.waitExit(std::chrono::seconds(10)), 0) << server.stderrText();
    }
}

}  // namespace
}  // namespace kelvox
