// The Vultr key routes: only an administrator stores or removes the key, the
// status follows the settings file, the vault and the environment, a failed
// write is answered as a failure, and the key never shows in a reply or the
// event log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// A value distinct enough that finding it anywhere in a reply body or the event log dump means the
// key leaked; the tests search for it with find.
constexpr const char* kKey = "vk-SECRET-0123456789";

using test::Reply;
using test::reply;

// Each test gets a fresh route server with only the infra routes registered and an emptied event
// log, so log checks see just this test's entries.
class VultrKeyRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        LogBuffer::instance().clear();
        srv = std::make_unique<test::RouteTestServer>();
        registerInfraRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }
    // The client goes before the server it talks to, and both go before the base teardown.
    void TearDown() override {
        client.reset();
        srv.reset();
        KelvoxTest::TearDown();
    }

    // An empty token sends no Authorization header at all, which is the "no session" case; any
    // other string goes as a bearer token even if no session has it.
    static httplib::Headers auth(const std::string& token) {
        if (token.empty()) return {};
        return {{"Authorization", "Bearer " + token}};
    }
    // Without a token these calls succeed in the tests that create no accounts, which is how most
    // of this file stores and removes the key.
    Reply store(const std::string& body, const std::string& token = {}) {
        return reply(client->Post("/api/vultr/key", auth(token), body, "application/json"));
    }
    Reply status(const std::string& token = {}) { return reply(client->Get("/api/vultr/key/status", auth(token))); }
    Reply remove(const std::string& token = {}) { return reply(client->Delete("/api/vultr/key", auth(token))); }
    // The whole body must equal {"configured":true}, so an error reply and {"configured":false}
    // both read as not configured.
    bool configured() { return status().body == (json{{"configured", true}}); }

    std::string settingsPath() const { return dataDir() + "/settings.json"; }
    json settingsFile() const { return json::parse(test::readTextFile(settingsPath())); }
    // Every message and detail of the event log as one text.
    static std::string logText() { return LogBuffer::instance().getEntries(1000, 0).dump(); }

    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(VultrKeyRoutesTest, OnlyAnAdministratorStoresOrRemovesTheKey) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    const std::string admin = srv->keyManager.createSession("root");
    const std::string user = srv->keyManager.createSession("bob");
    // An earlier key makes the regular user's status read true, and any write a refused call made
    // would change these bytes.
    test::writeTextFile(settingsPath(), R"({"model":"m1","vultr_api_key":"old-key"})");
    const std::string before = test::readTextFile(settingsPath());

    struct Case {
        const char* who;
        std::string token;
    };
    for (const Case& c : {Case{"regular user", user}, Case{"no session", ""}, Case{"unknown token", "feedface"}}) {
        SCOPED_TRACE(c.who);
        Reply stored = store(json{{"api_key", kKey}}.dump(), c.token);
        EXPECT_EQ(stored.status, 403);
        EXPECT_EQ(stored.body, (json{{"error", "admin access required"}}));
        Reply removed = remove(c.token);
        EXPECT_EQ(removed.status, 403);
        EXPECT_EQ(removed.body, (json{{"error", "admin access required"}}));
        // Compared as raw text, so even a rewrite with the same members would fail this.
        EXPECT_EQ(test::readTextFile(settingsPath()), before);
    }
    // The status needs only a sign-in, which the request pipeline checks.
    EXPECT_EQ(status(user).body, (json{{"configured", true}}));

    EXPECT_EQ(store(json{{"api_key", kKey}}.dump(), admin).body, (json{{"saved", true}}));
    EXPECT_EQ(settingsFile()["vultr_api_key"], kKey);
    EXPECT_EQ(remove(admin).body, (json{{"removed", true}}));
    EXPECT_FALSE(settingsFile().contains("vultr_api_key"));
}

