/*
 * Tests the article and database tools through the executor: save_article and search_articles,
 * db_query with bound parameters, db_query's refusal of statements that would change the database,
 * and the error each tool returns when no database is open. DataToolsTest opens the shared
 * Database singleton after the base setup and closes it before the base teardown.
 * DataToolsHeadlessTest skips both steps, so the database is never open.
 */
#include <regex>

#include "core/Database.h"
#include "tools/ToolTestUtil.h"

namespace kelvox::test {
namespace {

class DataToolsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        Database::instance().init();
    }
    void TearDown() override {
        Database::instance().close();
        ToolTest::TearDown();
    }
};

TEST_F(DataToolsTest, SaveAndSearchArticles) {
    ex->sessionId = "sess-1";
    json saved = callJson("save_article", {{"title", "Rust notes"},
                                           {"content", "ownership and BORROWING"},
                                           {"summary", "sum"},
                                           {"tags", {"lang", "rust"}}});
    EXPECT_EQ(saved["status"], "ok");
    EXPECT_EQ(saved["message"], "Article saved to Knowledge Base: Rust notes");
    // Ids are expected as digits, a dash and 16 hex digits.
    EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(), std::regex("[0-9]+-[0-9a-f]{16}")));
    json row = Database::instance().queryOne("SELECT * FROM articles WHERE id = ?1", {saved["id"]});
    EXPECT_EQ(row["tags"], R"(["lang","rust"])");
    EXPECT_EQ(row["created_by"], "agent");
    EXPECT_EQ(row["source_session"], "sess-1");
    // A new article starts with equal created_at and updated_at.
    EXPECT_EQ(row["created_at"], row["updated_at"]);

    json minimal = callJson("save_article", {{"title", "Only title"}});
    row = Database::instance().queryOne("SELECT * FROM articles WHERE id = ?1", {minimal["id"]});
    EXPECT_EQ(row["content"], "");
    EXPECT_EQ(row["tags"], "[]");
    // Here tags is given as a plain string, not a list.
    callJson("save_article", {{"title", "Plain tag"}, {"tags", "solo"}});
    // Setting updated_at to 1 makes Only title the oldest article, and its tags text is made
    // unparsable.
    Database::instance().execute(
        "UPDATE articles SET tags = 'not json', updated_at = 1 WHERE title = 'Only title'");

    // Matches in the content are found; the content is never returned.
    json found = callJson("search_articles", {{"query", "borrowing"}});
    ASSERT_EQ(found["count"], 1);
    EXPECT_EQ(found["articles"][0]["tags"], (json{"lang", "rust"}));
    EXPECT_FALSE(found["articles"][0].contains("content"));

    // Without a query all three articles come back, most recently updated first.
    json all = callJson("search_articles", json::object());
    ASSERT_EQ(all["count"], 3);
    EXPECT_EQ(all["articles"][2]["tags"], "not json");  // oldest update last, text kept
    json plain = callJson("search_articles", {{"query", "Plain"}});
    // Tags stored as a bare string come back as that same string.
    EXPECT_EQ(plain["articles"][0]["tags"], "solo");

    // A limit of 0 returns nothing, while -1 acts as no limit.
    EXPECT_EQ(callJson("search_articles", {{"limit", 0}})["count"], 0);
    EXPECT_EQ(callJson("search_articles", {{"limit", -1}})["count"], 3);
    EXPECT_EQ(callJson("search_articles", {{"limit", 2}})["count"], 2);
    EXPECT_EQ(call("save_article", {{"content", "x"}}), R"({"error": "title required"})");
}

TEST_F(DataToolsTest, DbQueryReadsWithBoundParameters) {
    EXPECT_EQ(call("db_query", json::object()), R"({"error": "sql required"})");
    EXPECT_EQ(call("db_query", {{"sql", 5}}), R"({"error": "sql required"})");
    EXPECT_EQ(call("db_query", {{"sql", "SELECT 1 AS one"}}), R"({"count":1,"rows":[{"one":1}]})");
    // The parameters are bound as text: 5 becomes "5" and JSON null becomes "null", while ?4,
    // which gets no value, reads as SQL NULL.
    EXPECT_EQ(call("db_query",
                   {{"sql", "SELECT ?1 AS a, ?2 AS b, ?3 AS c, ?4 AS d"}, {"params", {5, "x", nullptr}}}),
              R"({"count":1,"rows":[{"a":"5","b":"x","c":"null","d":null}]})");
    // A recursive query yielding 20000 rows is cut at Database::kConsoleRowCap and flagged as
    // truncated.
    const json many = callJson(
        "db_query", {{"sql", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 20000) "
                             "SELECT x FROM c"}});
    EXPECT_EQ(many["count"], Database::kConsoleRowCap);
    EXPECT_EQ(many["truncated"], true);
    callJson("save_article", {{"title", "t"}});
    EXPECT_EQ(callJson("db_query",
                       {{"sql", "SELECT title FROM articles WHERE title = ?1"}, {"params", {"t"}}})["count"],
              1);
}

TEST_F(DataToolsTest, DbQueryRefusesWhatWouldChangeTheDatabase) {
    callJson("save_article", {{"title", "keep me"}});
    const std::string attachPath = root + "/other.db";
    for (const std::string& sql : std::vector<std::string>{
             "DELETE FROM articles", "UPDATE articles SET title = 'x'", "DROP TABLE articles",
             "INSERT INTO articles (id, title, created_at, updated_at) VALUES ('i', 't', 1, 1)",
             "CREATE TABLE t (a)", "ATTACH DATABASE '" + attachPath + "' AS other", "PRAGMA user_version = 7",
             "BEGIN", "SELECT 1; DELETE FROM articles", "SELECT 1; SELECT 2", "SELECT fts3_tokenizer('simple')",
             "SELECT fts3_tokenizer('x', x'0000000000000000')", "SELECT load_extension('/nonexistent')"}) {
        SCOPED_TRACE(sql);
        const json r = callJson("db_query", {{"sql", sql}});
        EXPECT_TRUE(r.contains("error")) << r;
    }
    // After all the refusals, the saved article is still there.
    EXPECT_EQ(callJson("db_query", {{"sql", "SELECT count(*) AS n FROM articles"}})["rows"][0]["n"], 1);
    EXPECT_EQ(callJson("db_query", {{"sql", "PRAGMA user_version"}})["count"], 1);
    EXPECT_EQ(callJson("db_query", {{"sql", "SELECT 1 AS a; -- trailing comment"}})["count"], 1);
}

// Headless runs never open the database.
using DataToolsHeadlessTest = ToolTest;

TEST_F(DataToolsHeadlessTest, WithoutDatabaseEveryToolAnswersAnError) {
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, json>>{{"db_query", {{"sql", "SELECT 1"}}},
                                                   {"save_article", {{"title", "t"}}},
                                                   {"search_articles", json::object()}}) {
        EXPECT_EQ(call(name, args), R"({"error": "SQL prepare: database is not open"})") << name;
    }
}

}  // namespace
}  // namespace kelvox::test
