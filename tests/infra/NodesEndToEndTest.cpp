// Nodes between real instances on loopback: adding a node and its
// connection test, health checks against peers that answer oddly or not at
// all, chatting with a node, the page proxy, and who may do what.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "support/EchoServer.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/SilentPeer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::ServerLauncher;

using test::Reply;
using test::reply;

// The model calls the fake received (model-list fetches left out).
std::vector<test::RecordedRequest> modelCalls(const test::FakeXaiServer& fake) {
    // Keeps only POST requests, which drops the GET fetches of the model list.
    std::vector<test::RecordedRequest> calls;
    for (const auto& r : fake.requests())
        if (r.method == "POST") calls.push_back(r);
    return calls;
}

class NodesEndToEndTest : public test::KelvoxTest {
protected:
    // A real instance with its own HOME under the test's folder.
    std::unique_ptr<ServerLauncher> start(const std::string& name,
                                          std::map<std::string, std::optional<std::string>> env = {}) {
        // Each instance gets its own HOME under root so their databases stay apart, while all
        // share one workspace that tests compare against reported values.
        test::ServerOptions o;
        o.home = root + "/" + name;
        fs::create_directories(o.home);
        o.workspace = workspace;
        o.env = std::move(env);
        auto srv = std::make_unique<ServerLauncher>(o);
        EXPECT_TRUE(srv->ready()) << srv->stderrText();
        return srv;
    }

    // The password argument travels as the body's "password" field; the tests pass a peer's
    // session token there. The token argument is the caller's own sign-in on the instance being
    // asked.
    static std::string addNode(ServerLauncher& at, int port, const std::string& password = {},
                               const std::string& token = {}) {
        json body{{"ip", "127.0.0.1"}, {"port", port}};
        if (!password.empty()) body["password"] = password;
        Reply r = reply(at.post("/api/nodes", body, token));
        EXPECT_EQ(r.status, 200) << r.raw;
        // Node ids are milliseconds: the next node gets a later one.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Yields an empty id if the add failed, so later lookups simply find nothing.
        return r.body["node"].value("id", "");
    }

