/*
 * Exercises the database console route /api/db/query on a test server that registers only the
 * database routes. Each test starts with the database singleton initialized and the log buffer
 * empty, then sends SQL through the route. The helpers articleCount and addArticle go straight to
 * the singleton, so setup and checks never pass through the route under test. queryLog keeps only
 * the "db" log entries, which shows what the route recorded. The tests cover who may reach the
 * console, the reply shapes for reads and writes, refused statements, row and byte caps, the time
 * limit and logging.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "security/MasterKeyManager.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::Reply;

// Fixture whose SetUp and TearDown run in mirrored order. The store is opened before the server
// starts and is closed only after the server is gone.
class DbRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // The store must be open before any route can run a query against it.
        Database::instance().init();
        // The buffer is cleared so queryLog sees only entries written by the current test.
        LogBuffer::instance().clear();
        srv = std::make_unique<test::RouteTestServer>();
        registerDBRoutes(srv->server(), srv->context());
        srv->start();
    }
    void TearDown() override {
        // Destroying the server first stops request handling before the store it queries is
        // closed.
        srv.reset();
        Database::instance().close();
        LogBuffer::instance().clear();
        KelvoxTest::TearDown();
    }

    // A null params omits the "params" key entirely, and an empty token sends the request without
    // a session.
    Reply query(const std::string& sql, const json& params = nullptr, const std::string& token = {}) {
        json body = {{"sql", sql}};
        if (!params.is_null()) body["params"] = params;
        return srv->post("/api/db/query", body, token);
    }
    // Counts rows through the singleton rather than the route, so the result does not depend on
    // the console's own replies.
    std::int64_t articleCount() {
        return Database::instance().queryOne("SELECT COUNT(*) AS n FROM articles")["n"].get<std::int64_t>();
    }
    void addArticle(const std::string& id) {
        // Each inserted row has title 't' and both timestamps set to 1. A repeated id fails on the
        // articles key.
        Database::instance().execute(
            "INSERT INTO articles (id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", {id});
    }
    // Reads up to kCapacity entries and keeps those whose category is "db", which is where
    // successful console queries are recorded.
    std::vector<json> queryLog() {
        std::vector<json> out;
        for (const json& e : LogBuffer::instance().getEntries(LogBuffer::kCapacity, 0))
            if (e.value("category", "") == "db") out.push_back(e);
        return out;
    }

    std::unique_ptr<test::RouteTestServer> srv;
};

// Creates one administrator and one ordinary account. After that, only the administrator's session
// may use the console.
TEST_F(DbRoutesTest, OnlyAdministratorsReachTheConsoleOnceAccountsExist) {
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-password", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    const std::string admin = srv->keyManager.createSession("root");
    const std::string user = srv->keyManager.createSession("bob");
    addArticle("a1");
    // An empty token, a non-administrator session and an unknown token must all be refused in the
    // same way.
    for (const std::string& token : {std::string(), user, std::string("forged")}) {
        for (const std::string& body :
             {std::string(R"({"sql":"DELETE FROM articles"})"), std::string("{not json")}) {
            // postRaw sends the text unparsed. Malformed JSON still gets 403 rather than 400, so
            // the access check runs before the body is parsed.
            Reply r = srv->postRaw("/api/db/query", body, token);
            EXPECT_EQ(r.status, 403) << token << " " << body;
            EXPECT_EQ(r.body, (json{{"error", "admin access required"}}));
        }
    }
    EXPECT_EQ(articleCount(), 1);
    // Refused requests leave no log entry, and the article added above survives every attempt.
    EXPECT_TRUE(queryLog().empty());
    // The administrator's DELETE removes the one row and reports {"changes":1}.
    EXPECT_EQ(query("DELETE FROM articles", nullptr, admin).body, (json{{"changes", 1}}));
}

// No account exists here, so requests without a token reach the console.
TEST_F(DbRoutesTest, ReadsAnswerRowsWritesAnswerChangeCountsAndParametersBindAsText) {
    addArticle("a1");
    addArticle("a2");
    struct Case {
        std::string sql;
        json params;
        json reply;
    };
    // Parameters bind as text: 2 becomes "2", null becomes "null", and an object becomes its JSON
    // text. A params value that is not an array is ignored. Reads reply with rows and count, while
    // writes and DDL reply with changes only.
    const std::vector<Case> cases = {
        {"SELECT 1 AS a", nullptr, {{"rows", {{{"a", 1}}}}, {"count", 1}}},
        {"SELECT ?1 AS a, ?2 AS b, ?3 AS c, ?4 AS d",
         {"x", 2, nullptr, {{"k", true}}},
         {{"rows", {{{"a", "x"}, {"b", "2"}, {"c", "null"}, {"d", "{\"k\":true}"}}}}, {"count", 1}}},
        {"SELECT 1 AS a", "not-an-array", {{"rows", {{{"a", 1}}}}, {"count", 1}}},
        // What SQLite reports as read-only is a read, however it is spelled.
        {"\n\tselect id from articles order by id",
         nullptr,
         {{"rows", {{{"id", "a1"}}, {{"id", "a2"}}}}, {"count", 2}}},
        {"WITH t(x) AS (SELECT 1) SELECT x FROM t", nullptr, {{"rows", {{{"x", 1}}}}, {"count", 1}}},
        {"SELECT id, updated_at FROM articles WHERE id = ?1",
         {"a2"},
         {{"rows", {{{"id", "a2"}, {"updated_at", 1}}}}, {"count", 1}}},
        {"PRAGMA table_info(schema_version)", nullptr, nullptr},  // rows; checked below
        {"UPDATE articles SET title = ?1 WHERE id = ?2", {"new", "a1"}, {{"changes", 1}}},
        {"DELETE FROM articles WHERE id = ?1", {"nothing"}, {{"changes", 0}}},
        {"INSERT INTO articles (id, title, created_at, updated_at) VALUES ('a3', 'x', 2, 2)",
         nullptr,
         {{"changes", 1}}},
        // A statement that changes no row reports 0, not the count of the last insert.
        {"CREATE TABLE scratch (x) -- trailing comment", nullptr, {{"changes", 0}}},
        {"DROP TABLE scratch;", nullptr, {{"changes", 0}}},
    };
    for (const Case& c : cases) {
        Reply r = query(c.sql, c.params);
        EXPECT_EQ(r.status, 200) << c.sql << " " << r.raw;
        if (c.reply.is_null()) {
            EXPECT_GT(r.body["count"].get<int>(), 0) << c.sql;
        } else {
            EXPECT_EQ(r.body, c.reply) << c.sql;
        }
    }
    // Confirms that the UPDATE case really wrote the new title.
    EXPECT_EQ(Database::instance().queryOne("SELECT title FROM articles WHERE id = 'a1'")["title"], "new");
    // The store holds a1, a2 and the inserted a3, because the DELETE case matched nothing.
    EXPECT_EQ(articleCount(), 3);
}

// Every case below must fail without touching the store or leaving the connection inside a
// transaction.
TEST_F(DbRoutesTest, RefusedStatementsChangeNothingAndLeaveNoTransactionOpen) {
    addArticle("a1");
    struct Case {
        std::string sql;
        int status;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"", 400, "sql required"},
        {"SELECT 1; DELETE FROM articles", 400, "only one statement per request"},
        {"INSERT INTO articles (id, title, created_at, updated_at) VALUES ('r', 'x', 1, 1) RETURNING id", 400,
         "statements that write and return rows are not supported"},
        {"BEGIN", 400, "statement not allowed"},
        {"SAVEPOINT sp", 400, "statement not allowed"},
        {"ATTACH DATABASE 'other.db' AS other", 400, "statement not allowed"},
        {"PRAGMA user_version = 99", 400, "statement not allowed"},
        {"PRAGMA journal_mode = DELETE", 400, "statement not allowed"},
        {"PRAGMA writable_schema", 400, "statement not allowed"},
        {"SELECT fts3_tokenizer('simple')", 400, "statement not allowed"},
        {"SELECT hex(fts3_tokenizer('x', x'0000000000000000'))", 400, "statement not allowed"},
        {"SELECT load_extension('/nonexistent')", 400, "statement not allowed"},
        // The statement's own faults are the caller's, with SQLite's reason.
        {"SELEKT 1", 400, "SQL prepare: "},
        {"SELECT nope FROM nowhere", 400, "SQL prepare: no such table"},
        {"-- only a comment", 400, "the text holds no statement"},
        {"INSERT INTO articles (id, title, created_at, updated_at) VALUES ('a1', 'dup', 1, 1)", 400,
         "SQL exec: UNIQUE constraint failed"},
    };
    for (const Case& c : cases) {
        Reply r = query(c.sql);
        EXPECT_EQ(r.status, c.status) << c.sql << " " << r.raw;
        ASSERT_TRUE(r.body.is_object() && r.body["error"].is_string()) << c.sql << " " << r.raw;
        // rfind with position 0 returns 0 only when the error text starts with errorStart, so this
        // is a prefix test.
        EXPECT_EQ(r.body["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << c.sql << " " << r.raw;
    }
    // Faults in the body's shape get exact messages: unparsable text, a JSON value that is not an
    // object, and a non-string sql.
    for (const auto& [body, error] :
         std::vector<std::pair<std::string, std::string>>{{"{x", "invalid JSON"},
                                                          {"[]", "request body must be a JSON object"},
                                                          {R"({"sql":1})", "sql must be a string"}}) {
        Reply r = srv->postRaw("/api/db/query", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, (json{{"error", error}})) << body;
    }
    // After all the refusals, the row count, user_version and journal mode are unchanged, and no
    // other.db file appeared in the data folder.
    EXPECT_EQ(articleCount(), 1);
    EXPECT_EQ(Database::instance().queryOne("PRAGMA user_version")["user_version"], 0);
    EXPECT_EQ(Database::instance().queryOne("PRAGMA journal_mode")["journal_mode"], "wal");
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/other.db"));
    // Failed statements are not logged, so the log stays empty here.
    EXPECT_TRUE(queryLog().empty());
    // No transaction is left open: the server's own statements still commit at once,
    // so another connection sees them.
    addArticle("a2");
    // Opens a second, independent SQLite connection on the same file. If BEGIN or SAVEPOINT had
    // left a transaction open, the a2 insert would still be uncommitted, and this connection would
    // count 1 instead of 2.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Database::filePath().c_str(), &other), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM articles", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(other);
}

TEST_F(DbRoutesTest, RowsAreCappedAndEndlessStatementsAreStopped) {
    // An unfinished recursive counter. Each case closes it with or without a LIMIT.
    const std::string counter = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c";
    struct Case {
        std::string sql;
        std::size_t count;
        bool truncated;
    };
    // With 10000 rows the reply holds exactly kConsoleRowCap rows with no truncated flag, so a
    // result exactly at the cap is not marked truncated. 2000000 rows are cut to the cap and
    // marked. Forty 1 MiB blobs stop at 15 rows, well under the row cap.
    const std::vector<Case> cases = {
        {counter + " LIMIT 10000) SELECT x FROM c", Database::kConsoleRowCap, false},
        {counter + " LIMIT 2000000) SELECT x FROM c", Database::kConsoleRowCap, true},
        // 1 MiB a row: the byte cap ends the reply first.
        {counter + " LIMIT 40) SELECT zeroblob(1048576) AS b FROM c", 15, true},
    };
    for (const Case& c : cases) {
        Reply r = query(c.sql);
        ASSERT_EQ(r.status, 200) << c.sql;
        EXPECT_EQ(r.body["count"], c.count) << c.sql;
        EXPECT_EQ(r.body["rows"].size(), c.count) << c.sql;
        // Truncated replies carry "truncated": true. An absent key is read as false.
        EXPECT_EQ(r.body.value("truncated", false), c.truncated) << c.sql;
    }

    setLoopTimeScaleForTesting(100);  // the 10 s limit becomes 100 ms
    // Neither statement ends: one is an unbounded count(*), the other writes with CREATE TABLE AS.
    // Each must come back with 400 well within 5 s of wall time.
    for (const std::string& endless : {counter + ") SELECT count(*) FROM c",
                                       "CREATE TABLE big AS " + counter + ") SELECT x FROM c"}) {
        const auto started = std::chrono::steady_clock::now();
        Reply r = query(endless);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 400) << endless;
        EXPECT_EQ(r.body, (json{{"error", "the statement ran longer than 10 seconds and was stopped"}}));
    }
    // Resets the scale so the shortened limit does not carry into later tests.
    setLoopTimeScaleForTesting(0);
    // The store is free again for everyone else.
    addArticle("after");
    EXPECT_EQ(articleCount(), 1);
    // The stopped CREATE TABLE left no table behind.
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name = 'big'").body["count"], 0);
}

// Only successful queries are logged, at debug level, with the SQL text cut to its first 200
// bytes.
TEST_F(DbRoutesTest, SucceededQueriesAreLoggedCutTo200Bytes) {
    // 300 spaces make the statement longer than the cut. The logged text is then "SELECT 1 AS a"
    // followed by 187 spaces.
    const std::string padding(300, ' ');
    ASSERT_EQ(query("SELECT 1 AS a" + padding).status, 200);
    // The failed prepare must add no entry, so the log holds exactly one.
    ASSERT_EQ(query("SELECT nope FROM nowhere").status, 400);
    const std::vector<json> log = queryLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["level"], "debug");
    EXPECT_EQ(log[0]["message"], "Query executed");
    EXPECT_EQ(log[0]["details"]["sql"], ("SELECT 1 AS a" + padding).substr(0, 200));
}

}  // namespace
}  // namespace kelvox
