// App records through the real server: creating, serving, disabling and
// deleting an app, its token, and the sign-in gate in front of the routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/Json.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

using test::Reply;
using test::reply;

// Fixture for tests that each launch their own server against the fixture's home and workspace;
// the second test expects a list of one app, so apps made in the first test are not seen there.
class AppsEndToEndTest : public test::KelvoxTest {
protected:
    // Only the two fixture directories are set, so the server starts with no extra environment
    // and, at first, no account.
    test::ServerOptions options() {
        test::ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        return o;
    }
    // Per-app database files live here, named by slug; the delete step plants files here to check
    // that they are removed with the app.
    std::string appData() const { return dataDir() + "/app_data"; }
};

TEST_F(AppsEndToEndTest, CreateServeDisableAndDeleteAnApp) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    // The slug keeps the lowercased words and joins them with "-", dropping "<", ">" and "!": "My
    // <Cool> App!" becomes "my-cool-app".
    Reply created = reply(srv.post("/api/apps", json{{"name", "My <Cool> App!"}, {"description", "d"}}));
    ASSERT_EQ(created.status, 200) << created.raw;
    EXPECT_EQ(created.body["created"], true);
    EXPECT_EQ(created.body["slug"], "my-cool-app");
    const std::string id = created.body["id"];

    Reply page = reply(srv.get("/apps/my-cool-app/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    // The generated page loads the SDK script from its own slug path.
    EXPECT_NE(page.raw.find(R"(<script src="/apps/my-cool-app/_sdk.js"></script>)"), std::string::npos);
    EXPECT_NE(page.raw.find("<title>My &lt;Cool&gt; App!</title>"), std::string::npos);
    EXPECT_NE(page.raw.find("<h1>My &lt;Cool&gt; App!</h1>"), std::string::npos);
    // No raw "<Cool>" appears anywhere in the page, so the name is only ever inserted
    // HTML-escaped.
    EXPECT_EQ(page.raw.find("<Cool>"), std::string::npos);

    // The same name again, a slug of our own, and slugs the database refuses.
    Reply again = reply(srv.post("/api/apps", json{{"name", "My <Cool> App!"}}));
    // A second app with the same name gets a slug that starts with "my-cool-app-" (rfind at 0 is a
    // prefix check); it is kept for the delete-by-slug step.
    const std::string suffixed = again.body["slug"];
    EXPECT_EQ(suffixed.rfind("my-cool-app-", 0), 0u) << suffixed;
    // An explicit slug is kept exactly, with its capitals and underscore.
    EXPECT_EQ(reply(srv.post("/api/apps", json{{"name", "n"}, {"slug", "Custom_Slug"}})).body["slug"],
              "Custom_Slug");
    // Traversal, empty, leading dash, dot and blank are each refused with status 400 and the same
    // error body.
    for (const char* bad : {"../x", "", "-x", "a.b", "a b"}) {
        Reply r = reply(srv.post("/api/apps", json{{"name", "n"}, {"slug", bad}}));
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, json::parse(R"({"error":"invalid slug"})"));
    }
    // A 300-character name gives a slug cut to 128 characters.
    EXPECT_EQ(reply(srv.post("/api/apps", json{{"name", std::string(300, 'x')}})).body["slug"],
              std::string(128, 'x'));
    EXPECT_EQ(reply(srv.post("/api/apps", json{{"description", "no name"}})).body,
              json::parse(R"({"error":"name required"})"));
    // A name that is not a string is refused as well.
    EXPECT_EQ(reply(srv.post("/api/apps", json{{"name", 5}})).status, 400);

    // The token is in the record, never in the list.
    Reply one = reply(srv.get("/api/apps/" + id));
    ASSERT_EQ(one.status, 200);
    const std::string token = one.body["agent_token"];
    // The agent token returned in the single record is 64 characters long.
    EXPECT_EQ(token.size(), 64u);
    // A new app starts with an index.html file.
    EXPECT_EQ(one.body["files"][0]["filename"], "index.html");
    Reply list = reply(srv.get("/api/apps"));
    // Four apps exist: the first, its suffixed twin, Custom_Slug and the 128-x one; the refused
    // requests added none.
    EXPECT_EQ(list.body["apps"].size(), 4u);
    EXPECT_EQ(list.raw.find(token), std::string::npos);
    EXPECT_FALSE(list.body["apps"][0].contains("agent_token"));
    // The record route looks up ids only, even though delete also accepts a slug.
    EXPECT_EQ(reply(srv.get("/api/apps/my-cool-app")).status, 404) << "read takes the id";

    // A disabled app's pages are gone; enabled again they are back.
    EXPECT_EQ(reply(srv.put("/api/apps/" + id, json{{"status", "disabled"}})).body,
              json::parse(R"({"updated":true})"));
    EXPECT_EQ(reply(srv.get("/apps/my-cool-app/")).status, 404);
    // A status that is not a string is refused with 400.
    EXPECT_EQ(reply(srv.put("/api/apps/" + id, json{{"status", 3}})).status, 400);
    // The reply is not checked here; the next request proves that the app is enabled again.
    srv.put("/api/apps/" + id, json{{"status", "active"}});
    EXPECT_EQ(reply(srv.get("/apps/my-cool-app/index.html")).status, 200);

    // Its database files go with it; by id or by slug; a second delete is 404.
    fs::create_directories(appData());
    for (const char* ext : {".db", ".db-wal", ".db-shm"})
        test::writeTextFile(appData() + "/my-cool-app" + ext, "x");
    test::writeTextFile(appData() + "/" + suffixed + ".db", "x");
    EXPECT_EQ(reply(srv.del("/api/apps/" + id)).body, json::parse(R"({"deleted":true})"));
    EXPECT_EQ(reply(srv.del("/api/apps/" + suffixed)).body, json::parse(R"({"deleted":true})"));
    for (const char* ext : {".db", ".db-wal", ".db-shm"})
        EXPECT_FALSE(fs::exists(appData() + "/my-cool-app" + ext));
    EXPECT_FALSE(fs::exists(appData() + "/" + suffixed + ".db"));
    EXPECT_EQ(reply(srv.get("/apps/my-cool-app/")).status, 404);
    Reply gone = reply(srv.del("/api/apps/" + id));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, json::parse(R"({"error":"app not found"})"));
}

