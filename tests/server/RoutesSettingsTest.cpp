// The status, model, settings, workspace and log routes: what the status and
// the settings reply show (never a secret), how a settings change reaches the
// live settings and the settings file, that refused or unsaved changes leave
// both as they were, and the query handling of the log route.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ModelRegistry.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "security/MasterKeyManager.h"
#include "server/Routes.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"
#include "support/TestReply.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

using test::Reply;
using test::reply;

// Every test gets a fresh route server with only the settings routes registered, a fake xAI
// server, and one client. SetUp builds them and TearDown destroys them in the reverse order.
class RoutesSettingsTest : public test::KelvoxTest {
protected:
    // The model registry and the process-wide log buffer are reset first, so models and settings
    // events from one test do not reach the next. The fake server's base URL is exported before
    // the route server starts, so any model refresh the routes make goes to the fake.
    void SetUp() override {
        KelvoxTest::SetUp();
        ModelRegistry::resetForTesting();
        LogBuffer::instance().clear();
        fake = std::make_unique<test::FakeXaiServer>();
        fake->exportBaseUrl();
        ServeConfig config;
        // Port 9999 is only a request. The status test checks that the server binds another port
        // and reports both numbers.
        config.port = 9999;
        config.host = "127.0.0.1";
        config.model = "model-a";
        config.workspace = workspace;
        config.session = "s1";
        srv = std::make_unique<test::RouteTestServer>(config);
        registerSettingsRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }
    // The client goes before the server, and the server before the fake, so nothing is left
    // talking to a server that is gone. The registry is then reset again, so a refreshed model
    // list cannot leak into later tests.
    void TearDown() override {
        client.reset();
        srv.reset();
        fake.reset();
        ModelRegistry::resetForTesting();
        KelvoxTest::TearDown();
    }

