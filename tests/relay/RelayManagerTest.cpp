// The relay manager in process (registry, long polls, answer channels,
// identity and deadlines), the one-use local pass, and the rule that keeps
// relayed chats to loopback callers while no password is set.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "core/StopToken.h"
#include "relay/RelayManager.h"
#include "relay/RelayRoutes.h"
#include "security/LocalCallPass.h"
#include "server/HttpError.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;

// Each test gets its own RelayManager, and TearDown sets the loop time scale back to 0 so the
// scale of 1000 set in ConnectionRulesAndDeadlines does not carry into later tests, even when that
// test fails partway.
class RelayManagerTest : public ::testing::Test {
protected:
    void TearDown() override { setLoopTimeScaleForTesting(0); }
    RelayManager manager;
};

// The first argument to registerClient is the label that identifies a client. Registering the same
// label again keeps its client id, replaces its version and workspace, and issues a new
// 64-character secret that replaces the old one. setAcceptToken's token is compared exactly, so
// case matters, and an empty token fails while none is set.
TEST_F(RelayManagerTest, RegistryByLabelWithAFreshSecretEachTime) {
    EXPECT_FALSE(manager.validateToken(""));
    manager.setAcceptToken("t");
    EXPECT_TRUE(manager.validateToken("t"));
    EXPECT_FALSE(manager.validateToken("T"));

    RelayRegistration first = manager.registerClient("host:1", "1", "/w");
    RelayRegistration second = manager.registerClient("host:2", "1", "/w");
    RelayRegistration again = manager.registerClient("host:1", "2", "/x");
    EXPECT_NE(first.clientId, second.clientId);
    EXPECT_EQ(again.clientId, first.clientId);
    EXPECT_EQ(again.secret.size(), 64u);
    EXPECT_NE(again.secret, first.secret);
    EXPECT_FALSE(manager.authenticate(first.clientId, first.secret));
    EXPECT_TRUE(manager.authenticate(first.clientId, again.secret));
    EXPECT_FALSE(manager.authenticate(second.clientId, again.secret));
    EXPECT_FALSE(manager.authenticate("rc_unknown", ""));
    // There are two clients, not three, because "host:1" registered twice and shares one entry.
    ASSERT_EQ(manager.getClients().size(), 2u);
    for (const RelayClientInfo& c : manager.getClients()) {
        if (c.id == first.clientId) {
            // Concatenating version and workspace checks both replaced values in one assertion:
            // "2" + "/x".
            EXPECT_EQ(c.version + c.workspace, "2/x");
        }
    }
}

TEST_F(RelayManagerTest, ConcurrencyPollsWakeOnQueueAndAnswersReachTheReaderInOrder) {
    RelayRegistration a = manager.registerClient("a", "", "");
    RelayRegistration b = manager.registerClient("b", "", "");
    // With nothing queued, a poll waits out its 20 ms and returns nullptr.
    EXPECT_EQ(manager.pollRequest(a.clientId, 20ms), nullptr);

    // The 50 ms sleep lets this poll block before the request is queued, so the test shows that
    // queueing wakes a waiting poll. A request that was already waiting would prove nothing about
    // wake-up.
    auto polled = std::async(std::launch::async, [&] { return manager.pollRequest(a.clientId, 20s); });
    std::this_thread::sleep_for(50ms);
    const auto queuedAt = std::chrono::steady_clock::now();
    auto request = manager.queueChatRequest(a.clientId, "hi", "m", "s");
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(polled.get(), request);
    // The wake-up must come long before the poll's own 20 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - queuedAt, 2s);

    const std::string id = request->id;
    // Only the secret of the client that polled the request may answer it.
    EXPECT_EQ(manager.pushResponseChunk(id, b.secret, "x"), RelayPostResult::Forbidden);
    // The body is split in the middle of the JSON on purpose, so the reader must get chunks in
    // order and unchanged to rebuild the text.
    EXPECT_EQ(manager.pushResponseChunk(id, a.secret, "data: {\"ty"), RelayPostResult::Accepted);
    EXPECT_EQ(manager.pushResponseChunk(id, a.secret, "pe\":1}\n\n"), RelayPostResult::Accepted);
    EXPECT_EQ(manager.finishResponse(id, b.secret), RelayPostResult::Forbidden);
    EXPECT_EQ(manager.finishResponse(id, a.secret), RelayPostResult::Accepted);
    // After finishResponse the id counts as unknown, so late chunks and a second finish are
    // refused as Unknown rather than Forbidden.
    EXPECT_EQ(manager.pushResponseChunk(id, a.secret, "late"), RelayPostResult::Unknown);
    EXPECT_EQ(manager.finishResponse(id, a.secret), RelayPostResult::Unknown);
    std::string read;
    // Reads with 10 ms waits until End, and any chunk kind other than Data fails the test.
    for (RelayChunk c = manager.nextChunk(request, 10ms); c.kind != RelayChunk::Kind::End;
         c = manager.nextChunk(request, 10ms)) {
        ASSERT_EQ(c.kind, RelayChunk::Kind::Data);
        read += c.data;
    }
    EXPECT_EQ(read, "data: {\"type\":1}\n\n");

    // A queued request is not the client's to answer before a poll hands it out.
    auto waiting = manager.queueChatRequest(b.clientId, "x", "", "");
    // The request exists but no poll has handed it out, so even its own client gets Forbidden.
    EXPECT_EQ(manager.pushResponseChunk(waiting->id, b.secret, "x"), RelayPostResult::Forbidden);
    // endWaits ends the polls and readers waiting at that moment.
    auto stopped = std::async(std::launch::async, [&] { return manager.pollRequest("rc_none", 20s); });
    std::this_thread::sleep_for(50ms);
    manager.endWaits();
    EXPECT_EQ(stopped.get(), nullptr);
    // The still-unclaimed request's reader gets the stop error at once instead of waiting 20 s.
    RelayChunk ended = manager.nextChunk(waiting, 20s);
    EXPECT_EQ(ended.kind, RelayChunk::Kind::Error);
    EXPECT_EQ(ended.data, "the relay server is stopping");
}

