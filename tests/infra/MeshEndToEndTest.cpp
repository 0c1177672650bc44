// The mesh between real instances on loopback: discovery through a peer,
// the sync route's merge and guard, removed nodes staying removed, and a
// deployed cloud node promoted once it answers. Loop times are shrunk with
// KELVOX_LOOP_TIME_SCALE.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/Json.h"
#include "support/FakeVultrApi.h"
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

// Launches separate server processes through ServerLauncher, each with its own home under root and
// the shared workspace, and talks to them only over HTTP.
class MeshEndToEndTest : public test::KelvoxTest {
protected:
    std::unique_ptr<ServerLauncher> start(const std::string& name,
                                          std::map<std::string, std::optional<std::string>> env = {},
                                          const std::string& host = "127.0.0.1", int port = 0) {
        test::ServerOptions o;
        o.home = root + "/" + name;
        fs::create_directories(o.home);
        o.workspace = workspace;
        // This overrides any value the caller passed, so each instance divides its loop intervals
        // by 20, as scaledInterval does.
        env["KELVOX_LOOP_TIME_SCALE"] = "20";
        o.env = std::move(env);
        o.host = host;
        o.port = port;
        auto srv = std::make_unique<ServerLauncher>(o);
        // A failed start is reported with the server's stderr, but the launcher is still returned,
        // so a caller such as the deployed-node test can check ready() itself.
        EXPECT_TRUE(srv->ready()) << srv->stderrText();
        return srv;
    }
    static json rows(ServerLauncher& at, const std::string& token = {}) {
        // A reply without a nodes key reads as an empty array.
        return reply(at.get("/api/nodes", token)).body.value("nodes", json::array());
    }
    // Once an account exists, callers pass a session token, as the sync test does after logging
    // in.
    static json query(ServerLauncher& at, const std::string& sql, const std::string& token = {}) {
        Reply r = reply(at.post("/api/db/query", json{{"sql", sql}}, token));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("rows", json::array());
    }
    // Sends no token, so it is used only before any account exists. Returns the new row's id, or
    // an empty string.
    static std::string addNode(ServerLauncher& at, int port, const std::string& ip = "127.0.0.1") {
        Reply r = reply(at.post("/api/nodes", json{{"ip", ip}, {"port", port}}));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["node"].value("id", "");
    }
    // Polls until `done` holds (bounded).
    static bool eventually(const std::function<bool()>& done,
                           std::chrono::seconds bound = std::chrono::seconds(40)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One last check after the deadline, so a condition that became true during the final
        // sleep still counts.
        return done();
    }
    // Matches by port alone, because every test instance has its own port; returns an empty object
    // when nothing matches.
    static json rowAt(ServerLauncher& at, int port) {
        for (const json& n : rows(at))
            if (n.value("port", 0) == port) return n;
        return json::object();
    }
};

// a knows b and b knows c, so a can learn of c only through its syncs with b: first as unknown,
// then connected once c is checked.
TEST_F(MeshEndToEndTest, APeerOfAPeerIsDiscoveredAndConnectedWithoutDuplicates) {
    auto a = start("a");
    auto b = start("b");
    auto c = start("c");
    addNode(*a, b->port());
    addNode(*b, c->port());

    ASSERT_TRUE(eventually([&] { return !rowAt(*a, c->port()).empty(); })) << rows(*a) << a->stderrText();
    EXPECT_EQ(rowAt(*a, c->port())["status"], "unknown");
    ASSERT_TRUE(eventually([&] { return rowAt(*a, c->port()).value("status", "") == "connected"; }))
        << rows(*a) << a->stderrText();
    EXPECT_NE(a->stderrText().find("Mesh sync: discovered new node"), std::string::npos);
    // The version is the one c itself reports, recorded when the node turned connected.
    EXPECT_EQ(rowAt(*a, c->port())["version"], "2.3.3");

    // Let a few more sync rounds run both ways, then look for self rows and
    // repeated addresses.
    addNode(*c, a->port());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (ServerLauncher* s : {a.get(), b.get(), c.get()}) {
        std::set<std::string> addresses;
        for (const json& n : rows(*s)) {
            const std::string address = n.value("ip", "") + ":" + std::to_string(n.value("port", 0));
            EXPECT_NE(n.value("port", 0), s->port()) << "own row at " << s->port() << ": " << n;
            // insert returns false in .second when the ip:port pair was already seen.
            EXPECT_TRUE(addresses.insert(address).second) << address << " twice at " << s->port();
        }
    }
}

