// Chats running at the same time as their stops, answers and the server's
// end: busy counting, stop, the ask-user exchange, client disconnects.
#include <gtest/gtest.h>

#include <future>

#include "core/Json.h"
#include "server/ChatRuns.h"
#include "server/ChatTestUtil.h"
#include "server/Routes.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;
using test::ChatStreamReply;
using test::waitUntil;

class ChatConcurrencyTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake.exportBaseUrl();
        ServeConfig config;
        config.workspace = workspace;
        config.model = "veda-4-0709";
        config.xai_api_key = "test-key";
        config.xai_api_url = fake.baseUrl() + "/v1/chat/completions";
        srv = std::make_unique<test::RouteTestServer>(config);
        registerChatRoutes(srv->server(), srv->context());
        srv->start();
        // The HTTP library's client builds shared parsing state on first
        // use; doing that here, before any client thread starts, keeps the
        // thread sanitizer from seeing that (uninstrumented) set-up as a race.
        ASSERT_TRUE(srv->client()->Get("/api/chat/status"));
    }

    // Posts a chat on its own client and thread.
    std::future<ChatStreamReply> startChat(json body) {
        return std::async(std::launch::async, [this, body] {
            auto client = srv->client();
            return test::postChat(*client, body);
        });
    }

    json post(const std::string& path, const std::string& body) {
        auto res = srv->client()->Post(path, body, "application/json");
        return res ? json{{"status", res->status}, {"body", json::parse(res->body)}} : json();
    }

    bool busy() {
        auto res = srv->client()->Get("/api/chat/status");
        return res && json::parse(res->body)["busy"] == true;
    }

    bool questionPending() {
        std::lock_guard<std::mutex> lock(srv->askUser.mutex);
        return srv->askUser.pending;
    }

    static test::FakeTurn slowText(int pieces, int pauseMs) {
        test::FakeTurn turn = test::textTurn(std::vector<std::string>(pieces, "."));
        turn.pauseMs = pauseMs;
        return turn;
    }

    static SessionData loadSession(const std::string& name) {
        SessionData data;
        EXPECT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load(name, data));
        return data;
    }

    // The fake serves one connection at a time (the HTTP library is not
    // instrumented for the thread sanitizer); a connection waits up to a
    // second for its request, also on a slow sanitized client.
    test::FakeXaiServer fake{{}, test::FakeServerOptions{1, 1}};
    std::unique_ptr<test::RouteTestServer> srv;
};

TEST_F(ChatConcurrencyTest, TwoChatsStreamAndBusyLastsUntilTheLastEnds) {
    fake.pushTurn(slowText(8, 100));
    auto slow = startChat({{"message", "slow"}, {"session", "a"}});
    ASSERT_TRUE(fake.waitForRequests(1));
    fake.pushTurn(test::textTurn({"quick"}));
    auto quick = startChat({{"message", "quick"}, {"session", "b"}});

    ChatStreamReply first = slow.get();
    EXPECT_EQ(first.text(), "........");
    // The second run still goes on (its model request waited for the first).
    ChatStreamReply second = quick.get();
    EXPECT_EQ(second.text(), "quick");
    for (const auto* reply : {&first, &second}) {
        const auto types = reply->types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), "session_init");
        EXPECT_EQ(types.back(), "done");
        EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
        EXPECT_EQ(reply->first("done")["success"], true);
    }
    EXPECT_TRUE(waitUntil([&] { return !busy(); }));
}

TEST_F(ChatConcurrencyTest, BusyStaysWhileAnyRunGoes) {
    fake.pushTurn(slowText(40, 100));
    auto slow = startChat({{"message", "slow"}, {"session", "a"}});
    ASSERT_TRUE(fake.waitForRequests(1));
    // A media run ends at once (no media tools answer here); the agent run
    // still keeps the server busy.
    ChatStreamReply media =
        startChat({{"message", "pic"}, {"session", "m"}, {"model", "veda-imagine-image"}}).get();
    EXPECT_EQ(media.types().back(), "done");
    EXPECT_TRUE(busy());
    EXPECT_EQ(slow.get().first("done")["success"], true);
    EXPECT_FALSE(busy());
}

