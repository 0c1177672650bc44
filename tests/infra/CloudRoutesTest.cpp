// The cloud routes against the fake Vultr API: the texts without a key, what
// a rejected key reads, who may deploy and destroy, the deploy's checks, the
// bootstrap it sends, the node and event it leaves, and destroy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "infra/CloudBootstrap.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "server/RequestPipeline.h"
#include "server/Routes.h"
#include "support/FakeVultrApi.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

constexpr const char* kRepo = "https://git.example.org/team/kelvox.git";
constexpr const char* kRev = "0123456789abcdef0123456789abcdef01234567";
// The password written into the golden cloud-config texts; the deploy test swaps it for the
// password the route generated.
const std::string kGoldenPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using test::Reply;
using test::reply;

// Runs the infra routes on an in-process RouteTestServer with the database open and the provider
// base URL pointed at the fake; the first test relies on no VULTR_API_KEY being set until it sets
// one.
class CloudRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        ::setenv("KELVOX_VULTR_BASE_URL", fake.baseUrl().c_str(), 1);
        Database::instance().init();
        srv = std::make_unique<test::RouteTestServer>();
        installErrorHandlers(srv->server());
        registerInfraRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }
    // The client and server are dropped before the database closes, so no handler can still be
    // using the database after it closes.
    void TearDown() override {
        client.reset();
        srv.reset();
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    void useKey() { ::setenv("VULTR_API_KEY", fake.key().c_str(), 1); }
    // An empty token sends no Authorization header, which is what deploy and destroy do by
    // default.
    static httplib::Headers auth(const std::string& token) {
        return token.empty() ? httplib::Headers{} : httplib::Headers{{"Authorization", "Bearer " + token}};
    }
    Reply get(const std::string& path) { return reply(client->Get(path)); }
    Reply deploy(const std::string& body, const std::string& token = {}) {
        return reply(client->Post("/api/vultr/instances", auth(token), body, "application/json"));
    }
    Reply destroy(const std::string& id, const std::string& token = {}) {
        return reply(client->Delete("/api/vultr/instances/" + id, auth(token)));
    }
    // Reads the tables directly, bypassing the routes, to see what they stored.
    static json nodes() { return Database::instance().query("SELECT * FROM nodes"); }
    static json events() { return Database::instance().query("SELECT * FROM mesh_events ORDER BY id"); }

    test::FakeVultrApi fake;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

// plans and account use the longer message. With a wrong key each route still answers 200, with an
// empty array for lists, an empty object for instances, and three empty objects for account.
TEST_F(CloudRoutesTest, WithoutAKeyEachRouteSaysSoAndARejectedKeyReadsEmpty) {
    const std::string shortText = "Vultr API key not configured";
    const std::string longText = shortText + ". Add it in Settings.";
    struct Case {
        std::string path;
        std::string error;
        json rejected;  // the answer when the provider refuses the key
    };
    const std::vector<Case> cases = {
        {"/api/vultr/plans", longText, json::array()},
        {"/api/vultr/regions", shortText, json::array()},
        {"/api/vultr/os", shortText, json::array()},
        {"/api/vultr/instances", shortText, json::object()},
        {"/api/vultr/instances/inst-9", shortText, json::object()},
        {"/api/vultr/account", longText,
         json::parse(R"({"account":{},"bandwidth":{},"pending_charges":{}})")},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.path).body, (json{{"error", c.error}})) << c.path;
    EXPECT_EQ(deploy("{}").body, (json{{"error", shortText}}));
    EXPECT_EQ(destroy("inst-1").body, (json{{"error", shortText}}));
    // No request reached the fake while the key was missing.
    EXPECT_EQ(fake.requests().size(), 0u);

    ::setenv("VULTR_API_KEY", "wrong-key", 1);
    for (const Case& c : cases) {
        const Reply r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.rejected) << c.path;
    }
    useKey();
    // With the fake's own key, its data comes back: region ams and account name Test.
    EXPECT_EQ(get("/api/vultr/regions").body["regions"][0]["id"], "ams");
    EXPECT_EQ(get("/api/vultr/account").body["account"]["account"]["name"], "Test");
}