    Reply get(const std::string& path) { return reply(client->Get(path)); }
    // With a token the request carries it as a Bearer Authorization header; with the default empty
    // token no such header is sent at all.
    Reply post(const std::string& path, const std::string& body, const std::string& token = {}) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return reply(client->Post(path, headers, body, "application/json"));
    }
    // Serialises the object and forwards it to the string overload, so tests can send either built
    // objects or raw text such as broken JSON.
    Reply post(const std::string& path, const json& body, const std::string& token = {}) {
        return post(path, body.dump(), token);
    }
    std::string settingsFile() const { return dataDir() + "/settings.json"; }
    ServeConfig live() const { return srv->config.snapshot(); }
    // Keeps only messages in the "settings" category. Inserting each at the front reverses the
    // order getEntries returns them in, and the expected vectors below are written in that
    // reversed order.
    std::vector<std::string> settingsEvents() {
        std::vector<std::string> out;
        for (const json& e : LogBuffer::instance().getEntries(1000, 0))
            if (e["category"] == "settings") out.insert(out.begin(), e["message"].get<std::string>());
        return out;
    }

    // Held by pointer so that SetUp and TearDown decide exactly when each piece is built and
    // destroyed.
    std::unique_ptr<test::FakeXaiServer> fake;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(RoutesSettingsTest, StatusShowsTheLiveSettingsButNoSecret) {
    // These secrets are set only in the live settings. The status must reveal them solely as the
    // has_xai_key and has_relay_token flags, never as values.
    srv->config.update([](ServeConfig& c) {
        c.xai_api_key = "xai-secret-key";
        c.relay_token = "relay-secret-token";
        c.relay_server = "http://relay.example";
        c.extra_model = "model-x";
    });
    // These two keys are written only to the file, so their presence in the status shows that the
    // route reads the settings file as well as the live settings.
    test::writeTextFile(settingsFile(), R"({"apps_db_size_cap_mb": 64, "subagents_max_depth": 3})");

    Reply r = get("/api/status");
    ASSERT_EQ(r.status, 200);
    // The build id is only checked as ten hex digits, then removed so the rest of the reply can be
    // compared exactly.
    const std::string build = r.body["build"];
    EXPECT_TRUE(std::regex_match(build, std::regex("[0-9a-f]{10}"))) << build;
    r.body.erase("build");
    // Exact equality means any added or missing key fails. An unset media_model still appears as
    // "", and the services root is shown next to its default under the test home.
    EXPECT_EQ(r.body, (json{{"apps_db_size_cap_mb", 64},
                            {"extra_model", "model-x"},
                            {"has_relay_token", true},
                            {"has_xai_key", true},
                            {"host", "127.0.0.1"},
                            {"media_model", ""},
                            {"model", "model-a"},
                            {"node_role", "standalone"},
                            {"port", srv->port()},
                            {"relay_server", "http://relay.example"},
                            {"requested_port", 9999},
                            {"services_workdir_root", home + "/.kelvox/services"},
                            {"services_workdir_root_default", home + "/.kelvox/services"},
                            {"session", "s1"},
                            {"status", "running"},
                            {"subagents_max_depth", 3},
                            {"workspace", workspace}}));
    // "port" is the port actually bound, while requested_port keeps the configured 9999.
    EXPECT_NE(srv->port(), 9999);

    // The reply is kept between requests, never past a change of the live
    // settings (at once) or of the settings file (within the recheck
    // interval, which the loop time scale shortens).
    srv->config.update([](ServeConfig& c) { c.model = "model-b"; });
    EXPECT_EQ(get("/api/status").body["model"], "model-b");
    // The destructor puts the loop time scale back to 0 on every way out of the test, so later
    // tests run at normal speed.
    struct ScaleGuard {
        ~ScaleGuard() { setLoopTimeScaleForTesting(0); }
    } restore;
    // A scale of 1000 shortens the settings-file recheck interval enough for the polling below to
    // observe a file change.
    setLoopTimeScaleForTesting(1000);
    // Polls up to 200 times, 5 ms apart (about one second at most), until the status shows the
    // expected cap, then reads once more for the result.
    auto capSettles = [&](int expected) {
        for (int i = 0; i < 200 && get("/api/status").body["apps_db_size_cap_mb"] != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return get("/api/status").body["apps_db_size_cap_mb"] == expected;
    };
    // Only the file changes here, with no live update, so a cap of 65 can reach the status only
    // through the file recheck.
    test::writeTextFile(settingsFile(), R"({"apps_db_size_cap_mb": 65, "subagents_max_depth": 3})");
    EXPECT_TRUE(capSettles(65));
    // With the file gone, the status falls back to a cap of 256.
    std::filesystem::remove(settingsFile());
    EXPECT_TRUE(capSettles(256));
}

TEST_F(RoutesSettingsTest, ModelListAndRefreshFromTheApi) {
    Reply listed = get("/api/models");
    ASSERT_EQ(listed.status, 200);
    // One entry per registry model. The second entry is then checked in full to pin down the
    // fields each model carries.
    ASSERT_EQ(listed.body.size(), ModelRegistry::listAll().size());
    EXPECT_EQ(listed.body[1], json::parse(R"({"contextWindow":131072,"defaultMaxTokens":65536,"id":"veda-3",)"
                                          R"("reasoning":false,"responsesApi":false,"type":"chat"})"));

    // With no key configured, the refresh is refused with a 400 before any request reaches the
    // fake.
    Reply noKey = post("/api/models/refresh", std::string());
    EXPECT_EQ(noKey.status, 400);
    EXPECT_EQ(noKey.body, json::parse(R"({"error":"no API key configured"})"));
    EXPECT_TRUE(fake->requests().empty());

    // The key exists only in the live settings, and the refresh must send exactly that key as a
    // Bearer token.
    srv->config.update([](ServeConfig& c) { c.xai_api_key = "live-key"; });
    // Queues the fake's reply for the language-models path that the refresh calls.
    fake->push(test::FakeReply::json(200, json::parse(R"({"models":[{"id":"veda-new","reasoning":true}]})"),
                                     "/v1/language-models"));
    Reply refreshed = post("/api/models/refresh", std::string());
    EXPECT_EQ(refreshed.body, json::parse(R"({"count":1,"refreshed":true})"));
    ASSERT_FALSE(fake->requests().empty());
    EXPECT_EQ(fake->requests()[0].header("Authorization"), "Bearer live-key");
    // The refreshed list replaces the registry's contents, so the new model comes first.
    EXPECT_EQ(get("/api/models").body[0]["id"], "veda-new");
}

TEST_F(RoutesSettingsTest, ChangeAppliesLiveAndRewritesTheFileKeepingOtherKeys) {
    // The live xAI key came from the environment: it must not be copied into
    // the file. Keys the body does not name keep their stored values.
    srv->config.update([](ServeConfig& c) { c.xai_api_key = "env-key"; });
    // The keys vultr_api_key, custom and relay_token are not named in the body and must survive
    // the rewrite unchanged. old-media is named (as "") and must disappear.
    test::writeTextFile(settingsFile(),
                        R"({"vultr_api_key":"vultr-secret","custom":[1],"media_model":"old-media","relay_token":"old-token"})");
    // The folder must exist so that the "svc/../svc" path in the body can be made canonical.
    fs::create_directories(workspace + "/svc");

    const json body = {{"model", "model-b"},
                       {"extra_model", "model-x"},
                       {"media_model", ""},
                       {"node_role", "server"},
                       {"relay_server", "http://relay"},
                       {"apps_db_size_cap_mb", 64},
                       {"subagents_max_depth", 2},
                       {"services_workdir_root", workspace + "/svc/../svc"}};
    Reply r = post("/api/settings", body);
    ASSERT_EQ(r.status, 200) << r.body;

    // Port and workspace come from the live settings. The empty media_model is dropped. The
    // environment key is absent, while the stored relay_token stays even though the live relay
    // token is empty.
    const json expectedFile = {{"apps_db_size_cap_mb", 64},
                               {"custom", {1}},
                               {"extra_model", "model-x"},
                               {"model", "model-b"},
                               {"node_role", "server"},
                               {"port", 9999},
                               {"relay_server", "http://relay"},
                               {"relay_token", "old-token"},
                               {"services_workdir_root", fs::canonical(workspace + "/svc").string()},
                               {"subagents_max_depth", 2},
                               {"vultr_api_key", "vultr-secret"},
                               {"workspace", workspace}};
    // The file is compared byte for byte against a two-space-indented dump, so its layout is
    // checked as well as its content. Mode 0600 restricts the file to its owner.
    EXPECT_EQ(test::readTextFile(settingsFile()), expectedFile.dump(2));
    EXPECT_EQ(test::fileMode(settingsFile()), 0600);

    // The reply echoes the file without the two stored secrets. It adds has_xai_key, which is true
    // here because of the live environment key, not the file.
    json shown = expectedFile;
    shown.erase("vultr_api_key");
    shown.erase("relay_token");
    shown["has_xai_key"] = true;
    EXPECT_EQ(r.body, (json{{"saved", true}, {"settings", shown}}));

    const ServeConfig now = live();
    EXPECT_EQ(now.model, "model-b");
    EXPECT_EQ(now.extra_model, "model-x");
    EXPECT_EQ(now.media_model, "");
    EXPECT_EQ(now.node_role, "server");
    EXPECT_EQ(now.relay_server, "http://relay");
    // Rewriting the file does not load its stored relay_token into the live settings.
    EXPECT_EQ(now.relay_token, "");
    EXPECT_EQ(now.xai_api_key, "env-key");
    EXPECT_EQ(settingsEvents(), (std::vector<std::string>{"Model changed", "Settings updated"}));

    // A body that is not an object still rewrites the file from the live settings.
    EXPECT_EQ(post("/api/settings", std::string("[1]")).status, 200);
    EXPECT_EQ(test::readTextFile(settingsFile()), expectedFile.dump(2));
}

// Every refused body also asks for model-z, so the model still being model-a at the end shows no
// part of a refused change was applied.
TEST_F(RoutesSettingsTest, RefusedChangesLeaveLiveSettingsAndFileAsTheyWere) {
    const std::string original = R"({"model": "model-a", "subagents_max_depth": 1})";
    test::writeTextFile(settingsFile(), original);

    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Depth 17 and cap 8 fall outside their ranges, and an oversized integer gets the same range
    // message. Relative or empty service roots and truncated JSON are refused too.
    const Case cases[] = {
        {R"({"model":"model-z","subagents_max_depth":17})", 400,
         "invalid setting: subagents_max_depth must be between 0 and 16"},
        {R"({"model":"model-z","apps_db_size_cap_mb":8})", 400,
         "invalid setting: apps_db_size_cap_mb must be between 16 and 16384"},
        {R"({"model":"model-z","apps_db_size_cap_mb":18446744073709551615})", 400,
         "invalid setting: apps_db_size_cap_mb must be between 16 and 16384"},
        {R"({"model":"model-z","services_workdir_root":"relative/dir"})", 400,
         "invalid setting: services_workdir_root must be an absolute path"},
        {R"({"model":"model-z","services_workdir_root":""})", 400,
         "invalid setting: services_workdir_root cannot be empty"},
        {R"({"model":"model-z")", 400, "invalid JSON"},
    };
    for (const Case& c : cases) {
        Reply r = post("/api/settings", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }

    // Only an administrator may set the xAI key.
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-secret-1", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-secret-1", false));
    // bob is not an administrator, so a session for him exercises the non-admin path.
    const std::string bob = srv->keyManager.createSession("bob");
    // Naming xai_api_key at all, even with an empty value, is enough for a 403.
    Reply refused = post("/api/settings", json{{"model", "model-z"}, {"xai_api_key", ""}}, bob);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, json::parse(R"({"error":"admin access required to change API keys"})"));

    // A settings file that cannot be replaced: the change is reported and not made live.
    fs::remove(settingsFile());
    fs::create_directory(settingsFile());
    Reply unsaved = post("/api/settings", json{{"model", "model-z"}}, bob);
    EXPECT_EQ(unsaved.status, 500);
    // rfind with position 0 is true only when the error starts with this prefix; the reason that
    // follows varies.
    EXPECT_EQ(unsaved.body["error"].get<std::string>().rfind("failed to save settings: ", 0), 0u) << unsaved.body;
    // The original contents are restored so the final checks can compare against them.
    fs::remove(settingsFile());
    test::writeTextFile(settingsFile(), original);

    EXPECT_EQ(live().model, "model-a");
    EXPECT_EQ(test::readTextFile(settingsFile()), original);
    // No settings event is logged for any refused or unsaved change.
    EXPECT_TRUE(settingsEvents().empty());
}

