// The sign-in and account routes against a real account file and session
// table: the three server states, who may call what, the account changes and
// their effect on bearer sessions, the auth events, and that no password or
// token reaches the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

using test::Reply;
using test::reply;

class RoutesAuthTest : public test::KelvoxTest {
protected:
    // Only the auth routes are bound. LogBuffer is cleared first so authEvents sees only this
    // test's events.
    void SetUp() override {
        KelvoxTest::SetUp();
        LogBuffer::instance().clear();
        registerAuthRoutes(srv.server(), srv.context());
        srv.start();
        // One client is reused for every request in a test.
        client = srv.client();
    }

    static httplib::Headers auth(const std::string& token) {
        // An empty token sends no Authorization header, which the routes treat as no session.
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }
    Reply get(const std::string& path, const std::string& token = {}) {
        return reply(client->Get(path, auth(token)));
    }
    // The string overload sends the body untouched, so tests can post malformed JSON or an empty
    // body.
    Reply post(const std::string& path, const std::string& body, const std::string& token = {}) {
        return reply(client->Post(path, auth(token), body, "application/json"));
    }
    Reply post(const std::string& path, const json& body, const std::string& token = {}) {
        return post(path, body.dump(), token);
    }
    Reply del(const std::string& path, const std::string& token = {}) {
        return reply(client->Delete(path, auth(token)));
    }
    std::string login(const std::string& user, const std::string& password) {
        Reply r = post("/api/auth/login", json{{"username", user}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body;
        // Returns an empty string when the reply has no token; the status check above has already
        // reported the failure.
        return r.body.value("token", "");
    }
    // "level message" of the auth events, oldest first.
    std::vector<std::string> authEvents() {
        // getEntries returns the newest entry first, so inserting each auth event at the front
        // yields oldest first. Entries of other categories are skipped.
        std::vector<std::string> out;
        for (const json& e : LogBuffer::instance().getEntries(1000, 0))
            if (e["category"] == "auth") out.insert(out.begin(), e["level"].get<std::string>() + " " + e["message"].get<std::string>());
        return out;
    }
    // Asks the key manager directly whether a token still names a live session.
    bool validates(const std::string& token) { return srv.keyManager.validateSession(token); }

    test::RouteTestServer srv;
    std::unique_ptr<httplib::Client> client;
};

// The body of every refusal sent to a caller who is not an administrator.
const json kAdminRequired = {{"error", "admin access required"}};

// With no account at all the server is open. Login answers with an empty token whatever the body,
// and still logs a sign-in as admin.
TEST_F(RoutesAuthTest, NoAccountThenAccountsWithoutPassword) {
    // No account: open, and everyone counts as the administrator.
    EXPECT_EQ(get("/api/auth/status").body,
              json::parse(R"({"authenticated":true,"local":true,"master_key_configured":false,"requires_login":false,"setup_link":false})"));
    const json openLogin = json::parse(
        R"({"is_admin":true,"message":"No credentials configured — access is open","token":"","username":"admin"})");
    // Invalid JSON, an empty body and a password-only body all get the same open reply; none of
    // them is refused while no account exists.
    for (const char* body : {"not json", "", R"({"password":"whatever"})"}) {
        Reply r = post("/api/auth/login", std::string(body));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, openLogin) << body;
    }
    EXPECT_EQ(get("/api/auth/me").body,
              json::parse(R"({"authenticated":true,"has_password":false,"is_admin":true,"mode":"local","username":"admin"})"));
    EXPECT_EQ(get("/api/auth/accounts").body, json::parse(R"({"accounts":[]})"));

    // The first account is an administrator whatever the body says, may lack
    // a password, and is signed in at once.
    Reply first = post("/api/auth/accounts", json{{"username", "ann"}, {"password", ""}, {"is_admin", false}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string token = first.body["token"];
    // Session tokens are 64 lowercase hex characters.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(first.body, (json{{"created", true},
                                {"is_admin", true},
                                {"message", "First admin account created, auto-logged in"},
                                {"token", token},
                                {"username", "ann"}}));

