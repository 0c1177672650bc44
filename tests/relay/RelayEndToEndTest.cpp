// The relay between real server binaries on loopback: an instance in the
// server role (A) and instances in the client role (B) that register with
// it, long-poll it and answer relayed chats with their own agent, the model
// being the fake xAI server. Loop times are shortened with
// KELVOX_LOOP_TIME_SCALE, so a 25 s poll takes 1 s.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>

#include "core/Json.h"
#include "server/ChatTestUtil.h"
#include "session/SessionManager.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

using test::ServerLauncher;
// The token A accepts and B presents; both settings builders default to it.
constexpr const char* kToken = "relay-token-1";
// The header that carries the secret a registration hands out; protocol calls send it next to the
// bearer token.
constexpr const char* kSecretHeader = "X-Relay-Client-Secret";

using test::Reply;
using test::reply;

// Each instance gets its own home and workspace under the test root, so server processes never
// share settings or sessions.
class RelayEndToEndTest : public test::KelvoxTest {
protected:
    struct Instance {
        std::string home;
        std::string workspace;
    };

    // The home holds .kelvox with settings.json, the workspace sits beside it, and all folders are
    // owner-only.
    Instance instance(const std::string& name, const json& settings) {
        Instance in{root + "/" + name, root + "/" + name + "-ws"};
        ::mkdir(in.home.c_str(), 0700);
        ::mkdir((in.home + "/.kelvox").c_str(), 0700);
        ::mkdir(in.workspace.c_str(), 0700);
        writeSettings(in, settings);
        return in;
    }

    // Settings are written 0600, owner read and write only; the back-off test rewrites them
    // between launches.
    static void writeSettings(const Instance& in, const json& settings) {
        test::writeTextFile(in.home + "/.kelvox/settings.json", settings.dump());
        ::chmod((in.home + "/.kelvox/settings.json").c_str(), 0600);
    }

    // Port 0 is what every test passes except the relaunch that must reuse A's earlier port; scale
    // divides loop times, so the default 25 turns a 25 s poll into 1 s. Readiness is expected here
    // so a failed start reports stderr, and callers still assert it.
    std::unique_ptr<ServerLauncher> launch(const Instance& in, int port = 0,
                                           const std::string& scale = "25") {
        test::ServerOptions options;
        options.home = in.home;
        options.workspace = in.workspace;
        options.port = port;
        options.env["XAI_API_KEY"] = "xai-e2e-key";
        options.env["KELVOX_LOOP_TIME_SCALE"] = scale;
        auto server = std::make_unique<ServerLauncher>(options);
        EXPECT_TRUE(server->ready()) << server->stderrText();
        return server;
    }

    static json serverSettings(const std::string& token = kToken) {
        return json{{"node_role", "server"}, {"relay_token", token}};
    }
    static json clientSettings(const ServerLauncher& a, const std::string& token = kToken) {
        // A trailing "/" is cut off by the client.
        return json{{"node_role", "client"},
                    {"relay_server", "http://127.0.0.1:" + std::to_string(a.port()) + "/"},
                    {"relay_token", token}};
    }

    // Called without a session, which works only while A has no accounts; PasswordsOnEitherSide
    // shows the 401 once one exists.
    static json clients(const ServerLauncher& a, const std::string& session = {}) {
        return reply(a.get("/api/relay/clients", session)).body["clients"];
    }

    // The id of the connected client whose label ends with ":<port>".
    static std::string waitForClient(const ServerLauncher& a, int port,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Matches on the label suffix ":<port>", since each B's label ends with its own port; with
        // several matches the last connected one in the list wins, and an empty id means none
        // appeared within the limit.
        std::string id;
        test::waitUntil(
            [&] {
                for (const auto& c : clients(a)) {
                    const std::string label = c.value("label", "");
                    const std::string tail = ":" + std::to_string(port);
                    // The size check keeps a label that is only ":<port>" from matching and keeps
                    // compare in range.
                    if (c.value("connected", false) && label.size() > tail.size() &&
                        label.compare(label.size() - tail.size(), tail.size(), tail) == 0)
                        id = c.value("id", "");
                }
                return !id.empty();
            },
            limit);
        return id;
    }

