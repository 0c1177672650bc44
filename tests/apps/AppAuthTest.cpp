// App tokens and the check of a request from an app's page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/AppStore.h"
#include "apps/AppTokens.h"
#include "core/Database.h"
#include "core/Json.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Each test starts from a freshly initialised database holding two apps whose slugs differ only by
// "-2", so a referer check that matched by prefix would accept the wrong app; only the first app
// gets a token here.
class AppAuthTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
        mine = apps::createApp({"My App", "", "my-app", "", ""});
        other = apps::createApp({"Other", "", "my-app-2", "", ""});
        token = AppTokens::ensureForAppId(mine.id);
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    apps::CreatedApp mine, other;
    std::string token;
};

TEST_F(AppAuthTest, TokensAreMintedOnceAndAreSixtyFourHexDigits) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Asking again for the same app returns the stored token rather than minting another, while a
    // different app gets its own.
    EXPECT_EQ(AppTokens::ensureForAppId(mine.id), token);
    EXPECT_NE(AppTokens::ensureForAppId(other.id), token);
    // An app from before tokens existed gets one on first demand.
    Database::instance().execute("UPDATE apps SET agent_token = '' WHERE id = ?1", {mine.id});
    const std::string fresh = AppTokens::ensureForAppId(mine.id);
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_NE(fresh, token);
    // An unknown app id throws rather than minting a token.
    EXPECT_THROW(AppTokens::ensureForAppId("no-such-app"), std::runtime_error);
    // Two empty strings compare equal; a one-character difference and a length difference are both
    // rejected.
    EXPECT_TRUE(AppTokens::secureEquals("", ""));
    EXPECT_FALSE(AppTokens::secureEquals("abc", "abd"));
    EXPECT_FALSE(AppTokens::secureEquals("abc", "abcd"));
}

TEST_F(AppAuthTest, RequestsPassOnlyWithTheAppsOwnTokenFromItsOwnPages) {
    const std::string otherToken = AppTokens::ensureForAppId(other.id);
    // The scheme must be exactly "Bearer " with a capital B: lowercase, a bare token or nothing
    // after the space all give the 401 "required" error.
    const std::string bearer = "Bearer " + token;
    struct Case {
        std::string authorization, referer, slug;
        int status;  // 0: accepted
        const char* error;
    };
    // Accepted referers are empty, an absolute URL, or a root-relative path under "/apps/my-app/";
    // a missing trailing slash, a bare host, the sibling slug or a relative path is cross-origin,
    // and another app's valid token is refused even from the right page.
    const std::vector<Case> cases = {
        {bearer, "", "my-app", 0, ""},
        {bearer, "http://host:8080/apps/my-app/index.html?x=1#y", "my-app", 0, ""},
        {bearer, "/apps/my-app/x", "my-app", 0, ""},
        {"", "", "my-app", 401, "agent_token required (Authorization: Bearer ...)"},
        {"Bearer ", "", "my-app", 401, "agent_token required (Authorization: Bearer ...)"},
        {"bearer " + token, "", "my-app", 401, "agent_token required (Authorization: Bearer ...)"},
        {token, "", "my-app", 401, "agent_token required (Authorization: Bearer ...)"},
        {"Bearer nope", "", "my-app", 401, "invalid agent_token"},
        {"Bearer " + otherToken, "http://h/apps/my-app/", "my-app", 403, "token does not match app"},
        {bearer, "http://h/apps/my-app", "my-app", 403, "cross-origin request denied"},
        {bearer, "http://h/", "my-app", 403, "cross-origin request denied"},
        {bearer, "http://h", "my-app", 403, "cross-origin request denied"},
        {bearer, "http://h/apps/my-app-2/", "my-app", 403, "cross-origin request denied"},
        {bearer, "apps/my-app/x", "my-app", 403, "cross-origin request denied"},
    };
    for (const Case& c : cases) {
        const AppAuthContext ctx = authenticateAppRequest(c.authorization, c.referer, c.slug);
        // Only the first 12 characters of the header go into the trace, so the full token never
        // appears in failure output.
        SCOPED_TRACE(c.authorization.substr(0, 12) + " | " + c.referer);
        if (c.status == 0) {
            EXPECT_TRUE(ctx.ok);
            EXPECT_EQ(ctx.appId, mine.id);
            EXPECT_EQ(ctx.slug, "my-app");
            // An app created with default settings reports its database enabled with a cap of 0.
            EXPECT_TRUE(ctx.dbEnabled);
            EXPECT_EQ(ctx.dbSizeCapMb, 0);
        } else {
            EXPECT_FALSE(ctx.ok);
            EXPECT_EQ(ctx.status, c.status);
            // Failures carry a JSON body built by dumpJson and leave the app id empty.
            EXPECT_EQ(ctx.errorBody, dumpJson(json{{"error", c.error}}));
            EXPECT_TRUE(ctx.appId.empty());
        }
    }
    // Disabling the app makes its own valid token fail with 401.
    Database::instance().execute("UPDATE apps SET status = 'disabled' WHERE id = ?1", {mine.id});
    EXPECT_EQ(authenticateAppRequest(bearer, "", "my-app").status, 401);
}

}  // namespace
}  // namespace kelvox