    // Accounts without a password: still open, but the administrator routes
    // now need an administrator's session.
    EXPECT_EQ(get("/api/auth/status").body,
              json::parse(R"({"authenticated":true,"local":true,"master_key_configured":true,"requires_login":false,"setup_link":false})"));
    // An account without a password leaves login open, so any body again gets the open reply and
    // logs admin.
    EXPECT_EQ(post("/api/auth/login", std::string("{}")).body, openLogin);
    EXPECT_EQ(get("/api/auth/me", token).body,
              json::parse(R"({"authenticated":true,"has_password":false,"is_admin":true,"mode":"local","username":"ann"})"));
    // Once an account exists, a caller without a session is no longer treated as administrator, so
    // creating and listing accounts are refused.
    Reply refused = post("/api/auth/accounts", json{{"username", "eve"}, {"password", "longenough"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kAdminRequired);
    EXPECT_EQ(get("/api/auth/accounts").status, 403);
    Reply listed = get("/api/auth/accounts", token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["accounts"].size(), 1u);
    const json& ann = listed.body["accounts"][0];
    EXPECT_EQ(ann["username"], "ann");
    EXPECT_EQ(ann["is_admin"], true);
    EXPECT_EQ(ann["has_password"], false);
    EXPECT_TRUE(ann["created_at"].is_number_integer());
    // change-password needs a session even while the server is open.
    Reply route10 = post("/api/auth/change-password", json{{"current_password", "x"}, {"new_password", "longenough"}});
    EXPECT_EQ(route10.status, 401);
    EXPECT_EQ(route10.body, json::parse(R"({"error":"not authenticated"})"));

    // Five events: three logins from the first loop, the account creation, and the later login.
    // The automatic sign-in of the first account adds no login event.
    EXPECT_EQ(authEvents(), (std::vector<std::string>{"info User logged in: admin", "info User logged in: admin",
                                                      "info User logged in: admin", "info Account created: ann",
                                                      "info User logged in: admin"}));
}

// Accounts with passwords close the server: status reports requires_login and no authenticated
// caller.
TEST_F(RoutesAuthTest, SignInAndOutWithPasswords) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    EXPECT_EQ(get("/api/auth/status").body,
              json::parse(R"({"authenticated":false,"local":true,"master_key_configured":true,"requires_login":true,"setup_link":false})"));

    struct Case {
        std::string body;
        int status;
        json expected;  // the reply without its token
    };
    const json bob = {{"is_admin", false}, {"message", "authenticated"}, {"username", "bob"}};
    // A wrong password answers 401 and a missing one 400, while a master_key is tried when the
    // password is empty. Type errors and malformed bodies answer 400 with the body reader's
    // message.
    const Case cases[] = {
        {R"({"username":"bob","password":"bob-secret-1"})", 200, bob},
        {R"({"password":"bob-secret-1"})", 200, bob},  // an empty name tries every account
        {R"({"username":"bob","password":"","master_key":"bob-secret-1"})", 200, bob},
        {R"({"username":"root","password":"root-secret-1"})", 200,
         {{"is_admin", true}, {"message", "authenticated"}, {"username", "root"}}},
        {R"({"username":"bob","password":"wrong-secret"})", 401, {{"error", "invalid credentials"}}},
        {R"({"username":"bob"})", 400, {{"error", "password required"}}},
        {R"({"username":"bob","password":"","master_key":7})", 400, {{"error", "master_key must be a string"}}},
        {R"({"username":["bob"],"password":"x"})", 400, {{"error", "username must be a string"}}},
        {R"(["bob"])", 400, {{"error", "request body must be a JSON object"}}},
        {"{nope", 400, {{"error", "invalid JSON"}}},
    };
    std::string token;
    for (const Case& c : cases) {
        Reply r = post("/api/auth/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Each successful login must produce a live session. The token is removed so the rest of
        // the body can be compared with the fixed expectation.
        if (r.body.contains("token")) {
            token = r.body["token"];
            EXPECT_TRUE(validates(token)) << c.body;
            r.body.erase("token");
        }
        EXPECT_EQ(r.body, c.expected) << c.body;
    }

    // token now belongs to root, from the last successful row.
    EXPECT_EQ(get("/api/auth/status", token).body["authenticated"], true);
    EXPECT_EQ(get("/api/auth/me", token).body["username"], "root");
    EXPECT_EQ(post("/api/auth/logout", std::string(), token).body, json::parse(R"({"logged_out":true})"));
    EXPECT_FALSE(validates(token));
    EXPECT_EQ(get("/api/auth/status", token).body["authenticated"], false);
    // Logout without any session still reports success.
    EXPECT_EQ(post("/api/auth/logout", std::string()).body, json::parse(R"({"logged_out":true})"));

    // Only the 401 row adds a warn event; the 400 rows add none.
    EXPECT_EQ(authEvents(), (std::vector<std::string>{"info User logged in: bob", "info User logged in: bob",
                                                      "info User logged in: bob", "info User logged in: root",
                                                      "warn Failed login attempt", "info User logged out: root"}));
    bool sawFailure = false;
    for (const json& e : LogBuffer::instance().getEntries(100, 0)) {
        if (e["message"] == "Failed login attempt") {
            // A failure records only the attempted username.
            EXPECT_EQ(e["details"], json::parse(R"({"username":"bob"})"));
            sawFailure = true;
        }
    }
    EXPECT_TRUE(sawFailure);
    // None of the passwords tried and not the last session token may appear anywhere in the log.
    const std::string logged = LogBuffer::instance().getEntries(100, 0).dump();
    for (const std::string secret : {"bob-secret-1", "root-secret-1", "wrong-secret"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(token), std::string::npos);
}

// After five failed attempts from the same client, even the right password gets 429 and no token.
// The refusal does not depend on the password given.
TEST_F(RoutesAuthTest, RepeatedLoginFailuresFromOneAddressAreRefusedForAWhile) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post("/api/auth/login", json{{"username", "root"}, {"password", "guess-" + std::to_string(i)}}).status, 401);
    Reply r = post("/api/auth/login", json{{"username", "root"}, {"password", "root-secret-1"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, json::parse(R"({"error":"too many failed login attempts, try again later"})"));
    EXPECT_EQ(r.body.find("token"), r.body.end());
}

TEST_F(RoutesAuthTest, AdministratorRoutesAndAccountCreation) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    // Sessions for both accounts: bob's shows the refusals, root's makes the changes.
    const std::string root = login("root", "root-secret-1");
    const std::string bob = login("bob", "bob-secret-1");

    // A regular user is refused everywhere an administrator is needed.
    EXPECT_EQ(get("/api/auth/accounts", bob).status, 403);
    Reply r = post("/api/auth/accounts", json{{"username", "eve"}, {"password", "eve-secret-1"}}, bob);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kAdminRequired);
    EXPECT_EQ(post("/api/auth/generate-key", std::string(), bob).body, kAdminRequired);
    EXPECT_EQ(del("/api/auth/accounts/root", bob).body, kAdminRequired);
    // The refused creation left no account behind.
    EXPECT_FALSE(MasterKeyManager::accountExists("eve"));

    struct Case {
        json body;
        int status;
        json expected;
    };
    // Rows run in order with root's session. Length, missing fields and a non-boolean is_admin
    // give 400, and an existing name gives 409. Only the last row creates eve. "seven77" has 7
    // characters, one short of the 8 required.
    const Case cases[] = {
        {{{"username", "eve"}, {"password", "seven77"}}, 400, {{"error", "password must be at least 8 characters"}}},
        {{{"username", "eve"}}, 400, {{"error", "password required"}}},
        {{{"password", "eve-secret-1"}}, 400, {{"error", "username required"}}},
        {{{"username", "eve"}, {"password", "eve-secret-1"}, {"is_admin", "yes"}}, 400,
         {{"error", "is_admin must be true or false"}}},
        {{{"username", "bob"}, {"password", "eve-secret-1"}}, 409,
         {{"error", "account already exists or creation failed"}}},
        {{{"username", "eve"}, {"password", "eve-secret-1"}, {"is_admin", true}}, 200, {{"created", true}}},
    };
    for (const Case& c : cases) {
        Reply created = post("/api/auth/accounts", c.body, root);
        EXPECT_EQ(created.status, c.status) << c.body;
        EXPECT_EQ(created.body, c.expected) << c.body;
    }
    EXPECT_TRUE(MasterKeyManager::isUserAdmin("eve"));
    EXPECT_TRUE(MasterKeyManager::verifyCredentials("eve", "eve-secret-1"));

    Reply listed = get("/api/auth/accounts", root);
    std::vector<std::string> names;
    for (const json& a : listed.body["accounts"]) names.push_back(a["username"]);
    // Accounts come back in the order they were created here.
    EXPECT_EQ(names, (std::vector<std::string>{"root", "bob", "eve"}));

    // A new password for "admin", which is created as an administrator.
    Reply key = post("/api/auth/generate-key", std::string(), root);
    ASSERT_EQ(key.status, 200);
    EXPECT_EQ(key.body["message"], "Master key generated and stored");
    const std::string generated = key.body["key"];
    EXPECT_TRUE(std::regex_match(generated, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(MasterKeyManager::verifyCredentials("admin", generated));
    EXPECT_TRUE(MasterKeyManager::isUserAdmin("admin"));
    EXPECT_EQ(LogBuffer::instance().getEntries(100, 0).dump().find(generated), std::string::npos);
}

TEST_F(RoutesAuthTest, AccountUpdatesCheckEverythingBeforeChangingAnything) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    const std::string root = login("root", "root-secret-1");
    const std::string bob = login("bob", "bob-secret-1");
    const std::string bobElsewhere = login("bob", "bob-secret-1");
    // The account update route used throughout this test.
    const std::string route8 = "/api/auth/accounts/update";

    struct Case {
        const char* what;
        json body;
        std::string token;
        int status;
        json expected;
    };
    // The file check after this table shows that no refusal wrote anything, including the row with
    // a valid password and a too-short new name. A non-administrator's is_admin is not applied,
    // which leaves nothing to update.
    const Case refusals[] = {
        {"own role", {{"username", "bob"}, {"is_admin", true}}, bob, 400, {{"error", "nothing to update"}}},
        {"someone else", {{"username", "root"}, {"password", "taken-over-1"}}, bob, 403,
         {{"error", "admin access required, or change your own password"}}},
        {"no session", {{"username", "bob"}, {"password", "taken-over-1"}}, "", 403,
         {{"error", "admin access required, or change your own password"}}},
        {"no name", {{"password", "long-enough-1"}}, root, 400, {{"error", "username required"}}},
        {"short password", {{"username", "bob"}, {"password", "short"}}, root, 400,
         {{"error", "password must be at least 8 characters"}}},
        {"short new name after a good password", {{"username", "bob"}, {"password", "long-enough-1"}, {"new_username", "b"}},
         root, 400, {{"error", "new username must be at least 2 characters"}}},
        {"unknown account", {{"username", "ghost"}, {"is_admin", true}}, root, 404, {{"error", "account not found"}}},
        {"taken name", {{"username", "bob"}, {"is_admin", true}, {"new_username", "root"}}, root, 409,
         {{"error", "rename failed - target username may already exist"}}},
        {"last administrator with a password", {{"username", "root"}, {"is_admin", false}}, root, 409,
         {{"error", "cannot demote the last administrator with a password"}}},
    };
    // A byte-for-byte snapshot of the account file, compared after all refusals have run.
    const std::string accountsBefore = test::readTextFile(dataDir() + "/accounts.json");
    for (const Case& c : refusals) {
        Reply r = post(route8, c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.expected) << c.what;
    }
    EXPECT_EQ(test::readTextFile(dataDir() + "/accounts.json"), accountsBefore);
    // No refusal ended any session.
    for (const std::string& t : {root, bob, bobElsewhere}) EXPECT_TRUE(validates(t));

    // Bob changes the own password: his other sessions end, the calling one stays.
    Reply own = post(route8, json{{"username", "bob"}, {"password", "bob-secret-2"}}, bob);
    EXPECT_EQ(own.body, json::parse(R"({"updated":true})"));
    EXPECT_TRUE(MasterKeyManager::verifyCredentials("bob", "bob-secret-2"));
    EXPECT_TRUE(validates(bob));
    EXPECT_FALSE(validates(bobElsewhere));

    // An administrator sets it: every session of bob ends.
    EXPECT_EQ(post(route8, json{{"username", "bob"}, {"password", "bob-secret-3"}}, root).status, 200);
    EXPECT_FALSE(validates(bob));
    EXPECT_TRUE(validates(root));

    // A rename takes the sessions along; a role change by an administrator.
    const std::string bobAgain = login("bob", "bob-secret-3");
    // Rename and role change travel in one request, and the session made as bob then reports carl.
    EXPECT_EQ(post(route8, json{{"username", "bob"}, {"new_username", "carl"}, {"is_admin", true}}, root).status, 200);
    EXPECT_EQ(get("/api/auth/me", bobAgain).body["username"], "carl");
    EXPECT_TRUE(MasterKeyManager::isUserAdmin("carl"));
    EXPECT_FALSE(MasterKeyManager::accountExists("bob"));

    // With a second administrator holding a password, root may be demoted.
    EXPECT_EQ(post(route8, json{{"username", "root"}, {"is_admin", false}}, root).status, 200);
    EXPECT_FALSE(MasterKeyManager::isUserAdmin("root"));

    const auto events = authEvents();
    // Two password changes are logged for bob, his own and root's; the rename to carl logs none.
    EXPECT_EQ(std::count(events.begin(), events.end(), "info Password changed for: bob"), 2);
}

TEST_F(RoutesAuthTest, DeletingAnAccountEndsOnlyItsSessions) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    const std::string root = login("root", "root-secret-1");
    const std::string bob = login("bob", "bob-secret-1");

    // A name that has no account is as good as removed.
    Reply ghost = del("/api/auth/accounts/ghost", root);
    // A name without an account still answers removed, and root's session is untouched.
    EXPECT_EQ(ghost.status, 200);
    EXPECT_EQ(ghost.body, json::parse(R"({"removed":true})"));
    EXPECT_TRUE(validates(root));
    // root is the only administrator with a password here, so deleting it is refused with 409.
    Reply last = del("/api/auth/accounts/root", root);
    EXPECT_EQ(last.status, 409);
    EXPECT_EQ(last.body, json::parse(R"({"error":"cannot delete the last administrator with a password"})"));

    Reply removed = del("/api/auth/accounts/bob", root);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, json::parse(R"({"removed":true})"));
    EXPECT_FALSE(MasterKeyManager::accountExists("bob"));
    // Deleting bob ends his session, while root's stays valid.
    EXPECT_FALSE(validates(bob));
    EXPECT_TRUE(validates(root));
    EXPECT_EQ(authEvents().back(), "info Account deleted: bob");
}