TEST_F(RoutesSettingsTest, XaiKeyIsStoredOnlyWhenSentAndNeverShown) {
    // The reply is queued before the change because setting a new key triggers a model refresh.
    fake->push(test::FakeReply::json(200, json::parse(R"({"models":[{"id":"veda-keyed"}]})"), "/v1/language-models"));
    // The reply is still 200, yet the file ends with node_role "standalone" and no cap. So the
    // "relay" role and the fractional cap are not stored.
    Reply set = post("/api/settings", json{{"xai_api_key", "new-secret-key"},
                                           {"node_role", "relay"},
                                           {"apps_db_size_cap_mb", 64.5}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.body["settings"]["has_xai_key"], true);
    // The key appears nowhere in the reply, only as the has_xai_key flag.
    EXPECT_EQ(set.body.dump().find("new-secret-key"), std::string::npos);
    json file = json::parse(test::readTextFile(settingsFile()));
    EXPECT_EQ(file["xai_api_key"], "new-secret-key");
    EXPECT_EQ(file["node_role"], "standalone");
    EXPECT_FALSE(file.contains("apps_db_size_cap_mb"));
    EXPECT_EQ(live().xai_api_key, "new-secret-key");
    // A new key refreshes the model list with it.
    ASSERT_FALSE(fake->requests().empty());
    EXPECT_EQ(fake->requests()[0].header("Authorization"), "Bearer new-secret-key");
    EXPECT_EQ(ModelRegistry::listAll()[0].id, "veda-keyed");

    // An empty key removes it from the file and empties the live value. The log check below
    // confirms the old key was never written to the log.
    Reply cleared = post("/api/settings", json{{"xai_api_key", ""}});
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body["settings"]["has_xai_key"], false);
    EXPECT_FALSE(json::parse(test::readTextFile(settingsFile())).contains("xai_api_key"));
    EXPECT_EQ(live().xai_api_key, "");
    EXPECT_EQ(LogBuffer::instance().getEntries(100, 0).dump().find("new-secret-key"), std::string::npos);
}

