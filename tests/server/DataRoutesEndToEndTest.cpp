// The data routes through the real binary: the sign-in gate in front, the
// rows and files they leave behind checked from outside.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Json.h"
#include "security/MasterKeyManager.h"
#include "support/TestEnv.h"

// The launcher of the real binary comes with the server frame's test support;
// until it is there, this test reports itself skipped.
#if __has_include("support/ServerLauncher.h")
#include "support/ServerLauncher.h"
// Defined only when the launcher header can be included; the test body runs when it is set and
// skips otherwise.
#define KELVOX_HAVE_SERVER_LAUNCHER 1
#endif

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class DataRoutesEndToEndTest : public test::KelvoxTest {
protected:
    // Rows of `sql` read from kelvox.db over a connection of the test's own.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3* db = nullptr;
        // The test opens kelvox.db read-only on a connection of its own, so its checks see only
        // what the server committed and cannot change it.
        EXPECT_EQ(sqlite3_open_v2((dataDir() + "/kelvox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // A failed prepare leaves st null; the EXPECT above records the failure and the loop then
        // yields no rows.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                // Every column is read as text, so numbers compare as strings such as "1", and SQL
                // NULL becomes the word NULL.
                row.push_back(text ? text : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    // Reads every regular file under the data folder, recursively, into one string, so a single
    // find shows whether the secret is anywhere on disk.
    std::string allDataFiles() const {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dataDir()))
            if (e.is_regular_file()) all += test::readTextFile(e.path().string());
        return all;
    }
    static json body(const httplib::Result& r) {
        EXPECT_TRUE(r);
        // A failed request is recorded and yields a null json, so later lookups compare against
        // null instead of dereferencing an empty result.
        return r ? parseJsonOrDiscarded(r->body) : json();
    }
};

TEST_F(DataRoutesEndToEndTest, VaultSessionsKnowledgeUsageAndConsoleBehindTheGate) {
#ifndef KELVOX_HAVE_SERVER_LAUNCHER
    GTEST_SKIP() << "tests/support/ServerLauncher.h is not there yet";
#else
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-password", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    std::string admin, user;
    {
        MasterKeyManager sessions;  // written through to sessions.json, loaded by
                                    // the server at start
        admin = sessions.createSession("root");
        user = sessions.createSession("bob");
    }
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // One record is two days old and one is ten minutes old, so the one-hour query keeps only
    // "new", while days=0 applies no window and returns both.
    test::writeTextFile(dataDir() + "/usage.json",
                        json::array({{{"timestamp", now - 2 * 86400}, {"model", "old"}},
                                     {{"timestamp", now - 600}, {"model", "new"}}})
                            .dump());

    // The server runs as its own process on the test's home and workspace, with a vault pass
    // phrase in its environment so requests may leave the password out.
    test::ServerLauncher srv(
        {.home = home, .workspace = workspace, .env = {{"KELVOX_VAULT_PASSPHRASE", "configured-phrase"}}});
    // The server's stderr explains a failed start.
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    // The gate: no session, no data.
    EXPECT_EQ(srv.get("/api/vault")->status, 401);
    EXPECT_EQ(srv.get("/api/sessions")->status, 401);

    // Vault: the value is sealed with the configured pass phrase and only an
    // administrator handles it.
    const std::string secret = "e2e-secret-7c1d";
    // An ordinary user may not store; the administrator's store just after it sends no password
    // and is sealed with the configured phrase.
    EXPECT_EQ(srv.post("/api/vault", {{"name", "deploy_key"}, {"value", secret}}, user)->status, 403);
    EXPECT_EQ(
        body(srv.post("/api/vault", {{"name", "deploy_key"}, {"service", "ci"}, {"value", secret}}, admin)),
        (json{{"status", "ok"}}));
    // Listing is open to ordinary users and shows names, not values.
    json listed = body(srv.get("/api/vault", user));
    EXPECT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["entries"][0]["name"], "deploy_key");
    auto got = srv.post("/api/vault", {{"action", "retrieve"}, {"name", "deploy_key"}}, admin);
    EXPECT_EQ(body(got)["value"], secret);
    EXPECT_EQ(got->get_header_value("Cache-Control"), "no-store");
    // A wrong pass phrase gets the same 404 as a missing entry.
    EXPECT_EQ(
        srv.post("/api/vault", {{"action", "retrieve"}, {"password", "wrong"}, {"name", "deploy_key"}}, admin)
            ->status,
        404);

    // Sessions: append, rename, read, trim, delete.
    EXPECT_EQ(body(srv.post("/api/sessions/append", {{"session", "s1"}, {"content", "hello"}}, user)),
              (json{{"saved", true}}));
    EXPECT_EQ(body(srv.post("/api/sessions/append",
                            {{"session", "s1"}, {"role", "assistant"}, {"content", "hi"}}, user))["saved"],
              true);
    // Renaming a session to its own name counts as taking an existing name and is refused with
    // 409.
    EXPECT_EQ(srv.post("/api/sessions/rename", {{"from", "s1"}, {"to", "s1"}}, user)->status, 409);
    EXPECT_EQ(body(srv.post("/api/sessions/rename", {{"from", "s1"}, {"to", "s2"}}, user)),
              (json{{"renamed", true}}));
    json session = body(srv.get("/api/sessions/s2", user));
    EXPECT_EQ(session["mode"], "Question");
    EXPECT_EQ(session["messages"].size(), 2u);
    // Index 0 removes "hello", leaving one message, which the listing below confirms.
    EXPECT_EQ(body(srv.post("/api/sessions/delete-message", {{"session", "s2"}, {"visible_index", 0}}, user)),
              (json{{"deleted", true}, {"message_count", 1}}));
    json list = body(srv.get("/api/sessions", user));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "s2");
    EXPECT_EQ(list[0]["message_count"], 1);
    EXPECT_EQ(body(srv.del("/api/sessions/s2", user)), (json{{"deleted", true}}));
    EXPECT_FALSE(fs::exists(dataDir() + "/sessions/s2"));

    // Knowledge base: the row as written, and deletion for administrators only.
    const std::string id = body(srv.post("/api/articles", {{"title", "Notes"}, {"tags", {"x"}}}, user))["id"];
    // created_at = updated_at reads back as "1" when both times match; tags are stored as JSON
    // text, and created_by is the account of the session that made the row.
    EXPECT_EQ(rows("SELECT title, tags, created_by, created_at = updated_at FROM "
                   "articles"),
              (std::vector<std::vector<std::string>>{{"Notes", R"(["x"])", "bob", "1"}}));
    EXPECT_EQ(body(srv.get("/api/articles/" + id, user))["tags"], json{"x"});
    EXPECT_EQ(srv.del("/api/articles/" + id, user)->status, 403);
    EXPECT_EQ(body(srv.del("/api/articles/" + id, admin)), (json{{"deleted", true}}));

    // Usage and tokens.
    EXPECT_EQ(body(srv.get("/api/tokens/balance", user)),
              (json{{"balance", -1}, {"lifetime_usage", -1}, {"mode", "local"}}));
    // Nothing in this test adds to the server's session counters, so the total stays 0.
    EXPECT_EQ(body(srv.get("/api/tokens/usage", user))["session_total"], 0);
    json recent = body(srv.get("/api/usage/history?hours=1", user));
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["model"], "new");
    EXPECT_EQ(body(srv.get("/api/usage/history?days=0", user)).size(), 2u);

    // SQL console: administrators only, one statement, no transaction left open.
    EXPECT_EQ(srv.post("/api/db/query", {{"sql", "SELECT 1"}}, user)->status, 403);
    // Parameters bind by position, and the integer 7 comes back as the text "7" in the rows.
    EXPECT_EQ(body(srv.post("/api/db/query", {{"sql", "SELECT ?1 AS a"}, {"params", {7}}}, admin)),
              (json{{"rows", {{{"a", "7"}}}}, {"count", 1}}));
    EXPECT_EQ(srv.post("/api/db/query", {{"sql", "BEGIN"}}, admin)->status, 400);
    EXPECT_EQ(body(srv.post("/api/db/query",
                            {{"sql",
                              "INSERT INTO articles (id, title, created_at, "
                              "updated_at) VALUES ('c', 't', 1, 1)"}},
                            admin)),
              (json{{"changes", 1}}));
    // The admin's delete removed the article, so only the console's row "c" is left.
    EXPECT_EQ(rows("SELECT id FROM articles"), (std::vector<std::vector<std::string>>{{"c"}}));

    // The event log has the operations and neither the secret nor the entry name.
    const auto events = rows(
        "SELECT message FROM event_log WHERE message LIKE "
        "'Vault operation:%' ORDER BY id");
    EXPECT_GE(events.size(), 3u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM event_log WHERE message LIKE "
                   "'%deploy_key%' OR details LIKE '%deploy_key%' "
                   "OR message LIKE '%" +
                   secret + "%' OR details LIKE '%" + secret + "%'"),
              (std::vector<std::vector<std::string>>{{"0"}}));
    // Only the admin's two console statements that ran, the SELECT and the INSERT, count as
    // executed; the user's refused query and the BEGIN add none.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM event_log WHERE category = 'db' AND "
                   "message = 'Query executed'"),
              (std::vector<std::vector<std::string>>{{"2"}}));

    // Stopping first means the scans below see the files and output the server had when it exited.
    srv.stop();
    EXPECT_EQ(allDataFiles().find(secret), std::string::npos);
    // The secret must also be absent from both output streams of the process.
    EXPECT_EQ(srv.stdoutText().find(secret), std::string::npos);
    EXPECT_EQ(srv.stderrText().find(secret), std::string::npos);
#endif
}

}  // namespace
}  // namespace kelvox