    static test::ChatStreamReply relayChat(const ServerLauncher& a, const std::string& id, const json& body,
                                           const std::string& session = {}) {
        return streamedChat(a, "/api/relay/chat/" + id, body, session);
    }
    // Only a 200 is parsed into frames; other statuses keep their JSON body in raw for the caller.
    static test::ChatStreamReply streamedChat(const ServerLauncher& a, const std::string& path, const json& body,
                                              const std::string& session = {}) {
        test::ChatStreamReply out;
        auto res = a.post(path, body, session);
        EXPECT_TRUE(res) << "no reply";
        if (!res) return out;
        out.status = res->status;
        out.contentType = res->get_header_value("Content-Type");
        out.raw = res->body;
        if (out.status == 200) test::parseFrames(out);
        return out;
    }

    // A client of our own on A's protocol routes.
    struct Probe {
        std::string id;
        std::string secret;
        httplib::Headers headers() const {
            return {{"Authorization", std::string("Bearer ") + kToken}, {kSecretHeader, secret}};
        }
    };
    // An empty id or secret here means registration failed, which the status check reports.
    static Probe registerProbe(const ServerLauncher& a, const std::string& label) {
        Reply r = reply(a.post("/api/relay/register", json{{"label", label}, {"version", "t"}}, kToken));
        EXPECT_EQ(r.status, 200) << r.raw;
        return Probe{r.body.value("client_id", ""), r.body.value("client_secret", "")};
    }
    static Reply poll(const ServerLauncher& a, const Probe& p) {
        return reply(a.get("/api/relay/poll?client_id=" + p.id, {}, p.headers()));
    }
    static Reply post(const ServerLauncher& a, const std::string& path, const std::string& body,
                      const Probe& p) {
        return reply(a.client()->Post(path, p.headers(), body, "application/json"));
    }

    // An empty string stands for "no such session on this instance", which the two-client test
    // relies on; otherwise the last message's text.
    static std::string sessionText(const Instance& in, const std::string& session) {
        SessionData data;
        if (!SessionManager(in.home + "/.kelvox/sessions").load(session, data) || data.messages.empty())
            return {};
        return data.messages.back().content;
    }
};

TEST_F(RelayEndToEndTest, ClientRegistersAndAnswersRelayedChats) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    // One queued model turn, used by B's agent when the relayed chat runs there.
    fake.pushTurn(test::textTurn({"relayed ", "answer"}));

    Instance ai = instance("a", serverSettings());
    auto a = launch(ai);
    Instance bi = instance("b", clientSettings(*a));
    auto b = launch(bi);
    ASSERT_TRUE(a->ready() && b->ready());

    const std::string id = waitForClient(*a, b->port());
    ASSERT_FALSE(id.empty()) << a->stderrText() << b->stderrText();
    // Relay client ids start with "rc_".
    EXPECT_EQ(id.rfind("rc_", 0), 0u);

    // The guards of the protocol routes.
    const json label = {{"label", "x"}};
    // No token gives 401, a wrong one 401 with its message, and B, a client-role node, refuses
    // registration even with the right token.
    EXPECT_EQ(reply(a->post("/api/relay/register", label)).status, 401);
    EXPECT_EQ(reply(a->post("/api/relay/register", label, "wrong")).body,
              json::parse(R"({"error":"invalid relay token"})"));
    EXPECT_EQ(reply(b->post("/api/relay/register", label, kToken)).body,
              json::parse(R"({"error":"this node is not in server mode"})"));

    test::ChatStreamReply chat = relayChat(*a, id, json{{"message", "hi"}, {"session", "relayed"}});
    ASSERT_EQ(chat.status, 200) << chat.raw;
    EXPECT_EQ(chat.contentType, "text/event-stream");
    ASSERT_FALSE(chat.types().empty()) << chat.raw;
    EXPECT_EQ(chat.types().front(), "session_init");
    EXPECT_EQ(chat.types().back(), "done");
    EXPECT_EQ(chat.text(), "relayed answer");
    EXPECT_EQ(chat.events.back().value("success", false), true) << chat.raw;
    EXPECT_EQ(sessionText(bi, "relayed"), "relayed answer");

    // B's own refusal passes through unchanged, and the stream closes.
    auto empty = a->post("/api/relay/chat/" + id, json{{"message", ""}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, R"({"error":"message required"})");

    // An id no client registered gets 502.
    EXPECT_EQ(reply(a->post("/api/relay/chat/rc_unknown", json{{"message", "hi"}})).status, 502);
    // B's relay server is on loopback, so unlike in PlainHttpToAnotherHostIsWarnedAbout no warning
    // is logged.
    EXPECT_EQ(b->stderrText().find("plain http"), std::string::npos);
}

