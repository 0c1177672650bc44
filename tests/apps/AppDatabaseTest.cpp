// The per-app SQLite files: the slug rule, the sandbox around every
// statement, the size cap on every connection, and the JSON in and out.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/AppDatabase.h"
#include "apps/AppStore.h"
#include "core/Database.h"
#include "core/Json.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// Each test starts with the main database opened, so app records and their caps can be read.
// TearDown drops every cached per-slug connection before it closes the main database, so the next
// test opens its app files afresh.
class AppDatabaseTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
    }
    void TearDown() override {
        AppDatabase::closeAll();
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    // The folder that holds one "<slug>.db" file per app; the tests build file paths from it.
    std::string appData() const { return dataDir() + "/app_data"; }
    // Gives -1 when stat fails, for example when the file does not exist.
    std::int64_t fileSize(const std::string& path) const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// Each refused slug must throw invalid_argument with the slug echoed in the message. The list
// covers the empty slug, 129 characters (one past the 128 accepted below), a leading dash or dot,
// a dot or slash inside, a space, non-ASCII bytes and a parent-directory path.
TEST_F(AppDatabaseTest, UnsafeSlugsAreRefusedBeforeAnythingIsMadeOnDisk) {
    for (const std::string& bad :
         {std::string(), std::string(129, 'a'), std::string("-x"), std::string(".x"), std::string("a.b"),
          std::string("a/b"), std::string("a b"), std::string("\xC3\xA9t\xC3\xA9"), std::string("../x")}) {
        try {
            AppDatabase::forSlug(bad);
            // Reached only if forSlug returned instead of throwing.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "AppDatabase: unsafe slug: " + bad);
        }
    }
    // Checked after every refusal: none of them created even the app_data folder.
    EXPECT_FALSE(fs::exists(appData()));

    // Lengths 1 and 128 mark both ends of the accepted range; mixed case, digits, underscore and
    // hyphen pass.
    for (const std::string& good : {std::string("a"), std::string(128, 'b'), std::string("Custom_Slug-2")}) {
        auto db = AppDatabase::forSlug(good);
        // While one handle is held, a second forSlug for the same slug returns the same shared
        // object, not a second connection.
        EXPECT_EQ(db, AppDatabase::forSlug(good)) << "one object per slug";
        EXPECT_TRUE(fs::exists(appData() + "/" + good + ".db"));
    }
    // The folder made on first use is owner-only.
    EXPECT_EQ(test::fileMode(appData()), 0700);
}

// A symlinked app_data folder and a symlinked database file must both make forSlug throw
// runtime_error, and nothing may be created at either link's target.
TEST_F(AppDatabaseTest, FolderOrFileThatLeadsElsewhereIsRefused) {
    const std::string outside = root + "/outside";
    fs::create_directories(outside);
    fs::create_directories(dataDir());
    fs::create_directory_symlink(outside, appData());
    EXPECT_THROW(AppDatabase::forSlug("linked"), std::runtime_error);
    EXPECT_FALSE(fs::exists(outside + "/linked.db"));

    // fs::remove deletes the symlink itself, not the outside folder it points at.
    fs::remove(appData());
    fs::create_directories(appData());
    fs::create_symlink(outside + "/target.db", appData() + "/file.db");
    EXPECT_THROW(AppDatabase::forSlug("file"), std::runtime_error);
    EXPECT_FALSE(fs::exists(outside + "/target.db"));
}

TEST_F(AppDatabaseTest, SandboxRefusesOtherFilesFormatChangesAndExtensions) {
    auto db = AppDatabase::forSlug("sandbox");
    db->execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL)", {});
    const std::string other = root + "/other.db";
    const std::vector<std::string> refused = {
        "ATTACH DATABASE '" + other + "' AS o",
        "VACUUM INTO '" + other + "'",
        "PRAGMA journal_mode=DELETE",
        "PRAGMA schema_version=99",
        "PRAGMA writable_schema=1",
        "PRAGMA max_page_count=100000000",
        "SELECT load_extension('libx')",
        "DETACH DATABASE main",
    };
    for (const std::string& sql : refused) {
        try {
            db->execute(sql, {});
            ADD_FAILURE() << "ran " << sql;
        } catch (const std::runtime_error& e) {
            // Refused while compiling, or (VACUUM INTO) when it tries to attach the target.
            const std::string what = e.what();
            EXPECT_TRUE(what.find("not authorized") != std::string::npos ||
                        what.find("authorization denied") != std::string::npos)
                << sql << ": " << what;
        }
    }
    // Neither ATTACH nor VACUUM INTO left a file behind.
    EXPECT_FALSE(fs::exists(other));

    // The earlier refusals did not disturb the table: its two columns are still listed.
    EXPECT_EQ(db->query("PRAGMA table_info(t)", {}).size(), 2u);
    db->execute("PRAGMA user_version=7", {});
    EXPECT_EQ(db->query("PRAGMA user_version", {}), json::parse(R"([{"user_version":7}])"));
    EXPECT_GT(db->query("PRAGMA page_count", {})[0]["page_count"].get<int>(), 0);
    // Reading schema_version is allowed even though setting it was refused.
    EXPECT_EQ(db->query("PRAGMA schema_version", {}).size(), 1u);
    // journal_mode is refused even when only read, unlike schema_version.
    EXPECT_THROW(db->query("PRAGMA journal_mode", {}), std::runtime_error);
}