    // The node's row once its status is no longer "testing" (bounded wait).
    static json settled(ServerLauncher& at, const std::string& id, const std::string& token = {}) {
        // Polls every 20 ms for up to 20 s. On timeout it returns null JSON, so a following status
        // comparison fails instead of hanging.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            Reply list = reply(at.get("/api/nodes", token));
            for (const json& n : list.body.value("nodes", json::array()))
                if (n.value("id", "") == id && n.value("status", "") != "testing") return n;
            if (std::chrono::steady_clock::now() > until) return json();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static json events(ServerLauncher& at, const std::string& token = {}) {
        // Reads the mesh_events table through the database query route, ordered by id and so by
        // insertion.
        Reply r = reply(at.post(
            "/api/db/query",
            json{{"sql", "SELECT event_type, node_id, payload FROM mesh_events ORDER BY id"}}, token));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("rows", json::array());
    }

    // B's administrator "bo" with a password; returns B's login token.
    static std::string secureWithAccount(ServerLauncher& b) {
        // The first account is created with an empty password, and its token is used to set a real
        // one. Logging in with that password gives the token that is returned. Afterwards B hides
        // its workspace from unsigned health requests, as the first test checks.
        Reply created = reply(b.post("/api/auth/accounts", json{{"username", "bo"}, {"password", ""}}));
        EXPECT_EQ(created.status, 200) << created.raw;
        const std::string first = created.body.value("token", "");
        EXPECT_EQ(reply(b.post("/api/auth/accounts/update",
                               json{{"username", "bo"}, {"password", "bo-secret-1"}}, first))
                      .status,
                  200);
        Reply login = reply(b.post("/api/auth/login", json{{"username", "bo"}, {"password", "bo-secret-1"}}));
        EXPECT_EQ(login.status, 200) << login.raw;
        return login.body.value("token", "");
    }
};

TEST_F(NodesEndToEndTest, AddedPeersAreTestedAndTheirTokensNeverShow) {
    auto a = start("a");
    auto b = start("b");

    // A plain peer: "testing" at once, then "connected" with its version.
    Reply added = reply(a->post("/api/nodes", json{{"ip", "127.0.0.1"}, {"port", b->port()}}));
    ASSERT_EQ(added.status, 200) << added.raw;
    EXPECT_EQ(added.body["node"]["status"], "testing");
    // With no label given, the label falls back to the ip.
    EXPECT_EQ(added.body["node"]["label"], "127.0.0.1");
    const std::string plain = added.body["node"]["id"];
    json row = settled(*a, plain);
    EXPECT_EQ(row["status"], "connected") << row;
    EXPECT_EQ(row["version"], "2.3.3");
    // B was started with the shared workspace, so A's stored row must report the same path.
    EXPECT_EQ(row["workspace"], workspace);

    // B with an account: a wrong token fails, B's session token connects,
    // and B's health no longer shows its workspace to strangers.
    const std::string bToken = secureWithAccount(*b);
    // A session token that B never issued; A forwards it and B's rejection becomes "auth_failed".
    const std::string wrong = addNode(*a, b->port(), "not-a-session");
    const std::string right = addNode(*a, b->port(), bToken);
    EXPECT_EQ(settled(*a, wrong)["status"], "auth_failed");
    row = settled(*a, right);
    EXPECT_EQ(row["status"], "connected");
    EXPECT_EQ(reply(b->get("/api/health")).body["workspace"], "");
    EXPECT_EQ(reply(b->get("/api/health", bToken)).body["workspace"], workspace);
    EXPECT_EQ(row["workspace"], workspace);  // A reached it signed in

    // No reply carries the token; the list, the test and the health routes.
    const std::string texts = a->get("/api/nodes")->body +
                              a->post("/api/nodes/" + right + "/test", json())->body +
                              a->get("/api/nodes/health")->body + added.raw;
    EXPECT_EQ(texts.find("auth_token"), std::string::npos);
    EXPECT_EQ(texts.find(bToken), std::string::npos);
    EXPECT_EQ(a->stderrText().find(bToken), std::string::npos);
    EXPECT_EQ(a->stdoutText().find(bToken), std::string::npos);

    // One "node_added" per connection test, with its outcome.
    json added3 = json::array();
    // Three adds ran (plain, wrong token, right token), so exactly three node_added events are
    // expected, the first being the plain peer's success.
    for (const json& e : events(*a))
        if (e["event_type"] == "node_added") added3.push_back(e);
    ASSERT_EQ(added3.size(), 3u) << added3;
    EXPECT_EQ(json::parse(added3[0]["payload"].get<std::string>())["status"], "connected");

    // The database and its side files are private to the user.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = root + "/a/.kelvox/kelvox.db" + suffix;
        if (suffix[0] == '\0' || fs::exists(path)) EXPECT_EQ(test::fileMode(path), 0600) << path;
    }
}