// The node routes see relay clients: B shows among A's nodes, a node chat
// with it is B's own chat stream passed through the relay unchanged, and once
// B has stopped the same chat is refused.
TEST_F(RelayEndToEndTest, RelayClientIsANodeThatChatsThroughTheRelay) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    fake.pushTurn(test::textTurn({"answer ", "via node"}));

    Instance ai = instance("a", serverSettings());
    auto a = launch(ai);
    Instance bi = instance("b", clientSettings(*a));
    auto b = launch(bi);
    ASSERT_TRUE(a->ready() && b->ready());
    const std::string id = waitForClient(*a, b->port());
    ASSERT_FALSE(id.empty()) << a->stderrText() << b->stderrText();

    // Returns A's node entry for B, or a null json when it is not listed; each call fetches the
    // list again, which the wait below needs.
    auto listed = [&] {
        Reply nodes = reply(a->get("/api/nodes"));
        EXPECT_EQ(nodes.status, 200) << nodes.raw;
        for (const json& n : nodes.body["nodes"])
            if (n.value("id", "") == id) return n;
        return json();
    };
    json node = listed();
    ASSERT_TRUE(node.is_object()) << a->get("/api/nodes")->body;
    EXPECT_EQ(node["is_relay"], true);
    EXPECT_EQ(node["status"], "connected");
    EXPECT_EQ(node["ip"], "relay");
    const std::string label = node.value("label", "");
    // " (relay)" is eight characters, so substr keeps just that suffix; the port in the label ties
    // the node to this B.
    EXPECT_EQ(label.substr(label.size() - 8), " (relay)") << label;
    EXPECT_NE(label.find(":" + std::to_string(b->port())), std::string::npos) << label;

    // B's chat events arrive as B sent them; the relay path adds no node_done.
    test::ChatStreamReply chat =
        streamedChat(*a, "/api/nodes/" + id + "/chat", json{{"message", "hi"}, {"session", "via-node"}});
    ASSERT_EQ(chat.status, 200) << chat.raw;
    EXPECT_EQ(chat.contentType, "text/event-stream");
    ASSERT_FALSE(chat.types().empty()) << chat.raw;
    EXPECT_EQ(chat.types().front(), "session_init");
    EXPECT_EQ(chat.types().back(), "done");
    EXPECT_EQ(chat.text(), "answer via node");
    EXPECT_EQ(chat.events.back().value("success", false), true) << chat.raw;
    EXPECT_EQ(chat.raw.find("node_done"), std::string::npos) << chat.raw;
    EXPECT_EQ(sessionText(bi, "via-node"), "answer via node");
    // An empty message is refused before anything is queued.
    EXPECT_EQ(reply(a->post("/api/nodes/" + id + "/chat", json{{"message", ""}})).body,
              json::parse(R"({"error":"message required"})"));

    // B stops and says goodbye: it stays listed, not connected, and chats are refused.
    EXPECT_EQ(b->stop(), 0) << b->stderrText();
    // B stays in the list as unreachable rather than disappearing.
    EXPECT_TRUE(test::waitUntil([&] { return listed().value("status", "") == "unreachable"; }))
        << a->get("/api/nodes")->body;
    EXPECT_EQ(listed()["is_relay"], true);
    Reply gone = reply(a->post("/api/nodes/" + id + "/chat", json{{"message", "hi"}}));
    EXPECT_EQ(gone.status, 502) << gone.raw;
    EXPECT_EQ(gone.body, json::parse(R"({"error":"relay client not connected"})"));
}

