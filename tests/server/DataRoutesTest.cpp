/*
 * Exercises the data routes through an in-process RouteTestServer: the vault, the API registry,
 * saved sessions, token counters and usage history. Each reply is checked along with the files and
 * log entries it leaves in the data folder. Each test gets a cleared LogBuffer and a newly started
 * server with only registerDataRoutes applied, and both are torn down after the test. Helpers read
 * results back: log entries flattened to "category level message", every data file joined into one
 * string for secret searches, and session documents at sessions/<name>/session.json. Refusals are
 * checked against exact error bodies.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/Routes.h"
#include "session/SessionManager.h"
#include "support/LogCapture.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::Reply;

class DataRoutesTest : public test::KelvoxTest {
protected:
    // The log is cleared before the server starts, so logMessages holds only this test's entries;
    // the server carries just the data routes.
    void SetUp() override {
        KelvoxTest::SetUp();
        LogBuffer::instance().clear();
        srv = std::make_unique<test::RouteTestServer>();
        registerDataRoutes(srv->server(), srv->context());
        srv->start();
    }
    // Tear-down runs SetUp in reverse: the server is destroyed before the log is cleared, and the
    // base fixture tears down last.
    void TearDown() override {
        srv.reset();
        LogBuffer::instance().clear();
        KelvoxTest::TearDown();
    }

    // Takes up to kCapacity entries from offset 0 and flattens each to "category level message",
    // with empty text for a missing field; the expected lists in the tests show that entries come
    // newest first.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> out;
        for (const json& e : LogBuffer::instance().getEntries(LogBuffer::kCapacity, 0))
            out.push_back(e.value("category", "") + " " + e.value("level", "") + " " +
                          e.value("message", ""));
        return out;
    }
    std::string logText() const {
        // Dumps the raw entries, so a substring search also covers the fields that logMessages
        // drops.
        return dumpJson(LogBuffer::instance().getEntries(LogBuffer::kCapacity, 0));
    }

    // Every byte of every file under the data folder.
    std::string allDataFiles() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dataDir()))
            if (e.is_regular_file()) all += test::readTextFile(e.path().string());
        return all;
    }

    std::string sessionsDir() const { return dataDir() + "/sessions"; }
    // Creates the session folder and writes sessions/<name>/session.json, the document the session
    // routes read.
    void writeSession(const std::string& name, const json& doc) {
        fs::create_directories(sessionsDir() + "/" + name);
        test::writeTextFile(sessionsDir() + "/" + name + "/session.json", doc.dump(2));
    }
    json readSessionFile(const std::string& name) {
        // json::parse throws on damaged text, so this is used only on documents a route is
        // expected to have written whole.
        return json::parse(test::readTextFile(sessionsDir() + "/" + name + "/session.json"));
    }

    // Held by pointer so TearDown can destroy the server at a chosen point.
    std::unique_ptr<test::RouteTestServer> srv;
};

// ---- vault ------------------------------------------------------------------

TEST_F(DataRoutesTest, VaultStoresRetrievesAndRemovesWithoutShowingOrLoggingSecrets) {
    // Captures the process's own log output, so the secret can be looked for there as well as in
    // LogBuffer.
    test::LogCapture processLog;
    Reply fresh = srv->get("/api/vault");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, (json{{"count", 0},
                                {"entries", json::array()},
                                {"vault_exists", false},
                                {"passphrase_configured", false}}));

    const std::string secret = "s3cret-value-9f2e";
    // A body with no action field is a store.
    Reply stored = srv->post(
        "/api/vault",
        {{"password", "pass-one"}, {"name", "github_token"}, {"service", "GitHub"}, {"value", secret}});
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, (json{{"status", "ok"}}));

    Reply listed = srv->get("/api/vault");
    ASSERT_EQ(listed.body["count"], 1);
    EXPECT_EQ(listed.body["vault_exists"], true);
    const json entry = listed.body["entries"][0];
    EXPECT_EQ(entry["name"], "github_token");
    EXPECT_EQ(entry["service"], "GitHub");
    // The entry has four fields, name and service among them, and none of them is the value; the
    // raw reply text is searched too.
    EXPECT_EQ(entry.size(), 4u) << entry.dump();
    EXPECT_EQ(listed.raw.find(secret), std::string::npos);

    Reply got = srv->post("/api/vault",
                            {{"action", "retrieve"}, {"password", "pass-one"}, {"name", "github_token"}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, (json{{"status", "ok"}, {"value", secret}}));
    EXPECT_EQ(got.header("Cache-Control"), "no-store");

    // The error text is the same for a wrong pass phrase and for a missing name, so the reply does
    // not tell them apart.
    Reply wrong =
        srv->post("/api/vault", {{"action", "retrieve"}, {"password", "other"}, {"name", "github_token"}});
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.body, (json{{"error", "not found or wrong password"}}));

    // Nothing on disk or in either log holds the value; the event log names no entry.
    EXPECT_EQ(allDataFiles().find(secret), std::string::npos);
    EXPECT_FALSE(processLog.contains(secret));
    EXPECT_EQ(logText().find(secret), std::string::npos);
    EXPECT_EQ(logText().find("github_token"), std::string::npos);

    // Removing needs no matching pass phrase; a second remove finds nothing.
    EXPECT_EQ(
        srv->post("/api/vault", {{"action", "remove"}, {"password", "x"}, {"name", "github_token"}}).body,
        (json{{"status", "ok"}}));
    // A remove of a missing name still answers 200, with the error in the body.
    Reply again =
        srv->post("/api/vault", {{"action", "remove"}, {"password", "x"}, {"name", "github_token"}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, (json{{"error", "not found"}}));
    EXPECT_EQ(srv->get("/api/vault").body["count"], 0);

    // Entries come newest first: eight calls give six entries, one retrieve and one remove fewer
    // than were sent.
    EXPECT_EQ(logMessages(), (std::vector<std::string>{
                                 "api info Vault operation: list", "api info Vault operation: remove",
                                 "api info Vault operation: retrieve", "api info Vault operation: list",
                                 "api info Vault operation: store", "api info Vault operation: list"}));
}

TEST_F(DataRoutesTest, VaultRefusesBadRequestsAndChangesNothing) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Each malformed body maps to one status and message. Actions are matched exactly, so "Store"
    // is unknown, and type checks run on both password and name.
    const std::vector<Case> cases = {
        {"{nope", 400, "invalid JSON"},
        {"[1]", 400, "request body must be a JSON object"},
        {R"({"action":"Store","password":"p","name":"a","value":"b"})", 400, "unknown action"},
        {R"({"password":"p","name":"a"})", 400, "name and value required"},
        {R"({"password":"p","value":"b"})", 400, "name and value required"},
        {R"({"action":"retrieve","password":"p"})", 400, "name required"},
        {R"({"password":5,"name":"a","value":"b"})", 400, "password must be a string"},
        {R"({"password":"p","name":{"x":1},"value":"b"})", 400, "name must be a string"},
        // No pass phrase given and none configured; an empty one never seals a secret.
        {R"({"name":"a","value":"b"})", 400, "vault pass phrase not configured"},
        {R"({"action":"initialize"})", 400, "vault pass phrase not configured"},
        {R"({"password":"","name":"a","value":"b"})", 400, "password must not be empty"},
    };
    for (const Case& c : cases) {
        Reply r = srv->postRaw("/api/vault", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    // None of the refusals created the vault file.
    EXPECT_FALSE(fs::exists(dataDir() + "/vault.json"));
}

TEST_F(DataRoutesTest, VaultUsesTheConfiguredPassPhraseWhenTheBodyHasNone) {
    ::setenv("KELVOX_VAULT_PASSPHRASE", "configured-phrase", 1);
    // The store names no pass phrase, so it is sealed with the configured one; retrieving with
    // that phrase written out, or with none, both give "v1".
    EXPECT_EQ(srv->post("/api/vault", {{"name", "k"}, {"value", "v1"}}).body, (json{{"status", "ok"}}));
    EXPECT_EQ(
        srv->post("/api/vault", {{"action", "retrieve"}, {"password", "configured-phrase"}, {"name", "k"}})
            .body["value"],
        "v1");
    EXPECT_EQ(srv->post("/api/vault", {{"action", "retrieve"}, {"name", "k"}}).body["value"], "v1");
    // An entry stored without a service lists it as the empty string.
    EXPECT_EQ(srv->get("/api/vault").body["entries"][0]["service"], "");
}

TEST_F(DataRoutesTest, VaultSecretsNeedAnAdministratorOnceAccountsExist) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-password", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    const std::string admin = srv->keyManager.createSession("root");
    const std::string user = srv->keyManager.createSession("bob");
    const json store = {{"password", "p1"}, {"name", "k"}, {"value", "v"}};
    // An empty token sends no session. Once accounts exist, no session, a non-admin session and an
    // unknown token are all refused the same way for every secret action.
    for (const std::string& token : {std::string(), user, std::string("not-a-session")}) {
        for (const char* action : {"store", "retrieve", "remove"}) {
            json body = store;
            body["action"] = action;
            Reply r = srv->post("/api/vault", body, token);
            EXPECT_EQ(r.status, 403) << action;
            EXPECT_EQ(r.body, (json{{"error", "admin access required"}}));
        }
    }
    // The refusals left no vault file behind.
    EXPECT_FALSE(fs::exists(dataDir() + "/vault.json"));
    EXPECT_EQ(srv->post("/api/vault", store, admin).body, (json{{"status", "ok"}}));
    json retrieve = store;
    retrieve["action"] = "retrieve";
    EXPECT_EQ(srv->post("/api/vault", retrieve, admin).body["value"], "v");
    // Listing stays open to ordinary users.
    EXPECT_EQ(srv->get("/api/vault", user).body["count"], 1);
}

// ---- API registry --------------------------------------------------------------

TEST_F(DataRoutesTest, RegistrySavesWholeEntriesKeepsTheFirstSaveTimeAndListsNoSecrets) {
    // An entry saved earlier, with a creation time to keep and fields a save replaces.
    test::writeTextFile(dataDir() + "/api_registry.json",
                        R"({"weather":{"name":"Old","created_at":"2020-01-02T03:04:05Z",
                            "rate_limit":{"rpm":5},"auth_config":{"header":"X"}}})");
    // A save with only a slug replaces the whole stored entry: name, rate_limit and auth_config
    // fall back to defaults, and only created_at survives.
    EXPECT_EQ(srv->post("/api/api-registry", {{"slug", "weather"}}).body, (json{{"status", "ok"}}));
    // The "update" action saves the same way as the default action.
    EXPECT_EQ(srv
                  ->post("/api/api-registry", {{"action", "update"},
                                               {"slug", "maps"},
                                               {"name", "Maps"},
                                               {"auth_config", {{"key", "q"}}},
                                               {"research_notes", "notes"},
                                               {"endpoints", {{{"path", "/geo"}}}}})
                  .body,
              (json{{"status", "ok"}}));

    // A bare save gives an empty name, bearer auth, status configured, an empty auth_config and
    // endpoints, and a null rate_limit.
    const json stored = json::parse(test::readTextFile(dataDir() + "/api_registry.json"));
    const json& weather = stored["weather"];
    EXPECT_EQ(weather["created_at"], "2020-01-02T03:04:05Z");
    EXPECT_EQ(weather["name"], "");
    EXPECT_EQ(weather["auth_type"], "bearer");
    EXPECT_EQ(weather["status"], "configured");
    EXPECT_EQ(weather["auth_config"], json::object());
    EXPECT_EQ(weather["endpoints"], json::array());
    EXPECT_TRUE(weather["rate_limit"].is_null());
    EXPECT_EQ(stored["maps"]["auth_config"], (json{{"key", "q"}}));

    Reply listed = srv->get("/api/api-registry");
    ASSERT_EQ(listed.body["count"], 2);
    // maps comes first in the listing although it was saved later.
    const json& maps = listed.body["apis"][0];
    EXPECT_EQ(maps["slug"], "maps");
    EXPECT_EQ(maps["endpoints"], (json{{{"path", "/geo"}}}));
    // auth_config, rate_limit and research_notes stay out of the listing; the other ten fields,
    // endpoints among them, are shown.
    for (const char* hidden : {"auth_config", "rate_limit", "research_notes"})
        EXPECT_FALSE(maps.contains(hidden)) << hidden;
    EXPECT_EQ(maps.size(), 10u);
    EXPECT_EQ(listed.body["apis"][1]["slug"], "weather");

    // Removal by action and by DELETE; unknown slugs are "not found".
    EXPECT_EQ(srv->post("/api/api-registry", {{"action", "remove"}, {"slug", "nope"}}).body,
              (json{{"error", "not found"}}));
    EXPECT_EQ(srv->post("/api/api-registry", {{"action", "remove"}, {"slug", "maps"}}).body,
              (json{{"status", "ok"}}));
    EXPECT_EQ(srv->del("/api/api-registry/nope").body, (json{{"error", "not found"}}));
    EXPECT_EQ(srv->del("/api/api-registry/weather").body, (json{{"ok", true}}));
    EXPECT_EQ(srv->get("/api/api-registry").body, (json{{"apis", json::array()}, {"count", 0}}));

    // There are four entries, newest first, for the eight calls above: listing logs nothing, and
    // only one remove and one delete appear.
    const std::vector<std::string> log = logMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"api info Vault operation: api_registry_delete",
                                             "api info Vault operation: api_registry_remove",
                                             "api info Vault operation: api_registry_save",
                                             "api info Vault operation: api_registry_save"}));

    // Each refused body answers 400 with its own message, and the count afterwards shows that none
    // of them saved anything.
    for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
             {"{x", "invalid JSON"},
             {"{}", "slug required"},
             {R"({"slug":"s","name":7})", "name must be a string"}}) {
        Reply r = srv->postRaw("/api/api-registry", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, (json{{"error", error}})) << body;
    }
    EXPECT_EQ(srv->get("/api/api-registry").body["count"], 0);
}

// ---- saved sessions --------------------------------------------------------------

TEST_F(DataRoutesTest, SessionListCountsStoredMessagesAndSkipsFoldersWithoutADocument) {
    // With nothing saved, the list is an empty array.
    EXPECT_EQ(srv->get("/api/sessions").body, json::array());

    // The session holds three messages including the system one, and message_count counts every
    // stored message.
    writeSession("good", {{"mode", "Agent"},
                          {"messages",
                           {{{"role", "system"}, {"content", "s"}},
                            {{"role", "user"}, {"content", "hi"}},
                            {{"role", "assistant"}, {"content", "yo"}}}}});
    // A folder without session.json and a loose file are skipped. The folder with unreadable JSON
    // is still listed, with message_count 0, so two sessions come back.
    fs::create_directories(sessionsDir() + "/empty-folder");
    fs::create_directories(sessionsDir() + "/broken");
    test::writeTextFile(sessionsDir() + "/broken/session.json", "{not json");
    test::writeTextFile(sessionsDir() + "/stray-file", "x");

    Reply r = srv->get("/api/sessions");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), 2u) << r.raw;
    const auto nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (const json& s : r.body) {
        const std::string name = s["name"];
        // size is the document's byte count, and modified is in seconds since the epoch, allowed
        // to be a minute off now.
        const auto size = fs::file_size(sessionsDir() + "/" + name + "/session.json");
        EXPECT_EQ(s["size"], size) << name;
        EXPECT_NEAR(s["modified"].get<double>(), static_cast<double>(nowSeconds), 60) << name;
        EXPECT_EQ(s["message_count"], name == "good" ? 3 : 0) << name;
    }
}

TEST_F(DataRoutesTest, SessionReadGivesTheDocumentFormAndRefusesBadNames) {
    // Stored total_prompt_tokens and total_completion_tokens come back as prompt_tokens and
    // completion_tokens; messages, with their reasoning and tool calls, come back unchanged.
    writeSession(
        "work",
        {{"mode", "Plan"},
         {"total_prompt_tokens", 120},
         {"total_completion_tokens", 30},
         {"messages",
          {{{"role", "user"}, {"content", "list files"}},
           {{"role", "assistant"},
            {"content", ""},
            {"reasoning_content", "thinking..."},
            {"tool_calls", {{{"id", "c1"}, {"name", "list_dir"}, {"arguments", "{\"path\":\".\"}"}}}}},
           {{"role", "tool"}, {"content", "a.txt"}, {"tool_call_id", "c1"}}}}});
    Reply r = srv->get("/api/sessions/work");
    ASSERT_EQ(r.status, 200);
    // The file's own time of change, in milliseconds.
    const auto changed = fs::last_write_time(sessionsDir() + "/work/session.json");
    const auto changedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::file_clock::to_sys(changed).time_since_epoch())
                               .count();
    // Compared exactly, then erased, so the rest of the reply can be compared as one document.
    EXPECT_EQ(r.body["modified_ms"], changedMs);
    r.body.erase("modified_ms");
    const json expected = {
        {"name", "work"},
        {"mode", "Plan"},
        {"prompt_tokens", 120},
        {"completion_tokens", 30},
        {"messages",
         {{{"role", "user"}, {"content", "list files"}},
          {{"role", "assistant"},
           {"content", ""},
           {"reasoning_content", "thinking..."},
           {"tool_calls", {{{"id", "c1"}, {"name", "list_dir"}, {"arguments", "{\"path\":\".\"}"}}}}},
          {{"role", "tool"}, {"content", "a.txt"}, {"tool_call_id", "c1"}}}}};
    EXPECT_EQ(r.body, expected);
    // A read leaves one debug entry in the chat category.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"chat debug Session loaded: work"});

    fs::create_directories(sessionsDir() + "/hollow");
    // A folder with no document is not found, like a name with no folder, which answers 404.
    EXPECT_EQ(srv->get("/api/sessions/hollow").body, (json{{"error", "session not found"}}));
    EXPECT_EQ(srv->get("/api/sessions/missing").status, 404);

    test::writeTextFile(sessionsDir() + "/hollow/session.json", "[1,2");
    Reply damaged = srv->get("/api/sessions/hollow");
    // A document that fails to parse is a 500, distinct from not found.
    EXPECT_EQ(damaged.status, 500);
    EXPECT_EQ(damaged.body, (json{{"error", "failed to load session"}}));

    // A session one level up must stay out of reach.
    fs::create_directories(dataDir() + "/x");
    test::writeTextFile(dataDir() + "/x/session.json", R"({"messages":[]})");
    // ..%2Fx decodes to ../x, which would reach the x folder set up above. It, a lone dot and a
    // name holding .. such as a..b are all refused with 400.
    for (const char* path : {"/api/sessions/..%2Fx", "/api/sessions/.", "/api/sessions/a..b"}) {
        Reply bad = srv->get(path);
        EXPECT_EQ(bad.status, 400) << path;
        EXPECT_EQ(bad.body, (json{{"error", "invalid session name"}})) << path;
    }
}

TEST_F(DataRoutesTest, SessionAppendCreatesOrExtendsButNeverReplacesADamagedDocument) {
    // A first append creates the session in Question mode with zero tokens, and a message sent
    // without a role is stored as a user message.
    EXPECT_EQ(srv->post("/api/sessions/append", {{"session", "fresh"}, {"content", "hello"}}).body,
              (json{{"saved", true}}));
    Reply created = srv->get("/api/sessions/fresh");
    EXPECT_EQ(created.body["mode"], "Question");
    EXPECT_EQ(created.body["prompt_tokens"], 0);
    EXPECT_EQ(created.body["messages"], (json{{{"role", "user"}, {"content", "hello"}}}));

    EXPECT_EQ(
        srv->post("/api/sessions/append", {{"session", "fresh"}, {"role", "assistant"}, {"content", "hi"}})
            .status,
        200);
    // The second append extends the stored list to two messages.
    EXPECT_EQ(readSessionFile("fresh")["messages"].size(), 2u);

    fs::create_directories(sessionsDir() + "/damaged");
    test::writeTextFile(sessionsDir() + "/damaged/session.json", "{\"messages\": [truncated");
    // The append answers 500 and adds no message.
    Reply refused = srv->post("/api/sessions/append", {{"session", "damaged"}, {"content", "x"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, (json{{"error", "failed to load session"}}));
    // The damaged text survives (set aside by the store) and no new document replaced it.
    bool keptAside = false;
    // Any file in the folder that holds the damaged text counts, whatever name the store gave it.
    for (const auto& e : fs::directory_iterator(sessionsDir() + "/damaged"))
        keptAside |= test::readTextFile(e.path().string()) == "{\"messages\": [truncated";
    EXPECT_TRUE(keptAside);
    EXPECT_FALSE(fs::exists(sessionsDir() + "/damaged/session.json"));

    struct Case {
        std::string body;
        std::string error;
    };
    // Invalid bodies answer 400, and neither the named session s nor a folder reached through
    // ../up may exist afterwards.
    for (const Case& c :
         std::vector<Case>{{"{", "invalid JSON"},
                           {R"({"content":"x"})", "session required"},
                           {R"({"session":"../up"})", "invalid session name"},
                           {R"({"session":7})", "session must be a string"},
                           {R"({"session":"s","content":["x"]})", "content must be a string"}}) {
        Reply r = srv->postRaw("/api/sessions/append", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    EXPECT_FALSE(fs::exists(sessionsDir() + "/s"));
    EXPECT_FALSE(fs::exists(dataDir() + "/up"));
}

TEST_F(DataRoutesTest, SessionRenameMovesTheWholeFolderAndNeverReplacesAnExistingName) {
    writeSession("old", {{"messages", {{{"role", "user"}, {"content", "m"}}}}});
    test::writeTextFile(sessionsDir() + "/old/memory.json", "{}");
    writeSession("taken", {{"messages", json::array()}});
    // A plain file with the target name blocks a rename just as a session does.
    test::writeTextFile(sessionsDir() + "/plain-file", "x");

    struct Case {
        json body;
        int status;
        std::string error;
    };
    // Renaming onto itself, onto a session or onto a file is 409, and a missing source is 404. An
    // absent target, or a name such as ../x, a/b, a..b or a lone dot, is 400.
    const std::vector<Case> refusals = {
        {{{"from", "old"}, {"to", "old"}}, 409, "a session with that name already exists"},
        {{{"from", "old"}, {"to", "taken"}}, 409, "a session with that name already exists"},
        {{{"from", "old"}, {"to", "plain-file"}}, 409, "a session with that name already exists"},
        {{{"from", "ghost"}, {"to", "new"}}, 404, "session not found"},
        {{{"from", "old"}}, 400, "from and to required"},
        {{{"from", "old"}, {"to", "../x"}}, 400, "invalid session name"},
        {{{"from", "old"}, {"to", "a/b"}}, 400, "invalid session name"},
        {{{"from", "a..b"}, {"to", "new"}}, 400, "invalid session name"},
        {{{"from", "."}, {"to", "new"}}, 400, "invalid session name"},
    };
    for (const Case& c : refusals) {
        Reply r = srv->post("/api/sessions/rename", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body.dump();
    }
    // The refused renames left taken untouched.
    EXPECT_EQ(readSessionFile("taken")["messages"].size(), 0u);

    EXPECT_EQ(srv->post("/api/sessions/rename", {{"from", "old"}, {"to", "new"}}).body,
              (json{{"renamed", true}}));
    EXPECT_FALSE(fs::exists(sessionsDir() + "/old"));
    EXPECT_EQ(readSessionFile("new")["messages"][0]["content"], "m");
    // memory.json moved with the folder, so a rename takes everything in it, not just the
    // document.
    EXPECT_TRUE(fs::exists(sessionsDir() + "/new/memory.json"));
}

TEST_F(DataRoutesTest, DeletingAMessageTakesItsToolResultsAlongAndCountsVisibleMessages) {
    // Visible messages skip the system and tool entries, so the indices are q 0, calling 1 and
    // done 2; index 3 is past the end.
    const json messages = {
        {{"role", "system"}, {"content", "sys"}},
        {{"role", "user"}, {"content", "q"}},
        {{"role", "assistant"},
         {"content", "calling"},
         {"tool_calls",
          {{{"id", "c1"}, {"name", "read_file"}, {"arguments", "{}"}},
           {{"id", "c2"}, {"name", "list_dir"}, {"arguments", "{}"}}}}},
        {{"role", "tool"}, {"content", "r1"}, {"tool_call_id", "c1"}},
        {{"role", "tool"}, {"content", "r2"}, {"tool_call_id", "c2"}},
        {{"role", "assistant"}, {"content", "done"}},
    };
    writeSession("s", {{"messages", messages}, {"last_response_id", "resp_1"}, {"last_submitted_count", 6}});
    const std::string before = test::readTextFile(sessionsDir() + "/s/session.json");

    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Negative and missing indices share one message, and a string index is a type error.
    for (const Case& c : std::vector<Case>{
             {R"({"session":"s","visible_index":3})", 404, "message not found"},
             {R"({"session":"s","visible_index":-1})", 400, "session and visible_index required"},
             {R"({"session":"s"})", 400, "session and visible_index required"},
             {R"({"visible_index":0})", 400, "session and visible_index required"},
             {R"({"session":"s","visible_index":"1"})", 400, "visible_index must be an integer"},
             {R"({"session":"../s","visible_index":0})", 400, "invalid session name"},
             {R"({"session":"none","visible_index":0})", 404, "session not found"},
         }) {
        Reply r = srv->postRaw("/api/sessions/delete-message", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    // Every refusal left the document byte for byte as written.
    EXPECT_EQ(test::readTextFile(sessionsDir() + "/s/session.json"), before);

    // Deleting index 1 removes "calling" and the two tool results that answer its calls c1 and c2.
    // That leaves q and done visible, hence message_count 2.
    Reply r = srv->post("/api/sessions/delete-message", {{"session", "s"}, {"visible_index", 1}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (json{{"deleted", true}, {"message_count", 2}}));
    const json doc = readSessionFile("s");
    std::vector<std::string> left;
    for (const json& m : doc["messages"]) left.push_back(m["content"]);
    EXPECT_EQ(left, (std::vector<std::string>{"sys", "q", "done"}));
    // The model's stored chain still holds the removed turn: the next run resends everything.
    EXPECT_FALSE(doc.contains("last_response_id"));
    EXPECT_FALSE(doc.contains("last_submitted_count"));
}

TEST_F(DataRoutesTest, SessionDeleteRemovesTheFolderOnlyInsideTheSessionsFolder) {
    writeSession("gone", {{"messages", json::array()}});
    test::writeTextFile(sessionsDir() + "/gone/todos.json", "[]");
    fs::create_directories(dataDir() + "/x");
    // Each traversal form is refused, and the x folder and the sessions folder are both still
    // there.
    for (const char* path : {"/api/sessions/..%2Fx", "/api/sessions/.", "/api/sessions/a..b"}) {
        Reply bad = srv->del(path);
        EXPECT_EQ(bad.status, 400) << path;
        EXPECT_EQ(bad.body, (json{{"error", "invalid session name"}})) << path;
    }
    EXPECT_TRUE(fs::exists(dataDir() + "/x"));
    EXPECT_TRUE(fs::exists(sessionsDir()));

    // While a run holds the session it stays, whole.
    {
        std::string error;
        // A lock taken through SessionManager on the same sessions folder is what the route sees
        // as a running chat; it is held until running leaves scope.
        const SessionLock running = SessionManager(sessionsDir()).lock("gone", error);
        ASSERT_TRUE(running.held()) << error;
        Reply busy = srv->del("/api/sessions/gone");
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(busy.body, (json{{"error", "the session is in use by a running chat; stop it first"}}));
        EXPECT_TRUE(fs::exists(sessionsDir() + "/gone/todos.json"));
    }
    // With the lock gone, the delete goes through and removes the whole folder.
    EXPECT_EQ(srv->del("/api/sessions/gone").body, (json{{"deleted", true}}));
    EXPECT_FALSE(fs::exists(sessionsDir() + "/gone"));
    EXPECT_EQ(srv->del("/api/sessions/gone").body, (json{{"error", "session not found"}}));
    // Six delete calls leave one entry: only the delete that removed the folder is logged.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"chat info Session deleted: gone"});
}

// ---- usage and tokens -------------------------------------------------------------

TEST_F(DataRoutesTest, TokenRoutesReportTheFixedBalanceAndTheServerCounters) {
    // The balance reply is fixed, with -1 for both balance and lifetime usage in local mode.
    EXPECT_EQ(srv->get("/api/tokens/balance").body,
              (json{{"balance", -1}, {"lifetime_usage", -1}, {"mode", "local"}}));
    const json zero = {{"session_completion_tokens", 0}, {"session_prompt_tokens", 0}, {"session_total", 0}};
    EXPECT_EQ(srv->get("/api/tokens/usage").body, zero);
    // The counters live on the test server and the route reads them per request: 100 prompt and 20
    // completion tokens report a total of 120.
    srv->sessionPromptTokens += 100;
    srv->sessionCompletionTokens += 20;
    EXPECT_EQ(
        srv->get("/api/tokens/usage").body,
        (json{{"session_completion_tokens", 20}, {"session_prompt_tokens", 100}, {"session_total", 120}}));
}

TEST_F(DataRoutesTest, UsageHistoryPicksTheWindowFromHoursOrDays) {
    // With no usage file, even the unfiltered query returns an empty array.
    EXPECT_EQ(srv->get("/api/usage/history?days=0").body, json::array());

    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Ages in hours, oldest last; then two records without a usable time.
    json records = json::array();
    // Each record is also 60 seconds older than its hour mark, so none sits exactly on a window
    // edge.
    for (const int hoursAgo : {0, 5, 48, 240, 960})
        records.push_back(
            {{"timestamp", now - hoursAgo * 3600 - 60}, {"model", "m" + std::to_string(hoursAgo)}});
    records.push_back({{"model", "untimed"}});
    records.push_back({{"timestamp", "yesterday"}, {"model", "text-time"}});
    test::writeTextFile(dataDir() + "/usage.json", records.dump());

    struct Case {
        const char* query;
        std::vector<std::string> models;
    };
    // The default window keeps the 240-hour record and drops the 960-hour one; records without a
    // numeric time fall outside any window.
    const std::vector<std::string> month = {"m0", "m5", "m48", "m240"};
    // hours=0, an unparsable hours or days, and a days value too large to use all give the default
    // window, and an unparsable hours wins over a valid days=1. %2024xyz decodes to " 24xyz" and
    // reads as 24 hours, keeping m0 and m5 but not m48. days=7 matches hours=168. days=0 applies
    // no window and also returns the untimed records.
    const std::vector<Case> cases = {
        {"", month},
        {"?hours=1", {"m0"}},
        {"?hours=6", {"m0", "m5"}},
        {"?hours=0", month},
        {"?hours=abc&days=1", month},
        {"?hours=%2024xyz", {"m0", "m5"}},
        {"?days=7", {"m0", "m5", "m48"}},
        {"?hours=168", {"m0", "m5", "m48"}},
        {"?days=abc", month},
        {"?days=99999999999", month},
        {"?days=100000000", {"m0", "m5", "m48", "m240", "m960"}},
        {"?days=0", {"m0", "m5", "m48", "m240", "m960", "untimed", "text-time"}},
    };
    // Each query's models must come back in the order they were written to the file.
    for (const Case& c : cases) {
        Reply r = srv->get(std::string("/api/usage/history") + c.query);
        ASSERT_TRUE(r.body.is_array()) << c.query;
        std::vector<std::string> models;
        for (const json& rec : r.body) models.push_back(rec["model"]);
        EXPECT_EQ(models, c.models) << c.query;
    }
}

}  // namespace
}  // namespace kelvox
