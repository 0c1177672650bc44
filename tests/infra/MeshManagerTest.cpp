// The mesh steps run in process against scripted peers: one bad peer does
// not stop the sync with the others, reply entries are validated and never
// add this instance, a known address or a removed node; provisioning cloud
// nodes are promoted only once healthy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "infra/MeshManager.h"
#include "support/LoopbackListen.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// A peer answering every request with one fixed reply; it records the
// sync messages it got.
class ScriptedPeer {
public:
    ScriptedPeer(int status, std::string body) {
        test::routeEveryPath(server_, [this, status, body](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/api/mesh/sync") {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(json::parse(req.body, nullptr, false));
            }
            res.status = status;
            res.set_content(body, "application/json");
        });
        port_ = test::listenOnLoopback(server_, thread_, "scripted peer");
    }
    ~ScriptedPeer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<json> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<json> messages_;
};

class MeshManagerTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
        MeshManager::instance().setOwnPort(kOwnPort);
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    static void insert(const std::string& id, int port, const std::string& status, const std::string& instance = "",
                       const std::string& ip = "127.0.0.1") {
        Database::instance().execute(
            "INSERT INTO nodes (id, ip, port, label, status, vultr_instance_id, added_at) "
            "VALUES (?1, ?2, ?3, ?1, ?4, ?5, 1)",
            {id, ip, std::to_string(port), status, instance});
    }
    static json row(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM nodes WHERE id = ?1", {id});
    }
    static constexpr int kOwnPort = 45999;
};

TEST_F(MeshManagerTest, OneBadPeerDoesNotStopTheOthersAndOnlyValidNewNodesAreAdded) {
    ScriptedPeer broken(500, R"({"error":"boom"})");
    ScriptedPeer odd(200, R"({"nodes":[7,{"id":5,"ip":"10.0.0.1"},{"id":"n-odd","ip":"a b"}]})");
    const std::string good = R"({"nodes":[
        {"id":"n-new","ip":"10.0.0.8","port":9,"label":"eight","added_at":77},
        {"id":"n-port","ip":"10.0.0.9","port":"9"},
        {"id":"n-self","ip":"127.0.0.1","port":45999},
        {"id":"n-same-address","ip":"127.0.0.1","port":PEERPORT},
        {"id":"n-gone","ip":"10.0.0.10"},
        {"id":"peer-broken","ip":"10.9.9.9","port":1}]})";
    Database::instance().execute(
        "INSERT INTO mesh_events (event_type, node_id, created_at) VALUES ('node_removed', 'n-gone', 1)");
    insert("peer-broken", broken.port(), "connected");
    insert("peer-odd", odd.port(), "connected");
    // An entry at an address already held (the broken peer's), under another id.
    std::string body = good;
    body.replace(body.find("PEERPORT"), 8, std::to_string(broken.port()));
    ScriptedPeer good2(200, body);
    insert("peer-good", good2.port(), "connected");
    insert("peer-down", test::freeLoopbackPort(), "unreachable");

    MeshManager::instance().syncWithPeers();

    // Every connected peer got the message with the connected nodes.
    for (ScriptedPeer* p : {&broken, &odd, &good2}) {
        ASSERT_EQ(p->messages().size(), 1u);
        const json m = p->messages()[0];
        EXPECT_EQ(m["source_id"], "local");
        EXPECT_EQ(m["nodes"].size(), 3u);
        EXPECT_EQ(m.dump().find("auth_token"), std::string::npos);
    }
    const json added = row("n-new");
    ASSERT_TRUE(added.is_object());
    EXPECT_EQ(added["status"], "unknown");
    EXPECT_EQ(added["label"], "eight");
    EXPECT_EQ(added["added_at"], 77);
    for (const char* skipped : {"n-odd", "n-port", "n-self", "n-same-address", "n-gone"})
        EXPECT_TRUE(row(skipped).is_null()) << skipped;
    EXPECT_EQ(row("peer-broken")["ip"], "127.0.0.1");  // a known id keeps its row
    EXPECT_EQ(Database::instance().queryOne("SELECT COUNT(*) AS c FROM nodes")["c"], 5);  // four peers and n-new
}

TEST_F(MeshManagerTest, ProvisioningNodesArePromotedOnlyOnceHealthy) {
    ScriptedPeer healthy(200, R"({"status":"ok","version":"9.9","workspace":"/w"})");
    ScriptedPeer notYet(503, R"({"status":"starting"})");
    insert("c-up", healthy.port(), "provisioning", "inst-1");
    insert("c-starting", notYet.port(), "provisioning", "inst-2");
    insert("c-noaddress", healthy.port(), "provisioning", "inst-3", "0.0.0.0");
    insert("hand-added", healthy.port(), "provisioning");  // not a cloud node

    MeshManager::instance().checkProvisioningNodes();
    EXPECT_EQ(row("c-up")["status"], "connected");
    EXPECT_EQ(row("c-up")["version"], "9.9");
    for (const char* id : {"c-starting", "c-noaddress", "hand-added"}) EXPECT_EQ(row(id)["status"], "provisioning") << id;
    const json events = Database::instance().query("SELECT node_id, payload FROM mesh_events WHERE event_type = 'node_online'");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["node_id"], "c-up");
    const json payload = json::parse(events[0]["payload"].get<std::string>());
    EXPECT_EQ(payload["version"], "9.9");
    EXPECT_TRUE(payload["latency_ms"].is_number_integer());

    // The health check leaves provisioning nodes to the promotion and
    // classifies the rest.
    MeshManager::instance().healthCheckAll();
    EXPECT_EQ(row("c-starting")["status"], "provisioning");
    EXPECT_EQ(row("c-up")["status"], "connected");
}

}  // namespace
}  // namespace kelvox