// The admin check comes before the key check and body parsing: a non-admin gets 403 even with no
// key and a body that is not JSON.
TEST_F(CloudRoutesTest, DeployChecksTheCallerAndTheBodyBeforeAnythingIsSent) {
    useKey();
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    const std::string admin = srv->keyManager.createSession("root");
    const std::string user = srv->keyManager.createSession("bob");
    ::unsetenv("VULTR_API_KEY");  // 403 comes before the key check
    EXPECT_EQ(deploy("not json", user).status, 403);
    EXPECT_EQ(destroy("inst-1", user).body, (json{{"error", "admin access required"}}));
    useKey();

    struct Case {
        std::string body;
        std::string error;
    };
    // os_id must be a JSON string holding a number; a numeric string too large for the route is
    // refused like a word. agent-only also needs KELVOX_DEPLOY_REPOSITORY and
    // KELVOX_DEPLOY_REVISION, which are unset in this test.
    const std::vector<Case> cases = {
        {"", "invalid JSON"},
        {"[1]", "request body must be a JSON object"},
        {"{}", "region, plan, and os_id required"},
        {R"({"region":"ams","plan":"vc2"})", "region, plan, and os_id required"},
        {R"({"region":"ams","plan":"vc2","os_id":2136})", "os_id must be a string"},
        {R"({"region":"ams","plan":"vc2","os_id":"debian"})", "os_id must be a number"},
        {R"({"region":"ams","plan":"vc2","os_id":"99999999999"})", "os_id must be a number"},
        {R"({"region":"ams","plan":"vc2","os_id":"2136","deploy_config":"agent-only"})",
         "cannot deploy agent-only: no source to deploy: set KELVOX_DEPLOY_REPOSITORY and "
         "KELVOX_DEPLOY_REVISION "
         "in the server's environment"},
    };
    for (const Case& c : cases) {
        const Reply r = deploy(c.body, admin);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    // None of these requests reached the provider or stored a node.
    EXPECT_EQ(fake.requests().size(), 0u);
    EXPECT_EQ(nodes(), json::array());
}

TEST_F(CloudRoutesTest, DeploySendsTheProfileAndRegistersAProvisioningNode) {
    useKey();
    ::setenv("KELVOX_DEPLOY_REPOSITORY", kRepo, 1);
    ::setenv("KELVOX_DEPLOY_REVISION", kRev, 1);
    ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-pass-1", 1);
    // "Agent-Only" in mixed case still selects the agent-only profile.
    Reply r = deploy(
        R"({"region":"ams","plan":"vc2","os_id":"2136","label":"web-1","deploy_config":"Agent-Only"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string password = r.body.value("admin_password", "");
    // The generated password has 64 characters, the same length as kGoldenPassword, and only this
    // reply returns it.
    ASSERT_EQ(password.size(), 64u);
    const std::string instanceId = r.body["instance"]["id"];
    EXPECT_EQ(r.body["instance"]["default_password"], "Root-Pass-" + instanceId);  // the one reply keeps it
    EXPECT_EQ(r.body["admin_username"], "admin");

    // The bootstrap is the golden text with this deployment's password.
    std::string expected =
        test::readTextFile(std::string(KELVOX_TEST_DATA) + "/cloud/agent-only.cloud-config");
    // Swapping the golden password for the generated one lets the whole user data be compared byte
    // for byte.
    expected.replace(expected.find(kGoldenPassword), kGoldenPassword.size(), password);
    EXPECT_EQ(fake.lastUserData(), expected);
    // os_id was sent as the string "2136" and reaches the provider as the number 2136.
    EXPECT_EQ(fake.lastCreateBody()["os_id"], 2136);
    EXPECT_EQ(fake.lastCreateBody()["label"], "web-1");

    // Kept only encrypted: the vault entry decrypts to it.
    EXPECT_EQ(r.body["admin_password_vault_entry"], "vultr_admin_password_" + instanceId);
    EXPECT_EQ(VaultStorage::retrieve("vault-pass-1", "vultr_admin_password_" + instanceId), password);
    // The raw password does not appear anywhere in the vault file.
    EXPECT_EQ(test::readTextFile(VaultStorage::vaultPath()).find(password), std::string::npos);

    json rows = nodes();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "provisioning");
    EXPECT_EQ(rows[0]["label"], "web-1");
    EXPECT_EQ(rows[0]["port"], 8080);
    EXPECT_EQ(rows[0]["ip"], "203.0.113.7");
    EXPECT_EQ(rows[0]["vultr_instance_id"], instanceId);
    json ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event_type"], "node_added");
    EXPECT_EQ(ev[0]["node_id"], rows[0]["id"]);
    // The node_added payload carries the instance but not its default password, the Root-Pass-
    // prefix, or the admin password.
    const std::string payload = ev[0]["payload"];
    EXPECT_EQ(json::parse(payload)["instance"]["id"], instanceId);
    for (const std::string& secret : std::vector<std::string>{"default_password", "Root-Pass-", password})
        EXPECT_EQ(payload.find(secret), std::string::npos) << secret;

    // "blank": no user data, no password; without a label "vultr-<region>";
    // no address yet: "0.0.0.0".
    fake.setMainIp("");
    r = deploy(R"({"region":"fra","plan":"vc2","os_id":"7","deploy_config":"blank"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(fake.lastCreateBody().contains("user_data"));
    EXPECT_FALSE(r.body.contains("admin_password"));
    json row = Database::instance().queryOne("SELECT * FROM nodes WHERE vultr_instance_id = ?1",
                                             {r.body["instance"]["id"].get<std::string>()});
    EXPECT_EQ(row["label"], "vultr-fra");
    EXPECT_EQ(row["ip"], "0.0.0.0");

    // Refused by the provider: 400 with its status and detail, nothing kept.
    fake.failNext("create", {422, R"({"error":"Invalid plan.","status":422})"});
    r = deploy(R"({"region":"ams","plan":"nope","os_id":"7"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(
        r.body,
        json::parse(
            R"({"error":"create failed","status":422,"detail":{"error":"Invalid plan.","status":422}})"));
    // After the refused create, the counts stay at the two nodes and two events from the earlier
    // deploys.
    EXPECT_EQ(nodes().size(), 2u);
    EXPECT_EQ(events().size(), 2u);

    // Destroy removes the instance's node; an id the provider does not know
    // is a 500 and keeps everything.
    EXPECT_EQ(destroy("nope").body, (json{{"error", "failed to destroy instance"}}));
    EXPECT_EQ(nodes().size(), 2u);
    // Destroying a known instance removes its node, sends the instance's path to the fake as the
    // last request, and deletes the vault entry.
    r = destroy(instanceId);
    EXPECT_EQ(r.body, (json{{"destroyed", true}}));
    EXPECT_EQ(nodes().size(), 1u);
    EXPECT_EQ(fake.requests().back().target, "/v2/instances/" + instanceId);
    EXPECT_FALSE(VaultStorage::retrieve("vault-pass-1", "vultr_admin_password_" + instanceId).has_value());
}

}  // namespace
}  // namespace kelvox
