// The real binary with its real sign-in gate: the three server states (no
// account, accounts without a password, a password set) as a browser meets
// them, and settings that outlive a restart.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/Json.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

using test::ServerLauncher;
using test::ServerOptions;

using test::Reply;
using test::reply;

// ServerLauncher starts the real binary; pointing home and workspace at the test's own folders
// keeps accounts and settings inside the test, and a second launcher with the same options finds
// them again.
class AuthEndToEndTest : public test::KelvoxTest {
protected:
    ServerOptions options() {
        ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        return o;
    }
};

// Each state is checked through auth/status, the gated /api/status, and the routes that need a
// session.
TEST_F(AuthEndToEndTest, ThreeServerStatesThroughTheGate) {
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    // No account: open; the first account is an administrator, signed in at once.
    EXPECT_EQ(reply(srv.get("/api/auth/status")).body,
              json::parse(R"({"authenticated":true,"local":true,"master_key_configured":false,"requires_login":false,"setup_link":false})"));
    Reply status = reply(srv.get("/api/status"));
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["port"], srv.port());
    // With no account yet, a caller on the local machine may create the first account with an
    // empty password; the reply carries a session token.
    Reply first = reply(srv.post("/api/auth/accounts", json{{"username", "ann"}, {"password", ""}}));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string annFirst = first.body["token"];

    // Accounts without a password: the gate stays open, the administrator
    // routes want the administrator's session.
    EXPECT_EQ(reply(srv.get("/api/auth/status")).body["master_key_configured"], true);
    EXPECT_EQ(reply(srv.get("/api/status")).status, 200);
    EXPECT_EQ(reply(srv.get("/api/auth/accounts")).status, 403);
    EXPECT_EQ(reply(srv.get("/api/auth/accounts", annFirst)).status, 200);
    Reply setPassword =
        reply(srv.post("/api/auth/accounts/update", json{{"username", "ann"}, {"password", "ann-secret-1"}}, annFirst));
    EXPECT_EQ(setPassword.body, json::parse(R"({"updated":true})"));

    // A password set: the gate is closed; the session that set it stays valid.
    EXPECT_EQ(reply(srv.get("/api/auth/status")).body,
              json::parse(R"({"authenticated":false,"local":true,"master_key_configured":true,"requires_login":true,"setup_link":false})"));
    // The token from account creation is still accepted after the password is set, while an
    // anonymous caller gets 401 everywhere.
    EXPECT_EQ(reply(srv.get("/api/auth/status", annFirst)).body["authenticated"], true);
    Reply gated = reply(srv.get("/api/status"));
    EXPECT_EQ(gated.status, 401);
    EXPECT_EQ(gated.body, json::parse(R"({"error":"authentication required"})"));
    EXPECT_EQ(reply(srv.get("/api/auth/me")).status, 401);
    EXPECT_EQ(reply(srv.post("/api/auth/login", json{{"username", "ann"}, {"password", "wrong-secret"}})).status, 401);
    Reply login = reply(srv.post("/api/auth/login", json{{"username", "ann"}, {"password", "ann-secret-1"}}));
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string ann = login.body["token"];
    EXPECT_EQ(reply(srv.get("/api/status", ann)).status, 200);
    EXPECT_EQ(reply(srv.get("/api/auth/me", ann)).body["username"], "ann");

    // The event log holds the auth events but no password or token.
    Reply logs = reply(srv.get("/api/logs?limit=1000", ann));
    ASSERT_EQ(logs.status, 200);
    const std::string logged = logs.body.dump();
    for (const std::string& message : {"Account created: ann", "Password changed for: ann", "Failed login attempt",
                                       "User logged in: ann"})
        EXPECT_NE(logged.find(message), std::string::npos) << message;
    for (const std::string& secret : {std::string("ann-secret-1"), std::string("wrong-secret"), ann, annFirst})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;

    // Signing out ends the session at the gate.
    EXPECT_EQ(reply(srv.post("/api/auth/logout", json::object(), ann)).body, json::parse(R"({"logged_out":true})"));
    EXPECT_EQ(reply(srv.get("/api/status", ann)).status, 401);
}