TEST_F(MeshEndToEndTest, SyncRouteMergesValidEntriesAndGuardsOnceSecured) {
    auto b = start("b");
    // refusedPort gives a port nothing answers on, so this node never turns into a live peer.
    const std::string known = addNode(*b, test::refusedPort());
    // Three entries: one without an ip, one reusing the known id with another address, and one new
    // node.
    const json message = {{"source_id", "peer-x"},
                          {"nodes",
                           {{{"id", "no-ip"}},
                            {{"id", known}, {"ip", "10.9.9.9"}, {"port", 1}},
                            {{"id", "n-new"}, {"ip", "10.0.0.9"}, {"port", 9000}, {"label", "nine"}}}}};
    Reply r = reply(b->post("/api/mesh/sync", message));
    ASSERT_EQ(r.status, 200) << r.raw;
    // merged counts only the new node, while received counts all three entries.
    EXPECT_EQ(r.body["merged"], 1);
    EXPECT_EQ(r.body["received"], 3);
    std::set<std::string> ids;
    for (const json& n : r.body["nodes"]) ids.insert(n.value("id", ""));
    // The reply lists b's own nodes after the merge, so the entry without an ip is absent.
    EXPECT_EQ(ids, (std::set<std::string>{known, "n-new"}));
    json fresh = rowAt(*b, 9000);
    EXPECT_EQ(fresh["label"], "nine");
    EXPECT_EQ(fresh["id"], "n-new");
    EXPECT_EQ(rowAt(*b, 1).value("ip", ""), "");  // the known id kept its own address
    json events = query(*b, "SELECT source_node_id, payload FROM mesh_events WHERE event_type = 'sync'");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["source_node_id"], "peer-x");
    // The sync event records the sender's source_id and the two counts.
    EXPECT_EQ(json::parse(events[0]["payload"].get<std::string>()), (json{{"merged", 1}, {"received", 3}}));

    // Entries that are no valid node are skipped, not fatal; a bad message is 400.
    r = reply(b->post("/api/mesh/sync", json{{"nodes",
                                              {json(7),
                                               {{"id", "p1"}, {"ip", "a b"}},
                                               {{"id", "p2"}, {"ip", "10.0.0.2"}, {"port", "80"}},
                                               {{"id", "p3"}, {"ip", "10.0.0.3"}, {"port", 70000}},
                                               {{"id", 5}, {"ip", "10.0.0.4"}},
                                               {{"id", "p5"}, {"ip", "10.0.0.5"}, {"port", 9000}}}}}));
    EXPECT_EQ(r.body["merged"], 1) << r.raw;  // only p5 (another host, same port)
    // A nodes field that is not an array is a 400; a body that fails to parse reads "invalid
    // JSON".
    EXPECT_EQ(reply(b->post("/api/mesh/sync", json{{"nodes", "x"}})).status, 400);
    EXPECT_EQ(reply(b->client()->Post("/api/mesh/sync", "{", "application/json")).body,
              (json{{"error", "invalid JSON"}}));

    // While no account has a password only this machine's callers sync.
    EXPECT_EQ(reply(b->post("/api/mesh/sync", json::object(), {}, {{"Host", "peer.example.org"}})).status,
              403);

    // Secured: no bearer, or one that is no session, is 401 and changes nothing.
    Reply created =
        reply(b->post("/api/auth/accounts", json{{"username", "bo"}, {"password", "bo-secret-1"}}));
    // An account with a password switches the sync route to requiring a session.
    ASSERT_EQ(created.status, 200) << created.raw;
    Reply login = reply(b->post("/api/auth/login", json{{"username", "bo"}, {"password", "bo-secret-1"}}));
    const std::string token = login.body.value("token", "");
    ASSERT_FALSE(token.empty()) << login.raw;
    const json later = {{"nodes", {{{"id", "n-late"}, {"ip", "10.0.0.10"}}}}};
    EXPECT_EQ(reply(b->post("/api/mesh/sync", later)).status, 401);
    EXPECT_EQ(reply(b->post("/api/mesh/sync", later, "not-a-session")).status, 401);
    // n-late was not stored, and the sync event count is still two, from the two merged syncs
    // above.
    EXPECT_EQ(query(*b, "SELECT id FROM nodes WHERE id = 'n-late'", token), json::array());
    EXPECT_EQ(query(*b, "SELECT id FROM mesh_events WHERE event_type = 'sync'", token).size(), 2u);
    // With a valid session the same message is merged.
    EXPECT_EQ(reply(b->post("/api/mesh/sync", later, token)).body["merged"], 1);
}