TEST_F(RoutesSettingsTest, WorkspaceChangeTakesOnlyAnExistingFolderAndStoresItsCanonicalPath) {
    const std::string target = root + "/real";
    fs::create_directories(target + "/sub");
    // The link and the ".." in the first case check that the stored path resolves both symlinks
    // and parent steps.
    fs::create_symlink(target, root + "/link");
    test::writeTextFile(target + "/file.txt", "x");
    const std::string canonical = fs::canonical(target).string();

    struct Case {
        json body;
        int status;
        json expected;
    };
    // The first case succeeds, and every later case is refused. So the final workspace check also
    // shows that refusals leave the workspace unchanged.
    const Case cases[] = {
        {{{"workspace", root + "/link/sub/.."}}, 200, {{"success", true}, {"workspace", canonical}}},
        {{{"workspace", target + "/file.txt"}}, 400, {{"error", "path is not a directory"}}},
        {{{"workspace", root + "/missing"}}, 400, {{"error", "invalid path: No such file or directory"}}},
        {{{"workspace", ""}}, 400, {{"error", "workspace path required"}}},
        {json::object(), 400, {{"error", "workspace path required"}}},
        {{{"workspace", 5}}, 400, {{"error", "workspace must be a string"}}},
        {json::array(), 400, {{"error", "request body must be a JSON object"}}},
    };
    for (const Case& c : cases) {
        Reply r = post("/api/settings/workspace", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.expected) << c.body;
    }
    EXPECT_EQ(live().workspace, canonical);
    EXPECT_EQ(settingsEvents(), (std::vector<std::string>{"Workspace changed"}));
    // A workspace change is applied live and logged, but no settings file is created.
    EXPECT_FALSE(fs::exists(settingsFile()));

    // A relative path resolves against the server's current folder.
    test::ScopedChdir cd(target);
    EXPECT_EQ(post("/api/settings/workspace", json{{"workspace", "sub"}}).body["workspace"], canonical + "/sub");
}