// The cap lives in the main database's apps row. Every connection to the app file must meet it,
// including one opened after all cached connections are closed.
TEST_F(AppDatabaseTest, SizeCapHoldsOnEveryConnectionAlsoAfterReopening) {
    const apps::CreatedApp app = apps::createApp({"Capped", "", "", "", ""});
    // 16 MB for this app only; the 20 MB row below cannot fit in one insert.
    Database::instance().execute("UPDATE apps SET db_size_cap_mb = 16 WHERE id = ?1", {app.id});
    const std::string file = appData() + "/" + app.slug + ".db";
    const std::string twentyMb = "INSERT INTO big VALUES (zeroblob(20 * 1048576))";

    auto db = AppDatabase::forSlug(app.slug);
    db->execute("CREATE TABLE big (b BLOB)", {});
    // Round 1 repeats round 0 on a freshly opened connection, to show the cap is set again on
    // open.
    for (int round = 0; round < 2; ++round) {
        try {
            db->execute(twentyMb, {});
            ADD_FAILURE() << "a 20 MB insert passed a 16 MB cap, round " << round;
        } catch (const std::runtime_error& e) {
            // The cap shows up as SQLite's full-database error, not as a separate message.
            EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos) << e.what();
        }
        // Through the reading statement too: the cap is the connection's.
        EXPECT_THROW(
            db->query("WITH x AS (SELECT 1) INSERT INTO big SELECT zeroblob(20 * 1048576) FROM x", {}),
            std::runtime_error);
        // The failed inserts did not grow the file past 16 MiB.
        EXPECT_LE(fileSize(file), 16 * 1048576);
        // A small row still fits, so the connection stays usable after hitting the cap. One such
        // row per round gives the count of 2 at the end.
        db->execute("INSERT INTO big VALUES (zeroblob(1000))", {});
        // A restart: a fresh connection starts with the cap, not SQLite's default.
        db.reset();
        // Both the local handle and the cache must be dropped, or forSlug would hand back the old
        // connection.
        AppDatabase::closeAll();
        db = AppDatabase::forSlug(app.slug);
    }
    // Two rows, the 1000-byte ones from each round; no 20 MB row got in.
    EXPECT_EQ(db->query("SELECT count(*) AS n FROM big", {}), json::parse(R"([{"n":2}])"));
}

