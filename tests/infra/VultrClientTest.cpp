// The Vultr client against the fake API: what each operation sends (path,
// method, bearer key, body), what it answers for every kind of failure, and
// that an instance id stays one path segment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Json.h"
#include "infra/VultrClient.h"
#include "support/FakeVultrApi.h"
#include "support/SilentPeer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class VultrClientTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        ::setenv("KELVOX_VULTR_BASE_URL", fake.baseUrl().c_str(), 1);
    }
    test::FakeVultrApi fake;
    VultrClient client{fake.key()};
};

TEST_F(VultrClientTest, ReadsSendTheirPathsWithTheKeyAndAnswerTheProviderBody) {
    struct Case {
        json (VultrClient::*read)() const;
        std::string op;
        std::string target;
        const char* member;
    };
    const std::vector<Case> cases = {
        {&VultrClient::listPlans, "plans", "/v2/plans", "plans"},
        {&VultrClient::listRegions, "regions", "/v2/regions", "regions"},
        {&VultrClient::listOSImages, "os", "/v2/os", "os"},
        {&VultrClient::listInstances, "instances", "/v2/instances", "instances"},
        {&VultrClient::getAccount, "account", "/v2/account", "account"},
        {&VultrClient::getAccountBandwidth, "bandwidth", "/v2/account/bandwidth", "bandwidth"},
        {&VultrClient::listPendingCharges, "charges", "/v2/billing/pending-charges", "pending_charges"},
    };
    for (const Case& c : cases) {
        const json answer = (client.*c.read)();
        EXPECT_TRUE(answer.contains(c.member)) << c.op << ": " << answer;
        const auto sent = fake.requests().back();
        EXPECT_EQ(sent.op, c.op);
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.authorization, "Bearer " + fake.key());
    }
}

TEST_F(VultrClientTest, FailedReadsAnswerTheirEmptyFallback) {
    // A wrong key (401), a 500, a 2xx that is not JSON, and a closed port.
    VultrClient wrongKey("not-the-key");
    EXPECT_EQ(wrongKey.listPlans(), json::array());
    EXPECT_EQ(wrongKey.getAccount(), json::object());
    fake.failNext("regions", {500, R"({"error":"boom"})"});
    EXPECT_EQ(client.listRegions(), json::array());
    fake.failNext("instances", {200, "<html>", "text/html"});
    EXPECT_EQ(client.listInstances(), json::object());
    EXPECT_EQ(client.getInstance("no-such"), json::object());  // 404

    ::setenv("KELVOX_VULTR_BASE_URL", ("http://127.0.0.1:" + std::to_string(test::refusedPort())).c_str(), 1);
    EXPECT_EQ(client.listOSImages(), json::array());
    EXPECT_EQ(client.listPendingCharges(), json::object());
    EXPECT_FALSE(client.destroyInstance("inst-1"));
    EXPECT_EQ(client.createInstance("ams", "p", "1", "", "", ""), (json{{"error", "create failed"}, {"status", 0}}));
}

TEST_F(VultrClientTest, CreateSendsTheBodyAndReportsRefusals) {
    // Empty label, script id and user data are left out; region and plan go
    // as given; the OS id as a plain integer.
    json created = client.createInstance("", "", " 0042", "", "", "");
    EXPECT_TRUE(created.contains("instance")) << created;
    EXPECT_EQ(fake.lastCreateBody(), (json{{"region", ""}, {"plan", ""}, {"os_id", 42}}));
    EXPECT_EQ(fake.requests().back().target, "/v2/instances");
    EXPECT_EQ(fake.requests().back().authorization, "Bearer " + fake.key());

    // User data of every length modulo 3 goes as padded base64.
    for (const std::string& data : std::vector<std::string>{"#!", "#!/", "#!/b", std::string("x\0y\n", 4)}) {
        client.createInstance("ams", "vc2", "7", "web", "s-1", data);
        const json body = fake.lastCreateBody();
        EXPECT_EQ(body["label"], "web");
        EXPECT_EQ(body["script_id"], "s-1");
        EXPECT_EQ(body["user_data"].get<std::string>().size() % 4, 0u);
        EXPECT_EQ(fake.lastUserData(), data);
    }
    EXPECT_EQ(fake.lastCreateBody()["user_data"], "eAB5Cg==");

    // Refused with a JSON body: its status and the body as detail; with a
    // body that is not JSON: no detail.
    fake.failNext("create", {422, R"({"error":"Invalid plan","status":422})"});
    EXPECT_EQ(client.createInstance("ams", "bad", "7", "", "", ""),
              json::parse(R"({"error":"create failed","status":422,"detail":{"error":"Invalid plan","status":422}})"));
    fake.failNext("create", {500, "oops", "text/plain"});
    EXPECT_EQ(client.createInstance("ams", "vc2", "7", "", "", ""),
              (json{{"error", "create failed"}, {"status", 500}}));

    // An OS id that is no number is refused before anything is sent.
    const std::size_t before = fake.requests().size();
    EXPECT_THROW(client.createInstance("ams", "vc2", "debian", "", "", ""), std::invalid_argument);
    EXPECT_THROW(client.createInstance("ams", "vc2", "99999999999", "", "", ""), std::out_of_range);
    EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(VultrClientTest, InstanceIdsStayOneEncodedSegment) {
    const json created = client.createInstance("ams", "vc2", "7", "", "", "");
    const std::string id = created["instance"]["id"];
    EXPECT_EQ(client.getInstance(id)["instance"]["id"], id);
    EXPECT_EQ(fake.requests().back().target, "/v2/instances/" + id);

    for (const std::string& odd : std::vector<std::string>{"../account", "a?b=1", "x/y", "a.b c"}) {
        EXPECT_EQ(client.getInstance(odd), json::object());
        const auto sent = fake.requests().back();
        EXPECT_EQ(sent.op, "instance") << sent.target;
        EXPECT_EQ(sent.id, odd) << sent.target;
        EXPECT_EQ(sent.target.find_first_of("?./ ", 14), std::string::npos) << sent.target;
    }
    EXPECT_EQ(VultrClient::encodeId("a-b_C9./?"), "a-b_C9%2E%2F%3F");

    // Destroy: any 2xx (the bodiless 204) is true, an unknown id false.
    EXPECT_TRUE(client.destroyInstance(id));
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    EXPECT_EQ(fake.requests().back().target, "/v2/instances/" + id);
    EXPECT_FALSE(client.destroyInstance(id));
}

}  // namespace
}  // namespace kelvox