// A caller that is not local may only create the first account with the setup token printed in the
// startup banner, and only with a password.
TEST_F(AuthEndToEndTest, RemoteFirstRunNeedsTheBannerLinkAndAPassword) {
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    std::smatch found;
    const std::string banner = srv.stdoutText();
    // The regex takes the port and the 48-hex-digit setup token from the banner's link; the port
    // must match the one the launcher reports.
    ASSERT_TRUE(std::regex_search(banner, found, std::regex(R"(http://\S+:(\d+)/\?setup=([0-9a-f]{48})\s)"))) << banner;
    EXPECT_EQ(found[1].str(), std::to_string(srv.port()));
    const std::string link = found[2];

    // A caller that names the server by another name counts as remote.
    const httplib::Headers remote = {{"Host", "kelvox.example"}};
    // Adds the setup token header to the remote headers.
    auto withLink = [&](const std::string& token) {
        httplib::Headers h = remote;
        h.emplace("X-Kelvox-Setup", token);
        return h;
    };
    const json account = {{"username", "ann"}, {"password", "ann-secret-1"}};
    const std::string refusal = "sign-in required: set a password first (kelvox --set-master-key)";
    struct Case {
        std::string what;
        httplib::Headers headers;
        json body;
        int status;
        std::string error;
    };
    // No link and a wrong link of the same length get the same 403 refusal, so a guess learns
    // nothing; the right link with an empty password gets 400.
    const Case refused[] = {
        {"no link", remote, account, 403, refusal},
        {"wrong link", withLink(std::string(48, 'a')), account, 403, refusal},
        {"no password", withLink(link), {{"username", "ann"}, {"password", ""}}, 400,
         "a password is required to set up this server from another machine"},
    };
    for (const Case& c : refused) {
        Reply r = reply(srv.post("/api/auth/accounts", c.body, {}, c.headers));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.what;
    }
    // With the link, auth/status reports the caller as authenticated but not local, and reports
    // that a setup link is open.
    Reply status = reply(srv.get("/api/auth/status", {}, withLink(link)));
    EXPECT_EQ(status.body, json::parse(R"({"authenticated":true,"local":false,"master_key_configured":false,)"
                                       R"("requires_login":false,"setup_link":true})"));
    // The link does not open the rest of the API.
    EXPECT_EQ(reply(srv.get("/api/status", {}, withLink(link))).status, 403);

    // Creating the account with the link returns a working token and closes the link, so
    // setup_link turns false and a second account through it gets 403.
    Reply created = reply(srv.post("/api/auth/accounts", account, {}, withLink(link)));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body["username"], "ann");
    EXPECT_EQ(reply(srv.get("/api/status", created.body["token"])).status, 200);
    EXPECT_EQ(reply(srv.get("/api/auth/status", {}, withLink(link))).body["setup_link"], false);
    // Used once: a second account through the link is refused.
    Reply again = reply(srv.post("/api/auth/accounts", {{"username", "eve"}, {"password", "eve-secret-1"}}, {},
                                 withLink(link)));
    EXPECT_EQ(again.status, 403);
}

// The first launcher goes out of scope before the second starts on the same home and workspace.
// The settings file is written with mode 0600, and after the restart both the saved models and the
// earlier session token are still valid.
TEST_F(AuthEndToEndTest, SettingsAndSessionsOutliveARestart) {
    std::string token;
    {
        ServerLauncher srv(options());
        ASSERT_TRUE(srv.ready()) << srv.stderrText();
        Reply first = reply(srv.post("/api/auth/accounts", json{{"username", "ann"}, {"password", "ann-secret-1"}}));
        ASSERT_EQ(first.status, 200) << first.body;
        token = first.body["token"];
        Reply saved = reply(srv.post("/api/settings", json{{"model", "model-b"}, {"extra_model", "model-x"}}, token));
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(test::fileMode(dataDir() + "/settings.json"), 0600);
    }
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    Reply status = reply(srv.get("/api/status", token));
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.body["model"], "model-b");
    EXPECT_EQ(status.body["extra_model"], "model-x");
}

}  // namespace
}  // namespace kelvox
