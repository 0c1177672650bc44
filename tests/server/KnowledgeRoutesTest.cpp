/*
 * Drives the article routes over HTTP and checks both the replies and the rows in the articles
 * table. The test server is backed by the process-wide Database. Rows are read back on a separate
 * sqlite3 connection, so the store's own read path is not what is being checked. Setup reopens the
 * database under this test's HOME, clears the log buffer, registers only the knowledge routes and
 * starts the server; teardown stops the server before closing the database. Each test also checks
 * the "knowledge" log messages the routes wrote.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::Reply;

class KnowledgeRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // The store is one per process: an earlier test may have left it open on its own HOME.
        Database::instance().close();
        Database::instance().init();
        LogBuffer::instance().clear();
        // The server is created only after init(), because its routes write to the store as soon
        // as requests arrive.
        srv = std::make_unique<test::RouteTestServer>();
        registerKnowledgeRoutes(srv->server(), srv->context());
        srv->start();
    }
    void TearDown() override {
        // The server goes first so that no handler can touch the database while it is being
        // closed.
        srv.reset();
        Database::instance().close();
        LogBuffer::instance().clear();
        KelvoxTest::TearDown();
    }

    // A row as the sqlite3 library reads it from kelvox.db on its own connection.
    std::vector<std::string> storedRow(const std::string& id, const std::string& columns) {
        // A new connection is opened on every call. `columns` is pasted into the SQL text, while
        // `id` is bound as a parameter. An unknown id gives an empty vector, and a SQL NULL column
        // gives the text "NULL".
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(sqlite3_open(Database::filePath().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT " + columns + " FROM articles WHERE id = ?1";
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                out.push_back(text ? text : "NULL");
            }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    std::string create(const json& body, const std::string& token = {}) {
        // Fails the test on any status other than 200, and returns the reply's "id" or an empty
        // string.
        Reply r = srv->post("/api/articles", body, token);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("id", "");
    }
    // Inserted directly, with a chosen update time.
    void insert(const std::string& id, const std::string& title, const std::string& content,
                const std::string& tags, int updatedAt) {
        // created_at is fixed at 1, so only updated_at decides the list order.
        Database::instance().execute(
            "INSERT INTO articles (id, title, content, tags, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
            "1, ?5)",
            {id, title, content, tags, std::to_string(updatedAt)});
    }
    std::vector<std::string> listIds(const std::string& query) {
        Reply r = srv->get("/api/articles" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.raw;
        std::vector<std::string> ids;
        for (const json& a : r.body["articles"]) ids.push_back(a["id"]);
        return ids;
    }
    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        // Entries come back newest first, as the expected message lists below show, and only the
        // "knowledge" category is kept.
        for (const json& e : LogBuffer::instance().getEntries(LogBuffer::kCapacity, 0))
            if (e.value("category", "") == "knowledge") out.push_back(e.value("message", ""));
        return out;
    }

    std::unique_ptr<test::RouteTestServer> srv;
};

TEST_F(KnowledgeRoutesTest, CreatedArticlesReadBackWithParsedTagsAndTheCreatorsName) {
    ASSERT_TRUE(MasterKeyManager::createAccount("ada", "ada-password", false));
    const std::string token = srv->keyManager.createSession("ada");
    const std::string id = create({{"title", "Caching"},
                                   {"content", "body text"},
                                   {"summary", "short"},
                                   {"tags", {"a", "b"}},
                                   {"source_session", "chat_1"}},
                                  token);
    // An id is at least 16 digits, a dash, then a counter. Two creates in a row still get
    // different ids, as checked below.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{16,}-\d+)"))) << id;
    EXPECT_EQ(storedRow(id, "tags, created_by, source_session"),
              (std::vector<std::string>{R"(["a","b"])", "ada", "chat_1"}));

    Reply got = srv->get("/api/articles/" + id);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body["tags"], (json{"a", "b"}));
    // On creation both timestamps are the same integer millisecond value.
    EXPECT_EQ(got.body["created_at"], got.body["updated_at"]);
    EXPECT_TRUE(got.body["created_at"].is_number_integer());
    EXPECT_GT(got.body["created_at"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds
    // A single-article reply has nine fields, more than the seven a list entry carries.
    EXPECT_EQ(got.body.size(), 9u);

    // Without tags "[]" is stored; a string tag is stored as its JSON text.
    const std::string plain = create({{"title", "No tags"}});
    const std::string text = create({{"title", "Text tag"}, {"tags", "x"}});
    // With no token, created_by is stored as an empty string, not NULL.
    EXPECT_EQ(storedRow(plain, "tags, created_by"), (std::vector<std::string>{"[]", ""}));
    EXPECT_EQ(storedRow(text, "tags"), std::vector<std::string>{"\"x\""});
    EXPECT_EQ(srv->get("/api/articles/" + text).body["tags"], "x");
    EXPECT_NE(plain, text);

    Reply missing = srv->get("/api/articles/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, (json{{"error", "article not found"}}));
    // A path holding an extra slash matches no article route and gets a 404.
    EXPECT_EQ(srv->get("/api/articles/a/b").status, 404);
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{"Article created: Text tag", "Article created: No tags",
                                        "Article created: Caching"}));
}

TEST_F(KnowledgeRoutesTest, CreateRefusesBadBodiesWithoutWriting) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Each body is refused with a 400 and its exact message. An empty title counts the same as a
    // missing one.
    for (const Case& c :
         std::vector<Case>{{"{x", "invalid JSON"},
                           {"[]", "request body must be a JSON object"},
                           {R"({"content":"c"})", "title required"},
                           {R"({"title":""})", "title required"},
                           {R"({"title":5})", "title must be a string"},
                           {R"({"title":"t","source_session":{}})", "source_session must be a string"}}) {
        Reply r = srv->postRaw("/api/articles", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, (json{{"error", c.error}})) << c.body;
    }
    // An empty list and a zero total show that none of the refused bodies wrote a row or a log
    // entry.
    EXPECT_EQ(srv->get("/api/articles").body, (json{{"articles", json::array()}, {"total", 0}}));
    EXPECT_TRUE(logMessages().empty());
}

TEST_F(KnowledgeRoutesTest, ListSearchesWithBoundPatternsAndAppliesLimitsTheWayTheyAreWritten) {
    insert("n1", "Neural nets", "about AI", R"(["ml"])", 30);
    insert("n2", "Gardening", "plants", R"(["mail","home"])", 20);
    // Tags stored as text that is not JSON come back as that raw string instead of failing the
    // list.
    insert("n3", "Taxes 50%", "forms", "not json", 10);

    Reply all = srv->get("/api/articles");
    ASSERT_EQ(all.body["total"], 3);
    ASSERT_EQ(all.body["articles"].size(), 3u);
    // Rows come back by updated_at, highest first: n1 (30), n2 (20), n3 (10). List entries leave
    // out content.
    const json& first = all.body["articles"][0];
    std::set<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"id", "title", "summary", "tags", "created_at", "updated_at",
                                           "created_by"}));
    EXPECT_EQ(first["tags"], json{"ml"});
    EXPECT_EQ(all.body["articles"][2]["tags"], "not json");

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // "%25" decodes to a literal "%", which matches only n3's title. "1abc" reads as 1. An
    // unparsable limit falls back to the default. A negative limit applies no cap, a negative
    // offset starts at 0, and an overflowing limit still returns all three.
    const std::vector<Case> cases = {
        {"?q=ai", {"n1"}},           // content, case-insensitive
        {"?q=ai&tag=home", {"n1"}},  // the tag is ignored while q is given
        {"?tag=ai", {"n2"}},         // "mail" holds "ai"
        {"?q=50%25", {"n3"}},
        {"?q=%27%20OR%201%3D1%20--", {}},  // text, never SQL
        {"?limit=2", {"n1", "n2"}},
        {"?limit=abc", {"n1", "n2", "n3"}},
        {"?limit=1abc", {"n1"}},
        {"?limit=0", {}},
        {"?limit=-1&offset=1", {"n2", "n3"}},
        {"?offset=-5", {"n1", "n2", "n3"}},
        {"?limit=99999999999", {"n1", "n2", "n3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(listIds(c.query), c.ids) << c.query;
    // total counts every article, not just the matches: q=ai returns one id but a total of 3.
    EXPECT_EQ(srv->get("/api/articles?q=ai").body["total"], 3);

    // The default limit is 50.
    for (int i = 0; i < 52; ++i) insert("bulk" + std::to_string(i), "bulk", "", "[]", 1);
    EXPECT_EQ(listIds("").size(), 50u);
    EXPECT_EQ(listIds("?limit=zz").size(), 50u);
}

TEST_F(KnowledgeRoutesTest, UpdatesAreCheckedWholeBeforeAnythingChanges) {
    insert("u1", "Old", "old body", "[]", 5);

    // The whole body is checked first, so the valid title is not written either and updated_at
    // stays 5.
    Reply wrongType = srv->put("/api/articles/u1", {{"title", "New"}, {"content", 5}});
    EXPECT_EQ(wrongType.status, 400);
    EXPECT_EQ(wrongType.body, (json{{"error", "content must be a string"}}));
    EXPECT_EQ(storedRow("u1", "title, updated_at"), (std::vector<std::string>{"Old", "5"}));

    // An empty update succeeds without changing updated_at.
    Reply empty = srv->put("/api/articles/u1", json::object());
    EXPECT_EQ(empty.body, (json{{"updated", true}}));
    EXPECT_EQ(storedRow("u1", "updated_at"), std::vector<std::string>{"5"});

    EXPECT_EQ(srv
                  ->put("/api/articles/u1",
                        {{"title", "New"}, {"summary", "s"}, {"tags", {"t"}}, {"created_by", "x"}})
                  .body,
              (json{{"updated", true}}));
    const std::vector<std::string> row =
        storedRow("u1", "title, content, summary, tags, created_by, updated_at");
    ASSERT_EQ(row.size(), 6u);
    // created_by is not something an update can change, so it stays "", and content, which was not
    // sent, is kept.
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 5),
              (std::vector<std::string>{"New", "old body", "s", R"(["t"])", ""}));
    // updated_at is moved to the current time in milliseconds.
    EXPECT_GT(std::stoll(row[5]), 1'600'000'000'000);

    Reply missing = srv->put("/api/articles/none", json::object());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, (json{{"error", "article not found"}}));
    // Invalid JSON gives a 400 even for an unknown id, so the body is parsed before the article is
    // looked up.
    EXPECT_EQ(srv->putRaw("/api/articles/none", "{bad").status, 400);
    // The empty update and the full update are both logged; refused updates are not.
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Article updated", "Article updated"}));
}

TEST_F(KnowledgeRoutesTest, OnlyAdministratorsDelete) {
    insert("d1", "Keep", "", "[]", 1);
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "root-password", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    const std::string admin = srv->keyManager.createSession("root");
    const std::string user = srv->keyManager.createSession("bob");

    // Both a missing token and a non-admin session get a 403, and the row survives.
    for (const std::string& token : {std::string(), user}) {
        Reply r = srv->del("/api/articles/d1", token);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, (json{{"error", "admin access required"}}));
    }
    EXPECT_EQ(storedRow("d1", "title"), std::vector<std::string>{"Keep"});
    EXPECT_EQ(srv->del("/api/articles/d1", admin).body, (json{{"deleted", true}}));
    EXPECT_TRUE(storedRow("d1", "title").empty());
    // Deleting an id that never existed still reports success and is logged, which is why the log
    // holds two deletions.
    EXPECT_EQ(srv->del("/api/articles/never-was", admin).body, (json{{"deleted", true}}));
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Article deleted", "Article deleted"}));
}

}  // namespace
}  // namespace kelvox