TEST_F(MeshEndToEndTest, ANodeTheUserRemovedStaysRemoved) {
    auto a = start("a");
    auto b = start("b");
    addNode(*a, b->port());
    const int gone = test::refusedPort();
    // A refused port, so nothing ever answers at this address.
    const std::string removed = addNode(*a, gone, "10.1.1.1");
    ASSERT_EQ(reply(a->del("/api/nodes/" + removed)).status, 200);
    // B holds it; A's syncs with B bring it back neither way.
    const json entry = {{"id", removed}, {"ip", "10.1.1.1"}, {"port", gone}};
    // b has no removal record for the id, so it merges the entry, while a refuses it because a
    // removed that id.
    EXPECT_EQ(reply(b->post("/api/mesh/sync", json{{"nodes", {entry}}})).body["merged"], 1);
    EXPECT_EQ(reply(a->post("/api/mesh/sync", json{{"nodes", {entry}}})).body["merged"], 0);
    // Two more syncs of A with B after B got it.
    const auto syncsFromA = [&] {
        return query(*b, "SELECT id FROM mesh_events WHERE event_type = 'sync' AND source_node_id = 'local'")
            .size();
    };
    const std::size_t before = syncsFromA();
    // Waiting for two further rounds means a has synced with b at least once after b held the
    // entry.
    ASSERT_TRUE(eventually([&] { return syncsFromA() >= before + 2; })) << b->stderrText();
    for (const json& n : rows(*a)) EXPECT_NE(n.value("id", ""), removed);
}

TEST_F(MeshEndToEndTest, ADeployedNodeTurnsConnectedOnceItAnswers) {
    test::FakeVultrApi vultr;
    vultr.setMainIp("127.0.0.2");
    auto p = start("p", {}, "127.0.0.2", 8080);
    if (!p->ready() || p->port() != 8080)
        GTEST_SKIP() << "127.0.0.2:8080 is not free here (served on " << p->port() << ")";
    // a talks to the fake provider through its environment.
    auto a = start("a", {{"VULTR_API_KEY", vultr.key()}, {"KELVOX_VULTR_BASE_URL", vultr.baseUrl()}});
    Reply r = reply(
        a->post("/api/vultr/instances",
                json{{"region", "ams"}, {"plan", "vc2"}, {"os_id", "2136"}, {"deploy_config", "blank"}}));
    ASSERT_EQ(r.status, 200) << r.raw;
    // Right after the deploy, the row is provisioning and has the default label vultr-ams.
    const json first = rowAt(*a, 8080);
    EXPECT_EQ(first["status"], "provisioning");
    EXPECT_EQ(first["label"], "vultr-ams");
    ASSERT_TRUE(eventually([&] { return rowAt(*a, 8080).value("status", "") == "connected"; })) << rows(*a);
    json online = query(*a, "SELECT node_id, payload FROM mesh_events WHERE event_type = 'node_online'");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0]["node_id"], first["id"]);
    // The node_online payload carries the version p reported.
    EXPECT_EQ(json::parse(online[0]["payload"].get<std::string>())["version"], "2.3.3");
    EXPECT_NE(a->stderrText().find("Provisioned node vultr-ams is now online"), std::string::npos);
}

}  // namespace
}  // namespace kelvox