TEST_F(RoutesSettingsTest, LogsHonourLimitAndSinceAndClear) {
    LogBuffer& buffer = LogBuffer::instance();
    // 520 entries are written, more than the 500 returned when no limit is given.
    for (int i = 0; i < 520; ++i) buffer.info("system", "entry " + std::to_string(i));

    struct Case {
        std::string query;
        std::size_t count;
    };
    // Missing, non-numeric or too-large limits give 500. " 2x" reads as 2. Zero and negative
    // limits give nothing. With a repeated limit, the first value wins. The total is always 520.
    const Case cases[] = {
        {"", 500},     {"?limit=abc", 500}, {"?limit=99999999999", 500}, {"?limit=3", 3},
        {"?limit= 2x", 2}, {"?limit=0", 0}, {"?limit=-4", 0}, {"?limit=5&limit=1", 5},
    };
    for (const Case& c : cases) {
        Reply r = get("/api/logs" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body["entries"].size(), c.count) << c.query;
        EXPECT_EQ(r.body["total"], 520) << c.query;
    }
    Reply newest = get("/api/logs?limit=1");
    EXPECT_EQ(newest.body["entries"][0]["message"], "entry 519");
    const std::int64_t stamp = newest.body["entries"][0]["timestamp"];
    // Asking for entries since the newest timestamp returns none, so an entry stamped exactly at
    // "since" is excluded.
    EXPECT_TRUE(get("/api/logs?since=" + std::to_string(stamp)).body["entries"].empty());

    EXPECT_EQ(post("/api/logs/clear", std::string()).body, json::parse(R"({"cleared":true})"));
    EXPECT_EQ(buffer.size(), 0u);
    // After clearing, both the entries and the total are empty.
    EXPECT_EQ(get("/api/logs").body, json::parse(R"({"entries":[],"total":0})"));
}

}  // namespace
}  // namespace kelvox