TEST_F(ChatConcurrencyTest, StopEndsTheRunsThatWereRunningWithinASecond) {
    fake.pushTurn(slowText(40, 250));  // ten seconds of text
    auto running = startChat({{"message", "long"}, {"session", "long"}});
    ASSERT_TRUE(fake.waitForRequests(1));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(post("/api/chat/stop", ""), json::parse(R"({"status":200,"body":{"stopped":true}})"));
    // A chat accepted after the stop is not touched by it.
    fake.pushTurn(test::textTurn({"after"}));
    auto later = startChat({{"message", "next"}, {"session", "next"}});

    ChatStreamReply reply = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
    const json done = reply.first("done");
    EXPECT_EQ(done["cancelled"], true);
    EXPECT_EQ(done["success"], false);
    EXPECT_EQ(reply.types().back(), "done");
    EXPECT_EQ(loadSession("long").messages.at(0).content, "long");  // saved

    ChatStreamReply next = later.get();
    EXPECT_EQ(next.first("done")["cancelled"], false);
    EXPECT_EQ(next.first("done")["success"], true);
    EXPECT_TRUE(waitUntil([&] { return !busy(); }));
}

TEST_F(ChatConcurrencyTest, AskUserAnswerOrStopEndsTheWait) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answer" : "stop");
        fake.pushTurn(test::toolTurn("call_q", "ask_user", R"({"question":"Which colour?"})"));
        fake.pushTurn(test::textTurn({"noted"}));
        const std::size_t before = fake.requests().size();
        auto chat = startChat({{"message", "paint"}, {"session", answer ? "asked" : "stopped"}});
        ASSERT_TRUE(waitUntil([&] { return questionPending(); }));
        if (answer) {
            EXPECT_EQ(post("/api/chat/ask_user", R"({"answer":"blue"})"),
                      json::parse(R"({"status":200,"body":{"ok":true}})"));
        } else {
            post("/api/chat/stop", "");
        }
        ChatStreamReply reply = chat.get();
        EXPECT_EQ(reply.first("ask_user"), json::parse(R"({"type":"ask_user","question":"Which colour?"})"));
        const std::string result = reply.first("tool_done")["result"];
        EXPECT_EQ(json::parse(result), json({{"answer", answer ? "blue" : "User cancelled."}}));
        EXPECT_EQ(reply.first("done")["cancelled"], !answer);
        EXPECT_FALSE(questionPending());
        if (answer) {
            // The model got the answer as the tool's result.
            auto requests = fake.requests();
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests.back().jsonBody()["messages"].back()["content"], result);
        }
        // Nothing is pending any more.
        EXPECT_EQ(post("/api/chat/ask_user", R"({"answer":"late"})")["status"], 400);
    }
}