// bob signs in twice and root once. root's session shows that one user's password change spares
// other users' sessions.
TEST_F(RoutesAuthTest, ChangingTheOwnPasswordKeepsTheCallerSignedInAndEndsTheOtherSessions) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    const std::string bob = login("bob", "bob-secret-1");
    const std::string bobElsewhere = login("bob", "bob-secret-1");
    const std::string root = login("root", "root-secret-1");
    const std::string route10 = "/api/auth/change-password";

    struct Case {
        json body;
        std::string token;
        int status;
        std::string error;
    };
    // A missing new_password, a short one, a non-string one, no session, and a wrong current
    // password (here root's) are each refused. The check after the loop confirms bob's password
    // did not change.
    const Case refusals[] = {
        {{{"current_password", "bob-secret-1"}}, bob, 400, "current_password and new_password required"},
        {{{"current_password", "bob-secret-1"}, {"new_password", "short"}}, bob, 400,
         "new password must be at least 8 characters"},
        {{{"current_password", "bob-secret-1"}, {"new_password", 12345678}}, bob, 400, "new_password must be a string"},
        {{{"current_password", "bob-secret-1"}, {"new_password", "bob-secret-2"}}, "", 401, "not authenticated"},
        {{{"current_password", "root-secret-1"}, {"new_password", "bob-secret-2"}}, bob, 401,
         "current password is incorrect"},
    };
    for (const Case& c : refusals) {
        Reply r = post(route10, c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    EXPECT_TRUE(MasterKeyManager::verifyCredentials("bob", "bob-secret-1"));

    Reply changed = post(route10, json{{"current_password", "bob-secret-1"}, {"new_password", "bob-secret-2"}}, bob);
    ASSERT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, (json{{"changed", true}}));
    // The calling session stays valid, bob's other session ends, and root's is unaffected.
    EXPECT_TRUE(validates(bob));
    EXPECT_FALSE(validates(bobElsewhere));
    EXPECT_TRUE(validates(root));
    EXPECT_TRUE(MasterKeyManager::verifyCredentials("bob", "bob-secret-2"));
    EXPECT_EQ(authEvents().back(), "info Password changed for: bob");
}

}  // namespace
}  // namespace kelvox