TEST_F(RelayManagerTest, ConnectionRulesAndDeadlines) {
    // With the scale at 1000 these tests wait milliseconds instead of minutes.
    setLoopTimeScaleForTesting(1000);  // 90 s -> 90 ms, 60 s -> 60 ms, 310 s -> 310 ms
    RelayRegistration a = manager.registerClient("a", "", "");
    EXPECT_EQ(manager.queueChatRequest("rc_unknown", "x", "", ""), nullptr);

    // 150 ms outlasts the scaled 90 ms and 60 ms deadlines, so a client that has not sent a
    // heartbeat reads as not connected.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(manager.getClients().at(0).connected);
    // Only a disconnect refuses chats; a heartbeat takes the refusal back.
    auto unclaimed = manager.queueChatRequest(a.clientId, "x", "", "");
    ASSERT_NE(unclaimed, nullptr);
    manager.disconnectClient(a.clientId);
    EXPECT_EQ(manager.queueChatRequest(a.clientId, "x", "", ""), nullptr);
    manager.heartbeat(a.clientId);
    EXPECT_TRUE(manager.getClients().at(0).connected);

    // This request was queued before the disconnect and never polled. Its pickup deadline has
    // passed, so the reader gets an error and the request is dropped from the queue.
    RelayChunk first = manager.nextChunk(unclaimed, 1s);
    EXPECT_EQ(first.kind, RelayChunk::Kind::Error);
    EXPECT_EQ(first.data, "the relay client did not pick up the request");
    EXPECT_EQ(manager.pollRequest(a.clientId, 1ms), nullptr);  // dropped from the queue

    auto silent = manager.queueChatRequest(a.clientId, "y", "", "");
    // This request is handed out and gets one chunk, then the client goes quiet.
    ASSERT_EQ(manager.pollRequest(a.clientId, 1s), silent);
    EXPECT_EQ(manager.pushResponseChunk(silent->id, a.secret, "part"), RelayPostResult::Accepted);
    EXPECT_EQ(manager.nextChunk(silent, 1s).data, "part");
    RelayChunk end = manager.nextChunk(silent, 2s);
    while (end.kind == RelayChunk::Kind::Idle) end = manager.nextChunk(silent, 2s);
    EXPECT_EQ(end.kind, RelayChunk::Kind::Error);
    EXPECT_EQ(end.data, "the relay client stopped answering");
    // A timed-out request is forgotten, so late chunks count as Unknown.
    EXPECT_EQ(manager.pushResponseChunk(silent->id, a.secret, "late"), RelayPostResult::Unknown);
}

// A pass is tied to the method and path it was issued for, and any redeem spends it. A redeem for
// the wrong path also spends it, so the right path fails afterwards. A revoked pass and an empty
// string never redeem.
TEST(LocalCallPassTest, OneUseForItsOwnMethodAndPath) {
    const std::string pass = localpass::issue("POST", "/api/chat");
    ASSERT_EQ(pass.size(), 64u);
    EXPECT_TRUE(localpass::redeem(pass, "POST", "/api/chat"));
    EXPECT_FALSE(localpass::redeem(pass, "POST", "/api/chat"));

    const std::string misused = localpass::issue("POST", "/api/chat");
    EXPECT_FALSE(localpass::redeem(misused, "POST", "/api/settings"));
    EXPECT_FALSE(localpass::redeem(misused, "POST", "/api/chat"));  // spent by the misuse

    const std::string revoked = localpass::issue("POST", "/api/chat");
    localpass::revoke(revoked);
    EXPECT_FALSE(localpass::redeem(revoked, "POST", "/api/chat"));
    EXPECT_FALSE(localpass::redeem("", "POST", "/api/chat"));
}

// Uses the shared test environment, in which no account has a password.
class RelayedChatRuleTest : public test::KelvoxTest {};

// While no password is set, IPv4 and IPv6 loopback addresses pass, including IPv4 loopback written
// in IPv6-mapped form. Any other address throws HttpError with status 403.
TEST_F(RelayedChatRuleTest, WithoutAPasswordOnlyLoopbackMayRelay) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {{"127.0.0.1", true},
                 {"::1", true},
                 {"::ffff:127.0.0.5", true},
                 {"192.0.2.7", false},
                 {"2001:db8::1", false}};
    for (const auto& c : cases) {
        httplib::Request req;
        req.remote_addr = c.address;
        if (c.allowed) {
            EXPECT_NO_THROW(checkRelayedChatAllowed(req)) << c.address;
        } else {
            // Only HttpError is caught, so a different exception type escapes and fails the test,
            // and no exception at all is reported through ADD_FAILURE.
            try {
                checkRelayedChatAllowed(req);
                ADD_FAILURE() << c.address;
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), 403) << c.address;
            }
        }
    }
}

}  // namespace
}  // namespace kelvox
