// Every route family reads its JSON body the same strict way: a member of the
// wrong type, a body that is not an object and one that is not JSON are the
// client's fault and answer 400 with the reader's message (or the route's own
// long-standing text for that case), before anything changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/AppStore.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Each test runs with the database opened inside the base class's set-up and closed before the
// base class's tear-down, so it never outlives the test environment.
class BadBodyRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // The app case below needs this: it creates an app and its token in the database before
        // any route runs.
        Database::instance().init();
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
};

// Table-driven: each case names one route family and one bad body, and starts a fresh server that
// registers only that family. The expected text differs from route to route ("invalid JSON",
// "invalid json", "request body must be a JSON object"), so each case spells out its own exact
// message.
TEST_F(BadBodyRoutesTest, EachFamilyAnswersABadBodyWith400AndTheReadersMessage) {
    using Register = void (*)(httplib::Server&, ServerContext);
    // One row per route: the function that registers the family, the request line, the raw body
    // sent and the error text expected back.
    struct Case {
        Register registerRoutes;
        const char* method;
        const char* path;
        const char* body;
        const char* error;
        const std::string* token = nullptr;  // the bearer token to send, if any
    };
    // The app-facing routes take an app's own token before its body.
    apps::NewApp app;
    app.name = "Bad bodies";
    app.slug = "bad-bodies";
    // The app's slug "bad-bodies" is the one used in the app database path below. Cases keep a
    // pointer to this string, so it must stay alive as long as the case vector.
    const std::string appToken = AppTokens::ensureForAppId(apps::createApp(app).id);
    // Some rows check that nothing is coerced. For example, 1.5 is refused where an integer is
    // wanted, and the string "80" is refused for a port.
    const std::vector<Case> cases = {
        {registerAuthRoutes, "POST", "/api/auth/accounts", R"({"username":["bob"]})",
         "username must be a string"},
        {registerAuthRoutes, "POST", "/api/auth/accounts", R"({"username":"bob","is_admin":"yes"})",
         "is_admin must be true or false"},
        {registerAuthRoutes, "POST", "/api/auth/change-password", R"({"current_password":1})",
         "current_password must be a string"},
        {registerAuthRoutes, "POST", "/api/auth/accounts/update", "[1]",
         "request body must be a JSON object"},
        {registerChatRoutes, "POST", "/api/chat", R"({"message":"hi","use_history":1})",
         "use_history must be a boolean"},
        {registerChatRoutes, "POST", "/api/chat/ask_user", R"({"answer":false})", "answer must be a string"},
        {registerFileRoutes, "POST", "/api/files/write", R"({"path":"a.txt","content":{}})",
         "content must be a string"},
        {registerFileRoutes, "POST", "/api/assets/folder", R"({"name":7})", "name must be a string"},
        {registerFileRoutes, "POST", "/api/assets/move", R"({"src":"a","dst":[]})", "dst must be a string"},
        {registerFileRoutes, "POST", "/api/assets/a.png/rename", "[]", "invalid json"},
        {registerToolRoutes, "POST", "/api/tools/test", R"({"name":5})", "name must be a string"},
        {registerToolRoutes, "POST", "/api/tools/generate", R"({"description":"d","model":1})",
         "model must be a string"},
        {registerToolRoutes, "POST", "/api/tools/mock", "{x", "invalid JSON"},
        {registerDataRoutes, "POST", "/api/vault", R"({"action":5})", "action must be a string"},
        {registerDataRoutes, "POST", "/api/api-registry", R"({"slug":"s","base_url":1})",
         "base_url must be a string"},
        {registerDataRoutes, "POST", "/api/sessions/rename", R"({"from":"a","to":true})",
         "to must be a string"},
        {registerDataRoutes, "POST", "/api/sessions/delete-message", R"({"session":"s","visible_index":1.5})",
         "visible_index must be an integer"},
        {registerSettingsRoutes, "POST", "/api/settings/workspace", R"({"workspace":true})",
         "workspace must be a string"},
        {registerInfraRoutes, "POST", "/api/vultr/key", R"({"api_key":1})", "api_key must be a string"},
        {registerDBRoutes, "POST", "/api/db/query", R"({"sql":["SELECT 1"]})", "sql must be a string"},
        {registerKnowledgeRoutes, "POST", "/api/articles", R"({"title":"t","summary":2})",
         "summary must be a string"},
        {registerKnowledgeRoutes, "PUT", "/api/articles/a1", R"({"content":{}})", "content must be a string"},
        {registerSystemRoutes, "POST", "/api/system/prompt", R"({"prompt":5})", "prompt must be a string"},
        {registerSystemRoutes, "POST", "/api/system/blueprints", R"({"id":"b","is_default":"yes"})",
         "is_default must be true or false"},
        {registerSystemRoutes, "POST", "/api/system/prompt/mermaid", R"({"nodes":[{"label":3}]})",
         "label must be a string"},
        {registerSystemRoutes, "POST", "/api/system/agent-builder", R"({"description":7})",
         "description must be a string"},
        {registerSubAgentRoutes, "POST", "/api/subagents", R"({"goal":"x","model":5})",
         "model must be a string"},
        {registerSubAgentRoutes, "POST", "/api/subagents", "7", "request body must be a JSON object"},
        {registerAppRoutes, "POST", "/api/apps", R"({"name":3})", "name must be a string"},
        {registerAppRoutes, "PUT", "/api/apps/a1", R"({"status":false})", "status must be a string"},
        {registerAppDBRoutes, "POST", "/api/apps/bad-bodies/db/query", R"({"sql":1})", "sql must be a string",
         &appToken},
        {registerServiceRoutes, "POST", "/api/services", R"({"name":"s","type":[]})",
         "type must be a string"},
        {registerServiceRoutes, "POST", "/api/services/s1/signal", R"({"signal":9})",
         "signal must be a string"},
        {registerBatchRoutes, "POST", "/api/batches", R"({"name":"b","owner":1})", "owner must be a string"},
        {registerRelayRoutes, "POST", "/api/relay/chat/c1", R"({"message":{}})", "message must be a string"},
        {registerInfraRoutes, "POST", "/api/nodes", R"({"ip":"10.0.0.2","port":"80"})",
         "port must be an integer"},
    };
    // A failing case does not stop the loop, so one run reports every route that answers wrongly.
    for (const Case& c : cases) {
        // Labels any failure with the method, path and body, since the loop body is the same for
        // every route.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        ServeConfig config;
        config.workspace = workspace;
        // A new server per case keeps one family's routes or state from answering for another's.
        // The workspace comes from the fixture's environment.
        test::RouteTestServer srv(c.registerRoutes, config);
        // Cases without a token send an empty string.
        const test::Reply reply = srv.send(c.method, c.path, c.body, c.token ? *c.token : std::string());
        EXPECT_EQ(reply.status, 400);
        // The whole body is compared as JSON, so the reply must be exactly one "error" member with
        // the expected text.
        EXPECT_EQ(reply.body, (json{{"error", c.error}}));
    }
}

}  // namespace
}  // namespace kelvox