TEST_F(RelayEndToEndTest, PlainHttpToAnotherHostIsWarnedAbout) {
    // A relay server that is not on loopback, reached over plain http.
    Instance bi = instance("b", json{{"node_role", "client"}, {"relay_server", "http://192.0.2.1:9"}});
    auto b = launch(bi);
    ASSERT_TRUE(b->ready());
    EXPECT_TRUE(test::waitUntil([&] { return b->stderrText().find("is plain http") != std::string::npos; }))
        << b->stderrText();
    // A registration still trying to connect does not hold up the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(b->stop(), 0) << b->stderrText();
    // The five-second bound shows the stop did not wait out the pending connect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RelayEndToEndTest, ProtocolIdentityDeadlinesAndDisconnect) {
    Instance ai = instance("a", serverSettings());
    auto a = launch(ai);
    ASSERT_TRUE(a->ready());
    Probe p = registerProbe(*a, "probe");
    Probe other = registerProbe(*a, "other");
    ASSERT_FALSE(p.id.empty());
    // The same label keeps its id and gets a new secret.
    Probe again = registerProbe(*a, "probe");
    EXPECT_EQ(again.id, p.id);
    EXPECT_NE(again.secret, p.secret);
    EXPECT_EQ(poll(*a, p).status, 401);
    p = again;

    // Nothing queued: the poll ends with a heartbeat.
    Reply idle = poll(*a, p);
    ASSERT_EQ(idle.status, 200) << idle.raw;
    EXPECT_EQ(idle.body["type"], "heartbeat");
    EXPECT_TRUE(idle.body["timestamp"].is_number_integer());
    // The right id with another client's secret is refused, so the secret, not the id, decides who
    // is calling.
    Probe forged{p.id, other.secret};
    EXPECT_EQ(poll(*a, forged).status, 401);

    // A relayed chat to the probe: only the probe may answer it.
    auto asked = std::async(std::launch::async, [&] { return relayChat(*a, p.id, json{{"message", "m1"}}); });
    Reply handed = poll(*a, p);
    ASSERT_EQ(handed.body["type"], "request") << handed.raw;
    // The payload carries model and session as empty strings when the chat left them out.
    EXPECT_EQ(handed.body["payload"], json::parse(R"({"message":"m1","model":"","session":""})"));
    const std::string rid = handed.body["request_id"];
    // A chunk or done from another client is 403; the probe's two chunks split one event mid-text,
    // and the asker gets them joined unchanged.
    EXPECT_EQ(post(*a, "/api/relay/chunk?request_id=" + rid, "data: {\"type\":\"x\"}\n\n", other).status,
              403);
    EXPECT_EQ(post(*a, "/api/relay/chunk?request_id=" + rid, "data: {\"type\":", p).status, 200);
    EXPECT_EQ(post(*a, "/api/relay/chunk?request_id=" + rid, "\"done\"}\n\n", p).status, 200);
    EXPECT_EQ(post(*a, "/api/relay/done", json{{"request_id", rid}}.dump(), other).status, 403);
    EXPECT_EQ(post(*a, "/api/relay/done", json{{"request_id", rid}}.dump(), p).status, 200);
    // A done without request_id is 400.
    EXPECT_EQ(post(*a, "/api/relay/done", "{}", p).status, 400);
    test::ChatStreamReply answer = asked.get();
    EXPECT_EQ(answer.raw, "data: {\"type\":\"done\"}\n\n");

    // A request nobody picks up ends with an error instead of waiting forever.
    test::ChatStreamReply unclaimed = relayChat(*a, other.id, json{{"message", "m2"}});
    ASSERT_EQ(unclaimed.status, 200);
    EXPECT_EQ(unclaimed.types(), (std::vector<std::string>{"content_delta", "done"}));
    EXPECT_EQ(unclaimed.text(), "*Error: the relay client did not pick up the request*");
    // ... and is not handed out afterwards.
    EXPECT_EQ(poll(*a, other).body["type"], "heartbeat");

    // After a disconnect chats are refused until the next poll.
    EXPECT_EQ(post(*a, "/api/relay/disconnect", json{{"client_id", p.id}}.dump(), other).status, 401);
    EXPECT_EQ(post(*a, "/api/relay/disconnect", json{{"client_id", p.id}}.dump(), p).status, 200);
    EXPECT_EQ(reply(a->post("/api/relay/chat/" + p.id, json{{"message", "m3"}})).body,
              json::parse(R"({"error":"relay client not connected"})"));
    // The next poll reconnects p, after which a chat is queued and handed out again.
    EXPECT_EQ(poll(*a, p).body["type"], "heartbeat");
    auto accepted = std::async(std::launch::async, [&] {
        return relayChat(*a, p.id, json{{"message", "m4"}});
    });
    Reply m4 = poll(*a, p);
    ASSERT_EQ(m4.body["type"], "request") << m4.raw;
    EXPECT_EQ(post(*a, "/api/relay/done", json{{"request_id", m4.body["request_id"]}}.dump(), p).status, 200);
    EXPECT_EQ(accepted.get().status, 200);

    // A client that stops polling is listed as not connected after 90 s (3.6 s here).
    EXPECT_TRUE(test::waitUntil(
        [&] {
            for (const auto& c : clients(*a))
                if (c["id"] == p.id) return c["connected"] == false;
            return false;
        },
        std::chrono::seconds(15)));
}

