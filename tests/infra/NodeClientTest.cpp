// The peer client on its own: the base address it builds, the node record it
// reads from a row, the streamed chat and the JSON and page mappings.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/Json.h"
#include "infra/NodeClient.h"
#include "infra/NodeInfo.h"
#include "support/EchoServer.h"
#include "support/FakeXaiServer.h"
#include "support/SilentPeer.h"

namespace kelvox {
namespace {

NodeInfo loopbackNode(int port, const std::string& token = {}) {
    NodeInfo node;
    node.ip = "127.0.0.1";
    node.port = port;
    node.auth_token = token;
    return node;
}

TEST(NodeClientTest, BaseUrlFollowsDomainSchemeAndPort) {
    struct Case {
        std::string ip, domain;
        int port;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "", 8080, "http://10.0.0.1:8080"},
        {"10.0.0.1", "", 80, "http://10.0.0.1"},
        {"10.0.0.1", "", 443, "https://10.0.0.1"},
        {"10.0.0.1", "peer.example.org", 8080, "http://peer.example.org:8080"},
        {"10.0.0.1", "http://peer.example.org", 443, "http://peer.example.org:443"},
        {"10.0.0.1", "https://peer.example.org/", 8080, "https://peer.example.org:8080"},
        {"host/some/path", "", 8080, "http://host:8080"},
        {"[::1]", "", 9000, "http://[::1]:9000"},
    };
    for (const Case& c : cases) {
        NodeInfo node;
        node.ip = c.ip;
        node.domain = c.domain;
        node.port = c.port;
        // The streamed inputs name the failing row, since all rows share one assertion.
        EXPECT_EQ(NodeClient(node).baseUrl(), c.url) << c.ip << " " << c.domain << " " << c.port;
    }
    // A default-built NodeInfo has an empty status, whereas nodeFromRow fills "unknown" for a row
    // without one.
    const NodeInfo fresh;
    EXPECT_EQ(fresh.status, "");
    EXPECT_EQ(fresh.port, 8080);
    EXPECT_EQ(fresh.latency_ms, -1);
}

TEST(NodeClientTest, NodeFromRowTakesDefaultsAndRefusesWrongTypes) {
    // A row with only id and ip takes the defaults for every other field.
    const NodeInfo bare = nodeFromRow(json{{"id", "n1"}, {"ip", "h"}});
    EXPECT_EQ(bare.status, "unknown");
    EXPECT_EQ(bare.port, 8080);
    EXPECT_EQ(bare.latency_ms, -1);
    EXPECT_EQ(bare.label, "");
    // Extra keys such as version and the instance id are accepted alongside the typed fields.
    const NodeInfo full = nodeFromRow(json{{"id", "n2"},
                                           {"ip", "h"},
                                           {"port", 81},
                                           {"auth_token", "t"},
                                           {"status", "connected"},
                                           {"latency_ms", 7},
                                           {"version", "1"},
                                           {"vultr_instance_id", "v"}});
    EXPECT_EQ(full.port, 81);
    EXPECT_EQ(full.auth_token, "t");
    EXPECT_EQ(full.latency_ms, 7);
    // Each bad row must throw: a null where a string is read, a port given as a string, and an
    // array instead of an object.
    for (const json& bad : {json{{"username", nullptr}}, json{{"port", "80"}}, json::array()})
        EXPECT_ANY_THROW(nodeFromRow(bad)) << bad;
    // rfind at position 0 is a prefix check, so this only requires that the id starts with "n".
    EXPECT_EQ(genNodeId().rfind("n", 0), 0u);
}

TEST(NodeClientTest, ChatStreamPostsTheChatAndHandsOverEveryPiece) {
    test::FakeXaiServer peer;
    // Both pieces must reach the callback as separate calls, in the order they were sent.
    peer.push(test::FakeReply::stream({{"data: {\"type\":\"a\"}\n\n"}, {"data: {\"type\":\"done\"}\n\n", 50}},
                                      "/api/chat"));
    // The second chat meets a 401, whose JSON body is handed to the callback as one piece while
    // proxyChatStream returns false.
    peer.push(test::FakeReply::json(401, json{{"error", "authentication required"}}, "/api/chat"));
    const NodeClient client(loopbackNode(peer.port(), "tok"));

    std::vector<std::string> pieces;
    auto collect = [&](std::string piece) { pieces.push_back(std::move(piece)); };
    // With an empty model and session, the posted body still carries "model" but leaves "session"
    // out, as the recorded bodies below show.
    EXPECT_TRUE(client.proxyChatStream("hi", "", "", collect, nullptr));
    EXPECT_EQ(pieces,
              (std::vector<std::string>{"data: {\"type\":\"a\"}\n\n", "data: {\"type\":\"done\"}\n\n"}));
    pieces.clear();
    EXPECT_FALSE(client.proxyChatStream("hi", "m", "s1", collect, nullptr));
    EXPECT_EQ(pieces, (std::vector<std::string>{R"({"error":"authentication required"})"}));

    // Requests are recorded in arrival order, so index 0 is the successful chat and index 1 the
    // refused one.
    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"message":"hi","model":""})");
    EXPECT_EQ(sent[1].body, R"({"message":"hi","model":"m","session":"s1"})");
    // The node token goes out as a Bearer authorization header, and Accept asks for an event
    // stream.
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].headers.at("accept"), "text/event-stream");

    // A flag already set aborts before anything is handed over.
    std::atomic<bool> stop{true};
    pieces.clear();
    EXPECT_FALSE(client.proxyChatStream("hi", "", "", collect, &stop));
    EXPECT_TRUE(pieces.empty());
}

TEST(NodeClientTest, JsonAndPageMappings) {
    test::EchoServer peer;
    const NodeClient client(loopbackNode(peer.port()));
    // A client whose port refuses connections, used for the transport-failure mappings.
    const NodeClient down(loopbackNode(test::refusedPort()));

    peer.push({"/x", 500, "oops", "text/plain"});
    // Any non-success status maps to {"error":"HTTP <code>"}, whatever the body says.
    EXPECT_EQ(client.proxyPost("/x", json::object()), json::parse(R"({"error":"HTTP 500"})"));
    peer.push({"/x", 200, "", "application/json"});
    // A 200 with an empty body fails to parse and maps to "invalid JSON".
    EXPECT_EQ(client.proxyPost("/x", json::object()), json::parse(R"({"error":"invalid JSON"})"));
    // A failed connection has no status at all, so it maps to "HTTP 0".
    EXPECT_EQ(down.proxyPost("/x", json::object()), json::parse(R"({"error":"HTTP 0"})"));
    // The echo server returns the received body under "body"; keys arrive in sorted order ("a"
    // before "b"), not insertion order.
    EXPECT_EQ(client.proxyPost("/y", json{{"b", 1}, {"a", 2}})["body"], R"({"a":2,"b":1})");
    EXPECT_EQ(peer.requests().back().header("Content-Type"), "application/json");
    // This client was built without a token, so no Authorization header may be sent.
    EXPECT_FALSE(peer.requests().back().hasHeader("Authorization"));

    // Preset so the failing call can be seen to clear the out-parameter rather than leave it.
    std::string type = "stale";
    EXPECT_EQ(down.proxyRawGet("/", type), "");
    EXPECT_EQ(type, "");
    // proxyRawGet returns the body and content type even for a 404, with no error mapping.
    peer.push({"/missing", 404, "<p>gone</p>", "text/html"});
    EXPECT_EQ(client.proxyRawGet("/missing", type), "<p>gone</p>");
    EXPECT_EQ(type, "text/html");
}

}  // namespace
}  // namespace kelvox
