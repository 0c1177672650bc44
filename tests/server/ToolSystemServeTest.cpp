// The real binary serving: saved custom tools are registered at start, the
// tool and system routes answer, and a generated tool joins the catalogue.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class ToolSystemServeTest : public test::KelvoxTest {};

TEST_F(ToolSystemServeTest, ServerRegistersSavedToolsAndServesTheRoutes) {
    const std::string tools = dataDir() + "/custom_tools";
    test::writeTextFile(tools + "/custom_saved.py", "print(1)");
    test::writeTextFile(tools + "/custom_saved.json",
                        R"({"name":"custom_saved","description":"Saved","created_by":"ai"})");

    test::FakeXaiServer fake;
    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["KELVOX_XAI_BASE_URL"] = fake.baseUrl();
    options.env["XAI_API_KEY"] = "test-key";
    test::ServerLauncher server(options);
    ASSERT_TRUE(server.ready()) << server.stderrText();
    auto owned = server.client();
    httplib::Client& client = *owned;

    auto listed = client.Get("/api/tools");
    ASSERT_TRUE(listed);
    json list = json::parse(listed->body);
    ASSERT_EQ(list.size(), 62u);
    EXPECT_EQ(list.back()["name"], "custom_saved");
    EXPECT_EQ(list.back()["category"], "ai_created");

    fake.pushTurn(test::textTurn({R"j({"script": "print(2)", "description": "Made"})j"}));
    auto generated =
        client.Post("/api/tools/generate", R"({"description":"d","name":"made"})", "application/json");
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->status, 200) << generated->body;
    list = json::parse(client.Get("/api/tools")->body);
    EXPECT_EQ(list.back()["name"], "custom_made");

    auto saved = client.Post("/api/system/prompt", R"({"prompt":"Be brief."})", "application/json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->body, R"({"saved":true})");
    EXPECT_EQ(test::readTextFile(workspace + "/VEDA_SYSTEM_PROMPT.md"), "Be brief.");

    json blueprints = json::parse(client.Get("/api/system/blueprints")->body);
    ASSERT_EQ(blueprints.size(), 1u);
    EXPECT_EQ(blueprints[0]["id"], "default");

}

}  // namespace
}  // namespace kelvox