TEST_F(ChatConcurrencyTest, ClientThatLeavesDoesNotStopTheRun) {
    fake.pushTurn(slowText(10, 50));
    auto client = srv->client();
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/chat";
    req.body = json{{"message", "bye"}, {"session", "left"}}.dump();
    req.set_header("Content-Type", "application/json");
    int chunks = 0;
    req.content_receiver = [&](const char*, std::size_t, std::uint64_t, std::uint64_t) {
        return ++chunks < 2;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    client->send(req, res, error);
    client.reset();

    // The run goes on to its end and keeps its work.
    ASSERT_TRUE(waitUntil([&] { return !busy(); }));
    SessionData saved = loadSession("left");
    ASSERT_EQ(saved.messages.size(), 2u);
    EXPECT_EQ(saved.messages[1].content, "..........");
}

TEST_F(ChatConcurrencyTest, ServerGoingAwayStopsAndJoinsItsRuns) {
    fake.pushTurn(test::toolTurn("call_q", "ask_user", R"({"question":"Still there?"})"));
    fake.pushTurn(test::textTurn({"bye"}));
    auto client = srv->client();
    // The stream is cut when the server goes, so the reply may be lost.
    auto chat = std::async(std::launch::async, [&] {
        client->Post("/api/chat", json{{"message", "wait"}, {"session", "waits"}}.dump(), "application/json");
    });
    ASSERT_TRUE(waitUntil([&] { return questionPending(); }));

    auto gone = std::async(std::launch::async, [&] { srv.reset(); });
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the server did not stop";
    chat.get();
    // The run was cancelled and ended before the server's state went.
    EXPECT_EQ(loadSession("waits").messages.at(0).content, "wait");
}

TEST(ChatRunsConcurrencyTest, QuestionWaitEndsOnAnswerCancelOrTimeout) {
    AskUserState exchange;
    std::atomic<bool> busyFlag{false};
    ServerContext ctx;
    ctx.askUser = &exchange;
    ctx.chatBusy = &busyFlag;
    ChatRuns runs(ctx);
    std::atomic<bool> cancel{false};

    // An answer sent as soon as the question is out is taken.
    EXPECT_EQ(runs.ask("now?", cancel, [&] { EXPECT_TRUE(runs.answer("at once")); }), "at once");
    EXPECT_FALSE(runs.answer("nobody asked"));

    // An answer from another thread.
    auto answered = std::async(std::launch::async, [&] { return runs.ask("q", cancel, [] {}); });
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        return exchange.pending;
    }));
    EXPECT_TRUE(runs.answer("a"));
    EXPECT_EQ(answered.get(), "a");

    // A cancel, before or during the wait.
    cancel = true;
    EXPECT_EQ(runs.ask("q", cancel, [] { ADD_FAILURE() << "asked although cancelled"; }), "User cancelled.");
    cancel = false;
    auto cancelled = std::async(std::launch::async, [&] { return runs.ask("q", cancel, [] {}); });
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        return exchange.pending;
    }));
    cancel = true;
    { std::lock_guard<std::mutex> lock(exchange.mutex); }
    exchange.cv.notify_all();
    EXPECT_EQ(cancelled.get(), "User cancelled.");

    // No answer in time frees the run with an error.
    cancel = false;
    runs.askTimeout = 50ms;
    EXPECT_THROW(runs.ask("q", cancel, [] {}), std::runtime_error);
    EXPECT_FALSE(runs.answer("too late"));
}

TEST(ChatRunsConcurrencyTest, BusyCountsRunsAndStopReachesOnlyRunningOnes) {
    std::atomic<bool> busyFlag{false};
    ServerContext ctx;
    ctx.chatBusy = &busyFlag;
    std::promise<void> releaseFirst;
    std::shared_future<void> firstMayEnd = releaseFirst.get_future().share();
    std::atomic<bool> firstCancelled{false};
    std::atomic<bool> secondCancelled{false};
    {
        ChatRuns runs(ctx);
        runs.start([&](ChatRuns::Run& run) {
            firstMayEnd.wait();
            firstCancelled = run.control().cancelled();
        });
        EXPECT_TRUE(busyFlag.load());
        runs.stopAll();
        std::promise<void> secondStarted;
        runs.start([&](ChatRuns::Run& run) {
            secondStarted.set_value();
            std::this_thread::sleep_for(50ms);
            secondCancelled = run.control().cancelled();
        });
        secondStarted.get_future().wait();
        EXPECT_EQ(runs.running(), 2);
        releaseFirst.set_value();
        ASSERT_TRUE(test::waitUntil([&] { return runs.running() == 0; }));
        EXPECT_FALSE(busyFlag.load());
        // The run that ended last joined the other's thread; no new chat was needed.
        EXPECT_TRUE(test::waitUntil([&] { return runs.unjoinedRuns() == 1; }));
    }
    EXPECT_TRUE(firstCancelled.load());
    EXPECT_FALSE(secondCancelled.load());
}

}  // namespace
}  // namespace kelvox