TEST_F(AppsEndToEndTest, ManagementNeedsASessionWhileAppRoutesReachTheTokenCheck) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // The first account is created through the route without a session, and the reply carries a
    // session token for it.
    Reply first =
        reply(srv.post("/api/auth/accounts", json{{"username", "ann"}, {"password", "ann-secret-1"}}));
    ASSERT_EQ(first.status, 200) << first.raw;
    const std::string session = first.body["token"];

    // Once the account exists, listing and creating without the token both get 401.
    EXPECT_EQ(reply(srv.get("/api/apps")).status, 401);
    EXPECT_EQ(reply(srv.post("/api/apps", json{{"name", "Gated"}})).status, 401);
    Reply created = reply(srv.post("/api/apps", json{{"name", "Gated"}}, session));
    ASSERT_EQ(created.status, 200);
    // The record's created_by holds the username of the session that made it.
    EXPECT_EQ(
        reply(srv.get("/api/apps/" + created.body["id"].get<std::string>(), session)).body["created_by"],
        "ann");
    EXPECT_EQ(reply(srv.get("/api/apps", session)).body["apps"].size(), 1u);
    // Delete is gated too, even by slug.
    EXPECT_EQ(reply(srv.del("/api/apps/gated")).status, 401);

    // The app-facing routes answer with the app token's check, not the gate's.
    Reply appRoute =
        reply(srv.post("/api/apps/gated/db/query", json{{"sql", "SELECT 1"}}, "", {{"Origin", "null"}}));
    EXPECT_EQ(appRoute.status, 401);
    EXPECT_EQ(appRoute.body,
              json::parse(R"j({"error":"agent_token required (Authorization: Bearer ...)"})j"));
    EXPECT_EQ(reply(srv.get("/apps/gated/")).status, 200) << "pages need no session";
}

}  // namespace
}  // namespace kelvox
