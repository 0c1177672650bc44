// Relay clients among the nodes: the node routes see them through the relay
// hooks, list them after the rows and chat with them through the relay.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/Database.h"
#include "core/EventStreamQueue.h"
#include "core/Json.h"
#include "infra/NodeRelay.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Hooks are installed before the routes are registered and the server is started. TearDown
// destroys the server before clearing the hooks and closing the database, so no request still
// running sees emptied hooks or a closed database.
class NodeRelayRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // Opened first because the node routes read stored rows before falling back to relay
        // clients.
        Database::instance().init();
        setNodeRelayHooks(hooks());
        srv = std::make_unique<test::RouteTestServer>();
        installErrorHandlers(srv->server());
        registerInfraRoutes(srv->server(), srv->context());
        srv->start();
    }
    void TearDown() override {
        srv.reset();
        setNodeRelayHooks({});
        Database::instance().close();
        KelvoxTest::TearDown();
    }

    // "rc_on" is connected and answers every chat with two pieces; "rc_off"
    // has gone quiet.
    NodeRelayHooks hooks() {
        NodeRelayHooks h;
        // The fields appear in the listing as id, name, version, workspace, connected flag, last
        // seen and added at; the two times reappear there as strings.
        h.listClients = [] {
            return std::vector<RelayNodeEntry>{
                {"rc_on", "laptop", "2.3.3", "/w", true, 1700000100, 1700000000},
                {"rc_off", "old", "2.3.2", "", false, 5, 4}};
        };
        // Both ids count as relay clients, including the disconnected one. That lets "rc_off"
        // reach the chat route's 502 instead of "node not found".
        h.isRelayClient = [](const std::string& id) { return id == "rc_on" || id == "rc_off"; };
        h.queueChat = [this](const std::string& id, const std::string& message, const std::string&,
                             const std::string&) -> std::shared_ptr<EventStreamQueue> {
            // A null queue is what the chat route turns into 502 "relay client not connected".
            if (id != "rc_on") return nullptr;
            {
                // The hook runs on a server thread while the test body reads asked, hence the
                // lock.
                std::lock_guard<std::mutex> lock(mutex);
                asked.push_back(message);
            }
            auto answer = std::make_shared<EventStreamQueue>();
            answer->emitRaw("data: {\"type\":\"content_delta\"}\n\n");
            answer->emitRaw("data: {\"type\":\"done\"}\n\n");
            // The queue is closed before it is returned, so the route's stream ends after exactly
            // these two pieces.
            answer->close();
            return answer;
        };
        return h;
    }

    httplib::Result post(const std::string& path, const std::string& body) {
        return srv->client()->Post(path, body, "application/json");
    }

    std::unique_ptr<test::RouteTestServer> srv;
    std::mutex mutex;  // guards asked
    std::vector<std::string> asked;
};

TEST_F(NodeRelayRoutesTest, RelayClientsAreListedAndChatThroughTheRelay) {
    auto list = srv->client()->Get("/api/nodes");
    ASSERT_TRUE(list);
    // Each relay entry is listed with ip "relay", port 0, an empty domain and is_relay true, with
    // " (relay)" appended to its label. Its status is "connected" or "unreachable" from the
    // boolean.
    const json expected = json::parse(
        R"j({"nodes":[{"added_at":"1700000000","domain":"","id":"rc_on","ip":"relay","is_relay":true,)j"
        R"j("label":"laptop (relay)","last_seen":"1700000100","port":0,"status":"connected","version":"2.3.3",)j"
        R"j("workspace":"/w"},{"added_at":"4","domain":"","id":"rc_off","ip":"relay","is_relay":true,)j"
        R"j("label":"old (relay)","last_seen":"5","port":0,"status":"unreachable","version":"2.3.2",)j"
        R"j("workspace":""}]})j");
    // Comparing parsed JSON ignores key order and whitespace in the route's output.
    EXPECT_EQ(json::parse(list->body), expected);

    auto chat = post("/api/nodes/rc_on/chat", R"({"message":"hello relay"})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);
    EXPECT_EQ(chat->get_header_value("Content-Type"), "text/event-stream");
    // The body is exactly the queued pieces in order, with nothing added after them.
    EXPECT_EQ(chat->body, "data: {\"type\":\"content_delta\"}\n\ndata: {\"type\":\"done\"}\n\n");
    {
        // The hook wrote under this mutex, so the read takes it too.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(asked, (std::vector<std::string>{"hello relay"}));
    }

    struct Case {
        std::string path, body;
        int status;
        std::string error;
    };
    // The rows show the order of checks. An unknown id gets 404 even with a malformed body, so the
    // node lookup comes before parsing. Bad JSON and an empty message give 400 before the relay is
    // asked. The test route answers 404 for a relay client.
    for (const Case& c : std::vector<Case>{
             {"/api/nodes/rc_off/chat", R"({"message":"hi"})", 502, "relay client not connected"},
             {"/api/nodes/rc_on/chat", "{", 400, "invalid JSON"},
             {"/api/nodes/rc_on/chat", R"({"message":""})", 400, "message required"},
             {"/api/nodes/rc_on/test", "", 404, "node not found"},
             {"/api/nodes/nobody/chat", "{", 404, "node not found"},
         }) {
        auto r = post(c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(json::parse(r->body), (json{{"error", c.error}})) << c.path << " " << c.body;
    }
}

}  // namespace
}  // namespace kelvox