TEST_F(RelayEndToEndTest, SavedSettingsResetTheAcceptToken) {
    // Empty settings start A with no server role, so registration is 403 even with the token.
    Instance ai = instance("a", json::object());
    auto a = launch(ai);
    ASSERT_TRUE(a->ready());
    const json label = {{"label", "x"}};
    EXPECT_EQ(reply(a->post("/api/relay/register", label, kToken)).status, 403);
    // Saved settings take effect without a restart: the token is accepted at once, and clearing it
    // makes every token, or none, a 401.
    ASSERT_EQ(reply(a->post("/api/settings", json{{"node_role", "server"}, {"relay_token", kToken}})).status,
              200);
    EXPECT_EQ(reply(a->post("/api/relay/register", label, kToken)).status, 200);
    ASSERT_EQ(reply(a->post("/api/settings", json{{"relay_token", ""}})).status, 200);
    EXPECT_EQ(reply(a->post("/api/relay/register", label, kToken)).status, 401);
    EXPECT_EQ(reply(a->post("/api/relay/register", label)).status, 401);
}

TEST_F(RelayEndToEndTest, WrongTokenBacksOffUntilTheServerIsFixed) {
    Instance ai = instance("a", serverSettings("another-token"));
    auto a = launch(ai);
    ASSERT_TRUE(a->ready());
    const int port = a->port();
    Instance bi = instance("b", clientSettings(*a));
    auto b = launch(bi);
    ASSERT_TRUE(b->ready());

    // B retries with growing waits, 1 s, then 2 s, then 4 s, and the log shows them in that order.
    EXPECT_TRUE(test::waitUntil(
        [&] { return b->stderrText().find("registration failed, retrying in 4s") != std::string::npos; },
        std::chrono::seconds(20)))
        << b->stderrText();
    const std::string log = b->stderrText();
    EXPECT_NE(log.find("RelayClient: register failed (HTTP 401)"), std::string::npos);
    EXPECT_LT(log.find("retrying in 1s"), log.find("retrying in 2s"));

    // A restarts on its old port with the right token, so B's configured URL reaches it again and
    // B registers within 30 s.
    EXPECT_EQ(a->stop(), 0);
    writeSettings(ai, serverSettings());
    a = launch(ai, port);
    ASSERT_TRUE(a->ready());
    ASSERT_EQ(a->port(), port) << a->stderrText();
    EXPECT_FALSE(waitForClient(*a, b->port(), std::chrono::seconds(30)).empty()) << b->stderrText();
}

TEST_F(RelayEndToEndTest, TwoClientsOnOneHostEachGetTheirOwnChats) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    // Each reply answers only its own question, so an answer is tied to the question rather than
    // to the order the turns were pushed.
    test::FakeReply one = test::FakeReply::fromTurn(test::textTurn({"for one"}));
    one.match = "question one";
    test::FakeReply two = test::FakeReply::fromTurn(test::textTurn({"for two"}));
    two.match = "question two";
    fake.push(one);
    fake.push(two);

    Instance ai = instance("a", serverSettings());
    auto a = launch(ai);
    ASSERT_TRUE(a->ready());
    Instance b1i = instance("b1", clientSettings(*a));
    Instance b2i = instance("b2", clientSettings(*a));
    auto b1 = launch(b1i);
    auto b2 = launch(b2i);
    ASSERT_TRUE(b1->ready() && b2->ready());
    const std::string id1 = waitForClient(*a, b1->port());
    const std::string id2 = waitForClient(*a, b2->port());
    ASSERT_FALSE(id1.empty() || id2.empty()) << a->stderrText();
    EXPECT_NE(id1, id2);

    // Asking two before one shows the answers follow the question, and each session exists only on
    // the B that got the chat.
    EXPECT_EQ(relayChat(*a, id2, json{{"message", "question two"}, {"session", "s2"}}).text(), "for two");
    EXPECT_EQ(relayChat(*a, id1, json{{"message", "question one"}, {"session", "s1"}}).text(), "for one");
    EXPECT_EQ(sessionText(b1i, "s1"), "for one");
    EXPECT_EQ(sessionText(b2i, "s2"), "for two");
    EXPECT_EQ(sessionText(b1i, "s2"), "");
    EXPECT_EQ(sessionText(b2i, "s1"), "");
}