// Parameters map as traced below: null stays null, true becomes integer 1, 1.5 stays real, an
// object is stored as its JSON text, a string stays text, and -7 stays integer.
TEST_F(AppDatabaseTest, StatementsTakeJsonParametersAndAnswerJsonRows) {
    auto db = AppDatabase::forSlug("values");
    db->execute("CREATE TABLE v (x)", {});
    const std::vector<json> params = {nullptr, true, 1.5, json{{"k", 1}}, "text", -7};
    for (const json& p : params) db->execute("INSERT INTO v VALUES (?1)", {p});
    EXPECT_EQ(db->query("SELECT typeof(x) AS t, x FROM v ORDER BY rowid", {}),
              json::parse(R"([{"t":"null","x":null},{"t":"integer","x":1},{"t":"real","x":1.5},
                             {"t":"text","x":"{\"k\":1}"},{"t":"text","x":"text"},{"t":"integer","x":-7}])"));
    // With duplicate column names the later one wins ("a" is 2). A blob comes back as a marker
    // with its byte count, not its bytes.
    EXPECT_EQ(db->query("SELECT 1 AS a, 2 AS a, x'010203' AS b", {}),
              json::parse(R"([{"a":2,"b":{"__blob":true,"bytes":3}}])"));

    // execute answers with changes and rowid: rowid 7, after the six parameter rows.
    EXPECT_EQ(db->execute("INSERT INTO v VALUES (9)", {}),
              json::parse(R"({"changes":1,"last_insert_rowid":7})"));
    // With RETURNING, execute also returns the rows, here rowid 8.
    EXPECT_EQ(db->execute("INSERT INTO v VALUES (10) RETURNING x", {}),
              json::parse(R"({"changes":1,"last_insert_rowid":8,"rows":[{"x":10}]})"));
    // The count of 8 that follows shows the table survived, so the DROP after the semicolon had no
    // effect.
    db->query("SELECT 1; DROP TABLE v", {});
    // 8 = six parameter rows plus 9 and 10.
    EXPECT_EQ(db->query("SELECT count(*) AS n FROM v", {}), json::parse(R"([{"n":8}])"));
    // Text holding no statement (empty, blanks, or only a comment) throws on both paths.
    for (const std::string& empty : {std::string(), std::string("  "), std::string("-- only a comment")}) {
        EXPECT_THROW(db->query(empty, {}), std::runtime_error);
        EXPECT_THROW(db->execute(empty, {}), std::runtime_error);
    }
    // isWrite ignores leading blanks, case and comments, and looks past a WITH clause to the
    // INSERT.
    EXPECT_TRUE(db->isWrite("  insert into v values (1)"));
    EXPECT_TRUE(db->isWrite("WITH x AS (SELECT 1) INSERT INTO v SELECT * FROM x"));
    EXPECT_TRUE(db->isWrite("/* c */ DELETE FROM v"));
    EXPECT_FALSE(db->isWrite("SELECT * FROM v"));
}

// The schema lists tables only, views excluded, sorted by name, with names unquoted. A column
// without a declared type shows an empty type.
TEST_F(AppDatabaseTest, SchemaListsEveryTableWithItsColumns) {
    auto db = AppDatabase::forSlug("schema");
    EXPECT_EQ(db->schema(), json::parse(R"({"tables":[]})"));
    db->execute("CREATE TABLE zeta (id INTEGER PRIMARY KEY, name TEXT NOT NULL)", {});
    db->execute("CREATE TABLE \"odd \"\"name\"\"\" (v)", {});
    db->execute("CREATE VIEW view1 AS SELECT 1", {});
    EXPECT_EQ(db->schema(), json::parse(R"({"tables":[
        {"name":"odd \"name\"","columns":[{"name":"v","type":"","notnull":0,"pk":0}]},
        {"name":"zeta","columns":[{"name":"id","type":"INTEGER","notnull":0,"pk":1},
                                  {"name":"name","type":"TEXT","notnull":1,"pk":0}]}]})"));
    // diskBytes must equal page_count times page_size.
    const std::int64_t pages = db->query("PRAGMA page_count", {})[0]["page_count"].get<std::int64_t>();
    EXPECT_EQ(db->diskBytes(), pages * db->query("PRAGMA page_size", {})[0]["page_size"].get<std::int64_t>());
}

}  // namespace
}  // namespace kelvox
