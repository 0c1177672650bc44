// A chat through the real server binary, the model being the fake xAI
// server: the raw event stream, the tool's work in the workspace, the saved
// session and the usage file.
#include <gtest/gtest.h>
#include <httplib.h>


#include "core/Json.h"
#include "server/ChatTestUtil.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class ChatEndToEndTest : public test::KelvoxTest {};

TEST_F(ChatEndToEndTest, ChatThroughTheRealServer) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    fake.pushTurn(
        test::toolTurn("call_1", "write_file", R"({"path":"note.txt","content":"from the agent"})"));
    test::FakeTurn answer = test::textTurn({"Saved ", "note.txt."});
    answer.usage = test::FakeUsage{300, 7, 100, 0};
    fake.pushTurn(answer);

    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["XAI_API_KEY"] = "xai-e2e-key";
    test::ServerLauncher server(options);
    ASSERT_TRUE(server.ready()) << server.stderrText();
    auto owned = server.client();
    httplib::Client& client = *owned;

    test::ChatStreamReply reply =
        test::postChat(client, json{{"message", "write a note"}, {"session", "e2e"}, {"mode", "agent"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.contentType, "text/event-stream");
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"session_init", "tool_start", "tool_done",
                                                       "content_delta", "content_delta", "usage", "done"}));
    EXPECT_EQ(reply.frames.back(),
              R"({"cache_hit_percent":33,"cached_tokens":100,"cancelled":false,"completion_tokens":7,)"
              R"("prompt_tokens":300,"reasoning_tokens":0,"session":"e2e","success":true,"type":"done"})");
    EXPECT_EQ(test::readTextFile(workspace + "/note.txt"), "from the agent");
    EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer xai-e2e-key");

    SessionData saved;
    ASSERT_TRUE(SessionManager(dataDir() + "/sessions").load("e2e", saved));
    EXPECT_EQ(saved.messages.back().content, "Saved note.txt.");
    json usage = json::parse(test::readTextFile(dataDir() + "/usage.json"));
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["session"], "e2e");
    EXPECT_EQ(usage[0]["prompt_tokens"], 300);

    auto status = client.Get("/api/chat/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"({"busy":false,"cancelled":false,"running":[]})");
}

}  // namespace
}  // namespace kelvox