TEST_F(RelayEndToEndTest, PasswordsOnEitherSide) {
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    fake.pushTurn(test::textTurn({"behind a password"}));
    fake.pushTurn(test::textTurn({"signed in"}));

    Instance ai = instance("a", serverSettings());
    auto a = launch(ai);
    Instance bi = instance("b", clientSettings(*a));
    auto b = launch(bi);
    ASSERT_TRUE(a->ready() && b->ready());
    // An account on B closes B's own chat route to requests without a session.
    ASSERT_EQ(
        reply(b->post("/api/auth/accounts", json{{"username", "bo"}, {"password", "bo-secret-1"}})).status,
        200);
    EXPECT_EQ(reply(b->post("/api/chat", json{{"message", "x"}})).status, 401);
    const std::string id = waitForClient(*a, b->port());
    ASSERT_FALSE(id.empty());

    // B's gate is closed, yet its relay client reaches its own chat.
    EXPECT_EQ(relayChat(*a, id, json{{"message", "hi"}}).text(), "behind a password");

    // Once A has a password, relayed chats need a session there.
    Reply account =
        reply(a->post("/api/auth/accounts", json{{"username", "al"}, {"password", "al-secret-1"}}));
    ASSERT_EQ(account.status, 200) << account.raw;
    // Once A has an account, the relay chat and the client list need a session, which the account
    // reply's token provides.
    EXPECT_EQ(reply(a->post("/api/relay/chat/" + id, json{{"message", "hi"}})).status, 401);
    EXPECT_EQ(reply(a->get("/api/relay/clients")).status, 401);
    const std::string session = account.body["token"];
    EXPECT_EQ(relayChat(*a, id, json{{"message", "hi"}}, session).text(), "signed in");
}

TEST_F(RelayEndToEndTest, SigtermEndsPollsStreamsAndTheClient) {
    // Real poll length (scale 2: 12.5 s), so only a prompt stop ends them in time.
    Instance ai = instance("a", serverSettings());
    auto a = launch(ai, 0, "2");
    Instance bi = instance("b", clientSettings(*a));
    auto b = launch(bi, 0, "2");
    ASSERT_TRUE(a->ready() && b->ready());
    const std::string id = waitForClient(*a, b->port());
    ASSERT_FALSE(id.empty());

    // B stops while its poll waits at A: it ends at once and says goodbye.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // B is stopped mid-poll; the 5 s bound is far below the 12.5 s poll.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(b->signal(SIGTERM));
    EXPECT_EQ(b->waitExit(std::chrono::seconds(8)), 0) << b->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // B was the only client, so entry 0 is B.
    EXPECT_TRUE(test::waitUntil([&] { return clients(*a)[0]["connected"] == false; }));

    // A stops with a poll waiting and a relayed stream open.
    Probe p = registerProbe(*a, "probe");
    Probe q = registerProbe(*a, "silent");
    auto waiting = std::async(std::launch::async, [&] { return poll(*a, p); });
    auto stream = std::async(std::launch::async, [&] { return relayChat(*a, q.id, json{{"message", "x"}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // On a loaded machine the chat may come in later: stop only once it waits.
    EXPECT_TRUE(test::waitUntil([&] { return a->stderrText().find("→ silent") != std::string::npos; }));
    started = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->signal(SIGTERM));
    EXPECT_EQ(a->waitExit(std::chrono::seconds(8)), 0) << a->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The stop ends p's waiting poll with a heartbeat and the open chat with the stopping error.
    EXPECT_EQ(waiting.get().body["type"], "heartbeat");
    test::ChatStreamReply ended = stream.get();
    EXPECT_EQ(ended.text(), "*Error: the relay server is stopping*") << ended.raw;
}

}  // namespace
}  // namespace kelvox