TEST_F(NodesEndToEndTest, AddressesAndFieldsAreCheckedBeforeAnythingIsStored) {
    auto a = start("a");
    struct Case {
        json body;
        std::string error;
    };
    // Every row must be refused with 400 and this exact error. The ip must be a bare host, so a
    // scheme, "user@", ":port" and a path are all refused. A domain with a path is refused too.
    // Ports outside 1 to 65535 and ports given as strings fail, as does a body that is not an
    // object.
    const std::vector<Case> cases = {
        {json{{"port", 8080}}, "ip required"},
        {json{{"ip", "http://10.0.0.1"}},
         "ip must be a host name or IP address without scheme, user, port or path"},
        {json{{"ip", "user@host"}},
         "ip must be a host name or IP address without scheme, user, port or path"},
        {json{{"ip", "host/path"}},
         "ip must be a host name or IP address without scheme, user, port or path"},
        {json{{"ip", "host:81"}}, "ip must be a host name or IP address without scheme, user, port or path"},
        {json{{"ip", "10.0.0.1"}, {"domain", "a.example/x"}},
         "domain must be a host name or IP address without scheme, user, port or path"},
        {json{{"ip", "10.0.0.1"}, {"port", 0}}, "port must be between 1 and 65535"},
        {json{{"ip", "10.0.0.1"}, {"port", 65536}}, "port must be between 1 and 65535"},
        {json{{"ip", "10.0.0.1"}, {"port", "80"}}, "port must be an integer"},
        {json{{"ip", 7}}, "ip must be a string"},
        {json::array(), "request body must be a JSON object"},
    };
    for (const Case& c : cases) {
        Reply r = reply(a->post("/api/nodes", c.body));
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    // Unparseable JSON is a separate case with its own error text.
    EXPECT_EQ(reply(a->client()->Post("/api/nodes", "{", "application/json")).body["error"], "invalid JSON");
    // The empty list proves none of the refused bodies left a row behind.
    EXPECT_EQ(reply(a->get("/api/nodes")).body, json::parse(R"({"nodes":[]})"));

    // Host names, IPv6 in brackets and a domain with its scheme are taken.
    for (json body :
         {json{{"ip", "peer-1.example.org"}}, json{{"ip", "[::1]"}, {"port", 1}},
          json{{"ip", "10.0.0.2"}, {"domain", "https://peer.example.org"}, {"label", "<b>x</b>"}}}) {
        EXPECT_EQ(reply(a->post("/api/nodes", body)).status, 200) << body;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // ids are milliseconds
    }
    // All three accepted bodies were stored, each under its own id.
    EXPECT_EQ(reply(a->get("/api/nodes")).body["nodes"].size(), 3u);
}

TEST_F(NodesEndToEndTest, HealthChecksClassifyEveryKindOfAnswer) {
    // The peer client's 5 s time-out shrinks to 250 ms.
    auto a = start("a", {{"KELVOX_LOOP_TIME_SCALE", "20"}});
    // The echo server answers with queued replies, while the silent peer never answers.
    test::EchoServer fake;
    test::SilentPeer silent;

    // A node on the fake peer; its own connection test meets the echo answer.
    const std::string id = addNode(*a, fake.port());
    // Before any reply is queued, the echo server's answer is not a valid health reply, so the
    // add's own test settles as "not_kelvox".
    EXPECT_EQ(settled(*a, id)["status"], "not_kelvox");

    struct Case {
        const char* what;
        test::EchoReply answer;
        json expected;  // the test route's reply without latency_ms
    };
    // Builds the expected test reply: workspace is always empty here, and the "error" key appears
    // only when an error text is given.
    auto expect = [](const char* status, bool reachable, bool healthy, bool authOk, const char* error,
                     const char* version = "") {
        json r{{"status", status},  {"reachable", reachable}, {"is_kelvox", healthy},
               {"auth_ok", authOk}, {"version", version},     {"workspace", ""}};
        if (error[0] != '\0') r["error"] = error;
        return r;
    };
    // The cases map each answer to a status. A 401 gives auth_failed with auth_ok false. Any other
    // failing status gives not_kelvox with error "http_<code>", and a body that is not JSON gives
    // "invalid_response". A JSON array, or a status other than "ok", gives not_kelvox. Status "ok"
    // with a non-string version still connects but reports invalid_response and drops the
    // workspace.
    const std::vector<Case> cases = {
        {"401",
         {"/api/health", 401, R"({"error":"authentication required"})"},
         expect("auth_failed", true, false, false, "auth_failed")},
        {"503",
         {"/api/health", 503, "busy", "text/plain"},
         expect("not_kelvox", true, false, true, "http_503")},
        {"html",
         {"/api/health", 200, "<html>hello</html>", "text/html"},
         expect("not_kelvox", true, false, true, "invalid_response")},
        {"array",
         {"/api/health", 200, R"([{"status":"ok"}])"},
         expect("not_kelvox", true, false, true, "not_kelvox")},
        {"other status",
         {"/api/health", 200, R"({"status":"fine"})"},
         expect("not_kelvox", true, false, true, "not_kelvox")},
        {"numeric version",
         {"/api/health", 200, R"({"status":"ok","version":2,"workspace":"/w"})"},
         expect("connected", true, true, true, "invalid_response")},
        {"bare ok", {"/api/health", 200, R"({"status":"ok"})"}, expect("connected", true, true, true, "")},
        {"full",
         {"/api/health", 200, R"({"status":"ok","version":"9.1"})"},
         expect("connected", true, true, true, "", "9.1")},
    };
    // Each case queues exactly one answer for one test call. latency_ms varies, so it is only
    // checked to be non-negative and then erased before the comparison.
    for (const Case& c : cases) {
        fake.push(c.answer);
        Reply r = reply(a->post("/api/nodes/" + id + "/test", json()));
        ASSERT_EQ(r.status, 200) << c.what << r.raw;
        EXPECT_GE(r.body.value("latency_ms", -1), 0) << c.what;
        r.body.erase("latency_ms");
        EXPECT_EQ(r.body, c.expected) << c.what;
    }

    // No answer at all: a refused connection, and a peer that never answers
    // (bounded by the shortened time-out).
    const std::string refused = addNode(*a, test::refusedPort());
    // A refused connection settles as "unreachable" during the add's own test.
    EXPECT_EQ(settled(*a, refused)["status"], "unreachable");
    const std::string mute = addNode(*a, silent.port());
    // At least 200 ms of latency shows A waited out the shortened time-out. Under 4 s in total
    // shows it did not wait the unscaled 5 s.
    const auto begun = std::chrono::steady_clock::now();
    Reply r = reply(a->post("/api/nodes/" + mute + "/test", json()));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(r.body["status"], "unreachable");
    EXPECT_EQ(r.body["error"], "unreachable");
    EXPECT_EQ(r.body["reachable"], false);
    EXPECT_GE(r.body.value("latency_ms", 0), 200);
    EXPECT_LT(took, std::chrono::seconds(4));

    // The health of all nodes checks each and stores the outcome.
    fake.push({"/api/health", 200, R"({"status":"ok","version":"9.2"})"});
    Reply all = reply(a->get("/api/nodes/health"));
    ASSERT_EQ(all.status, 200);
    ASSERT_EQ(all.body["results"].size(), 3u);
    for (const json& one : all.body["results"]) {
        const std::string want = one["id"] == id ? "connected" : "unreachable";
        EXPECT_EQ(one["status"], want) << one;
    }
    // An unknown id on the test route gives 404.
    EXPECT_EQ(reply(a->post("/api/nodes/nobody/test", json())).status, 404);
}

TEST_F(NodesEndToEndTest, ChatWithANodeStreamsItsAnswerAndEnds) {
    // Created before B so its base URL can be put into B's environment.
    auto fake = std::make_unique<test::FakeXaiServer>();
    fake->pushTurn(test::textTurn({"Hello ", "from B."}));
    auto a = start("a");
    auto b = start("b", {{"KELVOX_XAI_BASE_URL", fake->baseUrl()}, {"XAI_API_KEY", "xai-b-key"}});
    const std::string id = addNode(*a, b->port());
    ASSERT_EQ(settled(*a, id)["status"], "connected");

    // B's own event stream, unchanged, then node_done.
    Reply chat =
        reply(a->post("/api/nodes/" + id + "/chat", json{{"message", "hi"}, {"model", "grok-test"}}));
    ASSERT_EQ(chat.status, 200) << chat.raw;
    // B's events reach the caller byte for byte, in B's own key order.
    EXPECT_NE(chat.raw.find(R"("content":"Hello ","type":"content_delta")"), std::string::npos) << chat.raw;
    EXPECT_NE(chat.raw.find(R"("success":true,"type":"done"})"), std::string::npos) << chat.raw;
    // After B's stream, A appends its own node_done event naming the node; it must be the exact
    // end of the stream.
    const std::string done = "data: {\"node_id\":\"" + id + "\",\"success\":true,\"type\":\"node_done\"}\n\n";
    ASSERT_GE(chat.raw.size(), done.size());
    EXPECT_EQ(chat.raw.substr(chat.raw.size() - done.size()), done);
    // One model call on B, and it carries the model name given to A.
    ASSERT_EQ(modelCalls(*fake).size(), 1u);
    EXPECT_NE(modelCalls(*fake)[0].body.find("grok-test"), std::string::npos);

    // Refusals before any stream.
    EXPECT_EQ(reply(a->post("/api/nodes/nobody/chat", json{{"message", "hi"}})).body,
              json::parse(R"({"error":"node not found"})"));
    EXPECT_EQ(reply(a->post("/api/nodes/" + id + "/chat", json{{"message", ""}})).body,
              json::parse(R"({"error":"message required"})"));

    // A slow answer: a stop on A ends the node chat.
    fake->push(test::FakeReply::stream({{"", 30000}}));
    std::string slow;
    // Runs on its own thread because the post blocks until the stream ends.
    std::thread reader([&] {
        slow = reply(a->post("/api/nodes/" + id + "/chat", json{{"message", "wait"}})).raw;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for B's second model call, so the stop lands on a chat that is already in progress.
    while (modelCalls(*fake).size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(reply(a->post("/api/chat/stop", json::object())).status, 200);
    reader.join();
    // The stop must end A's relay within 10 s, and the stream then closes with node_done success
    // false.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    EXPECT_NE(slow.find(R"("success":false,"type":"node_done")"), std::string::npos) << slow;
    fake.reset();  // ends B's waiting model call

    // The stop does not reach chats started after it (here with a stand-in
    // peer that answers the chat route itself).
    test::FakeXaiServer peer;
    peer.push(test::FakeReply::stream({{"data: {\"type\":\"done\"}\n\n"}}, "/api/chat"));
    const std::string standIn = addNode(*a, peer.port());
    Reply after = reply(a->post("/api/nodes/" + standIn + "/chat", json{{"message", "later"}}));
    // The whole stream is exactly the peer's single event followed by A's node_done with success
    // true.
    EXPECT_EQ(after.raw, "data: {\"type\":\"done\"}\n\ndata: {\"node_id\":\"" + standIn +
                             "\",\"success\":true,\"type\":\"node_done\"}\n\n");

    // With B down the stream holds only node_done false.
    b->stop();
    // The reply stays 200 even with B down; the failure shows only as the closing node_done with
    // success false.
    Reply down = reply(a->post("/api/nodes/" + id + "/chat", json{{"message", "hi"}}));
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.raw, "data: {\"node_id\":\"" + id + "\",\"success\":false,\"type\":\"node_done\"}\n\n");
}

TEST_F(NodesEndToEndTest, PageProxyServesTheNodesUiThroughThisInstance) {
    auto a = start("a");
    // B serves its UI from disk, so its page links its own style sheets and scripts.
    {
        test::ProcessOptions env;
        env.env["HOME"] = root + "/b";
        fs::create_directories(root + "/b");
        // Must succeed before B starts, so that B serves a page linking assets under /ui/.
        ASSERT_EQ(test::runKelvox({"serve", "--ui-init"}, env).exitCode, 0);
    }
    auto b = start("b");
    const std::string id = addNode(*a, b->port());
    ASSERT_EQ(settled(*a, id)["status"], "connected");
    const std::string prefix = "/api/nodes/" + id + "/proxy";

    auto page = a->get(prefix + "/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    // The proxied page must come back with nosniff and a policy that starts with "sandbox",
    // checked as a prefix with rfind at 0.
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("sandbox", 0), 0u);
    const std::string original = b->get("/")->body;
    std::vector<std::string> assets;
    // Collects each attribute value starting ="/ui/ up to its closing quote; at + 2 skips the ="
    // characters, so src="/ui/app.js" yields "/ui/app.js".
    for (std::size_t at = 0; (at = original.find("=\"/ui/", at)) != std::string::npos; ++at)
        assets.push_back(original.substr(at + 2, original.find('"', at + 2) - at - 2));
    ASSERT_GE(assets.size(), 2u);
    for (const std::string& asset : assets) {
        // Each link in the proxied page must carry the proxy prefix. Each asset fetched through A
        // must match B's direct copy in body and content type.
        EXPECT_NE(page->body.find("=\"" + prefix + asset + "\""), std::string::npos) << asset;
        auto direct = b->get(asset);
        auto proxied = a->get(prefix + asset);
        ASSERT_TRUE(direct && proxied);
        EXPECT_EQ(proxied->status, 200) << asset;
        EXPECT_EQ(proxied->body, direct->body) << asset;
        EXPECT_EQ(proxied->get_header_value("Content-Type"), direct->get_header_value("Content-Type"));
    }

    // A POST reaches B's routes: a node added on B through A.
    Reply onB =
        reply(a->post(prefix + "/api/nodes", json{{"ip", "127.0.0.1"}, {"port", 9}, {"label", "via-A"}}));
    EXPECT_EQ(onB.body["node"]["label"], "via-A") << onB.raw;
    EXPECT_EQ(reply(b->get("/api/nodes")).body["nodes"][0]["label"], "via-A");

    // Unknown ids; a node that is down.
    auto unknown = a->get("/api/nodes/nobody/proxy/");
    // An unknown id gives a plain-text 404 for a GET and a JSON error for a POST.
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "Node not found");
    EXPECT_EQ(reply(a->post("/api/nodes/nobody/proxy/x", json::object())).body,
              json::parse(R"({"error":"node not found"})"));
    b->stop();
    auto down = a->get(prefix + "/");
    // With B stopped while still marked connected, a GET gives 502 with plain text. A POST maps to
    // "HTTP 0", as a failed connection does in proxyPost.
    EXPECT_EQ(down->status, 502);
    EXPECT_EQ(down->body, "Could not reach node");
    EXPECT_EQ(reply(a->post(prefix + "/api/nodes", json::object())).body,
              json::parse(R"({"error":"HTTP 0"})"));

    // Once a check finds it down, the proxy no longer goes to it.
    EXPECT_EQ(reply(a->post("/api/nodes/" + id + "/test", json())).body["status"], "unreachable");
    EXPECT_EQ(a->get(prefix + "/")->body, "Node not connected");
}

TEST_F(NodesEndToEndTest, ProxyKeepsToTheNodesOwnPathAndHost) {
    auto a = start("a");
    test::EchoServer peer;
    test::EchoServer elsewhere;
    const std::string id = addNode(*a, peer.port());
    // Waits for the add's own connection test to finish, so it cannot consume the health answer
    // queued next.
    settled(*a, id);
    peer.push({"/api/health", 200, R"({"status":"ok"})"});
    // The explicit test marks the node connected, and the proxy serves only connected nodes.
    ASSERT_EQ(reply(a->post("/api/nodes/" + id + "/test", json())).body["status"], "connected");
    const std::string prefix = "/api/nodes/" + id + "/proxy";

    // The decoded path goes out encoded again; the query is dropped.
    auto echoed = reply(a->get(prefix + "/a%20b/c%3Fd%23e?x=1"));
    EXPECT_EQ(echoed.body["path"], "/a b/c?d#e") << echoed.raw;
    EXPECT_EQ(echoed.body["query"], "") << echoed.raw;
    EXPECT_EQ(peer.requests().back().target, "/a%20b/c%3Fd%23e");

    // A redirect on the node is followed; one to another host is not.
    peer.push({"/here", 302, "", "text/plain", {{"Location", "/there"}}});
    peer.push({"/there", 200, "arrived", "text/plain"});
    // A redirect on the same node is followed and its target's body is returned.
    EXPECT_EQ(a->get(prefix + "/here")->body, "arrived");
    const std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/stolen";
    peer.push({"/away", 302, "moved", "text/plain", {{"Location", away}}});
    // A redirect to another host is not followed: the 302's own body comes back and the other
    // server records no request.
    auto moved = a->get(prefix + "/away");
    EXPECT_EQ(moved->body, "moved");
    EXPECT_TRUE(elsewhere.requests().empty());

    // HTML of any status is rewritten (charset too); other types and
    // already-prefixed values are left alone; empty answers are failures.
    const std::string html = R"(<img src="/a.png"><a href="/b">b</a><a href=")" + prefix +
                             R"(/c">c</a><script>fetch('/d');fetch("/e")</script><a href='/f'>)";
    const std::string rewritten = "<img src=\"" + prefix + "/a.png\"><a href=\"" + prefix +
                                  "/b\">b</a><a href=\"" + prefix + "/c\">c</a><script>fetch('" + prefix +
                                  "/d');fetch(\"" + prefix + "/e\")</script><a href='/f'>";
    peer.push({"/p", 404, html, "text/html; charset=utf-8"});
    auto page = a->get(prefix + "/p");
    // The peer's 404 comes back as 200 once the HTML is rewritten, and a charset suffix on the
    // type still counts as HTML.
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, rewritten);
    peer.push({"/t", 200, html, "text/plain"});
    EXPECT_EQ(a->get(prefix + "/t")->body, html);
    peer.push({"/empty", 204, "", ""});
    // An empty 204 answer is treated as a failure and reported as 502.
    EXPECT_EQ(a->get(prefix + "/empty")->status, 502);
}