TEST_F(VultrKeyRoutesTest, StoreStatusAndRemoveFollowTheSettingsFile) {
    EXPECT_EQ(status().status, 200);
    EXPECT_FALSE(configured());

    struct Bad {
        const char* body;
        const char* error;
    };
    // Six bodies, four errors: "" and "{" fail to parse, {} and an empty api_key count as missing,
    // a number is the wrong type, and an array is refused as not an object.
    for (const Bad& bad : {Bad{"", "invalid JSON"}, Bad{"{", "invalid JSON"}, Bad{"{}", "api_key required"},
                           Bad{R"({"api_key":""})", "api_key required"}, Bad{R"({"api_key":7})", "api_key must be a string"},
                           Bad{R"(["k"])", "request body must be a JSON object"}}) {
        Reply r = store(bad.body);
        EXPECT_EQ(r.status, 400) << bad.body;
        EXPECT_EQ(r.body, (json{{"error", bad.error}})) << bad.body;
    }
    // No refused store may create the settings file.
    EXPECT_FALSE(fs::exists(settingsPath()));

    // Other members of the file stay; the file is for its owner only.
    test::writeTextFile(settingsPath(), R"({"model":"m1","port":8080})");
    Reply saved = store(json{{"api_key", kKey}}.dump());
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, (json{{"saved", true}}));
    EXPECT_EQ(settingsFile(), (json{{"model", "m1"}, {"port", 8080}, {"vultr_api_key", kKey}}));
    // Octal 0600: read and write for the owner, nothing for group or others.
    EXPECT_EQ(test::fileMode(settingsPath()), 0600);
    EXPECT_TRUE(configured());
    // No pass phrase: the vault is left alone.
    EXPECT_FALSE(VaultStorage::exists());

    EXPECT_EQ(remove().body, (json{{"removed", true}}));
    EXPECT_EQ(settingsFile(), (json{{"model", "m1"}, {"port", 8080}}));
    EXPECT_FALSE(configured());

    // Nothing stored: still "removed", and the file is not rewritten.
    test::writeTextFile(settingsPath(), "{ \"model\": \"m1\" }");
    EXPECT_EQ(remove().body, (json{{"removed", true}}));
    EXPECT_EQ(test::readTextFile(settingsPath()), "{ \"model\": \"m1\" }");

    // The success message is logged, yet neither the log nor the raw reply of the store carries
    // the key.
    const std::string log = logText();
    EXPECT_NE(log.find("Vultr API key configured"), std::string::npos);
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(saved.raw.find(kKey), std::string::npos);
}

TEST_F(VultrKeyRoutesTest, WithAPassPhraseTheVaultHoldsTheKeyToo) {
    ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-pass", 1);
    ASSERT_EQ(store(json{{"api_key", kKey}}.dump()).status, 200);
    // value_or turns a missing entry into an empty string, so a missing vault copy fails the
    // comparison instead of throwing.
    EXPECT_EQ(VaultStorage::retrieve("vault-pass", "vultr_api_key").value_or(""), kKey);

    // The vault copy alone still counts.
    test::writeTextFile(settingsPath(), "{}");
    EXPECT_TRUE(configured());

    EXPECT_EQ(remove().body, (json{{"removed", true}}));
    EXPECT_FALSE(VaultStorage::retrieve("vault-pass", "vultr_api_key").has_value());
    EXPECT_FALSE(configured());

    // A key from the environment is not the routes' to remove.
    ::setenv("VULTR_API_KEY", "env-key", 1);
    // Remove still answers removed, but the status stays true because VULTR_API_KEY is set.
    EXPECT_EQ(remove().body, (json{{"removed", true}}));
    EXPECT_TRUE(configured());
}

TEST_F(VultrKeyRoutesTest, AFailedWriteIsAnsweredAsAFailure) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& dataDir);
    };
    // Each case spoils the data folder so that the store's write fails: a folder where the
    // settings file goes, or an unparsable vault file with a pass phrase set.
    const Case cases[] = {
        {"settings file is a folder", [](const std::string& dir) { fs::create_directories(dir + "/settings.json"); }},
        {"vault file is damaged",
         [](const std::string& dir) {
             ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-pass", 1);
             fs::create_directories(dir);
             test::writeTextFile(dir + "/vault.json", "{ not json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty data folder and no pass phrase, so one case's spoiling or
        // variable does not carry into the next.
        fs::remove_all(dataDir());
        ::unsetenv("KELVOX_VAULT_PASSPHRASE");
        c.spoil(dataDir());
        Reply r = store(json{{"api_key", kKey}}.dump());
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.raw.find(kKey), std::string::npos);
        // Any non-empty error text is accepted; the test fixes only that there is one and that the
        // key is not in the reply.
        EXPECT_NE(r.body.value("error", ""), "");
        EXPECT_FALSE(configured());
    }
    // Neither failure logged the success message.
    EXPECT_EQ(logText().find("Vultr API key configured"), std::string::npos);
}

}  // namespace
}  // namespace kelvox