TEST_F(NodesEndToEndTest, OnlyAnAdministratorChangesNodesOrActsThroughThem) {
    auto a = start("a");
    // The first account is created without a token and gets one back, which acts as the
    // administrator. The second account is created by it with is_admin false.
    Reply first = reply(a->post("/api/auth/accounts", json{{"username", "root"}, {"password", ""}}));
    ASSERT_EQ(first.status, 200) << first.raw;
    const std::string admin = first.body["token"];
    ASSERT_EQ(
        reply(a->post("/api/auth/accounts",
                      json{{"username", "ann"}, {"password", "ann-secret-1"}, {"is_admin", false}}, admin))
            .status,
        200);
    Reply annLogin =
        reply(a->post("/api/auth/login", json{{"username", "ann"}, {"password", "ann-secret-1"}}));
    ASSERT_EQ(annLogin.status, 200) << annLogin.raw;
    const std::string user = annLogin.body["token"];

    // Every refused action must return exactly this body.
    const std::string forbidden = R"({"error":"admin access required"})";
    EXPECT_EQ(reply(a->post("/api/nodes", json{{"ip", "127.0.0.1"}}, user)).raw, forbidden);
    // The node points at a refused port, since only its row matters here. Once accounts exist, the
    // waits and lists pass the admin token.
    const std::string id = addNode(*a, test::refusedPort(), "", admin);
    settled(*a, id, admin);
    // Deleting, chatting and proxying through a node are each refused to the non-admin with the
    // same body.
    EXPECT_EQ(reply(a->del("/api/nodes/" + id, user)).raw, forbidden);
    EXPECT_EQ(reply(a->post("/api/nodes/" + id + "/chat", json{{"message", "hi"}}, user)).raw, forbidden);
    EXPECT_EQ(reply(a->get("/api/nodes/" + id + "/proxy/", user)).raw, forbidden);
    EXPECT_EQ(reply(a->get("/api/nodes", user)).body["nodes"].size(),
              1u);  // listing is for everyone signed in

    // Removal answers {"removed":true}, leaves the list empty and logs a node_removed event for
    // this id.
    EXPECT_EQ(reply(a->del("/api/nodes/" + id, admin)).raw, R"({"removed":true})");
    EXPECT_EQ(reply(a->get("/api/nodes", admin)).body, json::parse(R"({"nodes":[]})"));
    bool removed = false;
    // Scans every event and ORs the matches, so the position of the removal event does not matter.
    for (const json& e : events(*a, admin))
        removed = removed || (e["event_type"] == "node_removed" && e["node_id"] == id);
    EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace kelvox
