/*
 * Exercises the Database singleton over kelvox.db in the test data folder. init creates the file
 * and any missing parents, applies seven numbered migration steps recorded in schema_version,
 * tightens file modes and imports a legacy nodes.json once. query, queryOne, execute and exec run
 * statements with bound text parameters. The raw helpers read the file through their own sqlite3
 * connections, which needs the singleton closed. migrationLines filters the captured log down to
 * migration messages so their order can be compared with kStepLines. TearDown closes the
 * singleton, so each test starts either from init or from a file prepared with rawExec.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "core/Database.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using json = nlohmann::json;
using test::KelvoxTest;
using test::LogCapture;

// Every table of a fully migrated file, schema_version included; names() skips sqlite_ internals,
// so the sets compare exactly.
const std::set<std::string> kTables = {"schema_version", "articles",     "apps",   "app_files",   "services",
                                       "service_logs",   "event_log",    "nodes",  "mesh_events", "app_usage",
                                       "agent_tasks",    "agent_leases", "batches"};

// Every named index after all steps; SQLite's own sqlite_autoindex entries are filtered out by
// names().
const std::set<std::string> kIndexes = {
    "idx_articles_created",   "idx_articles_title",       "idx_apps_slug",
    "idx_app_files_app",      "idx_svc_logs_svc",         "idx_event_log_ts",
    "idx_event_log_cat",      "idx_nodes_status",         "idx_mesh_events_ts",
    "idx_mesh_events_type",   "idx_svc_logs_svc_ts_desc", "idx_apps_agent_token",
    "idx_app_usage_app_ts",   "idx_app_usage_kind",       "idx_agent_tasks_parent",
    "idx_agent_tasks_status", "idx_agent_tasks_session",  "idx_agent_leases_key",
    "idx_agent_leases_task",  "idx_agent_leases_expires", "idx_batches_state",
    "idx_batches_owner",      "idx_batches_kind"};

// The log lines of steps 1 to 7 in order, level first. Tests slice this list to see which steps
// ran, for example begin()+4 onward for a file already at v4.
const std::vector<std::string> kStepLines = {
    "info Database migrated to v1",
    "info Database migrated to v2 (apps.icon_url)",
    "info Database migrated to v3 (nodes + mesh_events)",
    "info Database migrated to v4 (services supervisor state)",
    "info Database migrated to v5 (apps DB access + usage)",
    "info Database migrated to v6 (agent_tasks + agent_leases)",
    "info Database migrated to v7 (batches)",
};

class DatabaseTest : public KelvoxTest {
protected:
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }

    std::string dbPath() const { return dataDir() + "/kelvox.db"; }

    // Runs a script on the file with a connection of its own (the store must be closed).
    void rawExec(const std::string& sql) {
        // The folder is created because rawExec may run before init has made it; sqlite3_open then
        // creates the file.
        std::filesystem::create_directories(dataDir());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        // The message is copied before sqlite3_free releases err. The assertion comes after close
        // because ASSERT returns from the function and would otherwise leave the connection open.
        std::string message = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }

    // The first column of every row, read with a connection of its own.
    std::vector<std::string> rawColumn(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        // Opening read-only makes a missing file fail instead of being created; sqlite3_close is
        // still called because open can return a handle even on failure.
        if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open " << dbPath();
            return out;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        } else {
            ADD_FAILURE() << sqlite3_errmsg(db);
        }
        // sqlite3_finalize accepts a null statement, so it is safe to call after either branch.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // Reads through the singleton, so the store must already be open.
    std::set<std::string> names(const char* type) {
        std::set<std::string> out;
        for (const auto& row : Database::instance().query(
                 "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", {type}))
            out.insert(row["name"].get<std::string>());
        return out;
    }

    std::vector<int> versions() {
        std::vector<int> out;
        for (const auto& row :
             Database::instance().query("SELECT version FROM schema_version ORDER BY version"))
            out.push_back(row["version"].get<int>());
        return out;
    }

    // Lines of the capture that report migration steps or their failures.
    static std::vector<std::string> migrationLines(const LogCapture& log) {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.find("igrat") != std::string::npos || line.find("nodes.json") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

// With umask 022, new files would get 0644, so the 0600 and 0700 results show that init sets the
// modes itself.
TEST_F(DatabaseTest, FreshFileGetsWholeSchemaPrivately) {
    ::umask(022);
    LogCapture log;
    Database::instance().init();
    Database& db = Database::instance();
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(names("table"), kTables);
    EXPECT_EQ(names("index"), kIndexes);
    EXPECT_EQ(versions(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    // WAL journaling and foreign keys must both be on for the connection.
    EXPECT_EQ(db.queryOne("PRAGMA journal_mode")["journal_mode"], "wal");
    EXPECT_EQ(db.queryOne("PRAGMA foreign_keys")["foreign_keys"], 1);
    EXPECT_EQ(migrationLines(log), kStepLines);
    EXPECT_TRUE(log.contains("info Database initialized at " + dbPath()));

    // A write makes the -wal and -shm files appear, so their modes can be checked as well.
    db.execute("INSERT INTO event_log (timestamp) VALUES (?1)", {"1"});
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(test::fileMode(dbPath() + suffix), 0600);
    }

    // What another program sees in the file.
    db.close();
    // The external sqlite3 shell is optional; when it is present, it shows that the versions and
    // WAL mode live in the file, not only in this connection.
    if (access("/usr/bin/sqlite3", X_OK) == 0) {
        auto r = test::runProcess(
            "/usr/bin/sqlite3",
            {dbPath(), "SELECT group_concat(version) FROM schema_version; PRAGMA journal_mode;"});
        EXPECT_EQ(r.out, "1,2,3,4,5,6,7\nwal\n");
    }
}

// HOME points to folders that do not exist yet. init must create them along with .kelvox, and a
// second init logs nothing, so it neither reopens nor migrates.
TEST_F(DatabaseTest, SecondInitDoesNothingAndMissingParentsAreCreated) {
    ::setenv("HOME", (home + "/deep/er").c_str(), 1);
    Database::instance().init();
    EXPECT_TRUE(std::filesystem::exists(home + "/deep/er/.kelvox/kelvox.db"));
    LogCapture log;
    Database::instance().init();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DatabaseTest, ExistingFilesAreTightened) {
    // rawExec creates a file holding an unrelated table; init must still bring its mode down from
    // 0644 to 0600.
    rawExec("CREATE TABLE t (x);");
    ::chmod(dbPath().c_str(), 0644);
    Database::instance().init();
    EXPECT_EQ(test::fileMode(dbPath()), 0600);
}

// Rolls a migrated file back to v4 by deleting the later version rows and what steps 5 to 7
// created.
TEST_F(DatabaseTest, VersionFourFileRunsOnlyLaterSteps) {
    Database::instance().init();
    Database::instance().close();
    // Back to version 4, keeping step 5's columns so that its column additions meet existing ones.
    rawExec(
        "DELETE FROM schema_version WHERE version > 4;"
        "DROP TABLE batches; DROP TABLE agent_tasks; DROP TABLE agent_leases; DROP TABLE app_usage;"
        "DROP INDEX idx_apps_agent_token;"
        "DROP INDEX idx_articles_title;");  // would come back if step 1 ran again

    LogCapture log;
    Database::instance().init();
    // Only the lines for v5, v6 and v7 may appear, which is kStepLines from index 4 on.
    EXPECT_EQ(migrationLines(log), std::vector<std::string>(kStepLines.begin() + 4, kStepLines.end()));
    EXPECT_EQ(versions(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    std::set<std::string> expected = kIndexes;
    expected.erase("idx_articles_title");
    // idx_articles_title stays absent, which shows that step 1 did not run again.
    EXPECT_EQ(names("index"), expected);
    EXPECT_EQ(names("table"), kTables);
}

// A schema_version that already holds 9, above the last step, makes init run no step and create no
// other table.
TEST_F(DatabaseTest, NewerFileIsLeftAlone) {
    rawExec(
        "CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT); "
        "INSERT INTO schema_version (version) VALUES (9);");
    LogCapture log;
    Database::instance().init();
    EXPECT_TRUE(migrationLines(log).empty());
    EXPECT_EQ(names("table"), (std::set<std::string>{"schema_version"}));
}

// init must throw, log five step lines and then the v6 error, record only v1 to v5, undo all of
// step 6 and stop there.
TEST_F(DatabaseTest, FailedStepIsNotRecordedAndRunsAgain) {
    // A view in the way makes step 6's index creation fail.
    rawExec("CREATE VIEW agent_leases AS SELECT 1 AS resource_key, 1 AS task_id, 1 AS expires_at;");
    Database& db = Database::instance();
    {
        LogCapture log;
        try {
            db.init();
            ADD_FAILURE() << "init reported no failure";
        } catch (const std::runtime_error& e) {
            // rfind(prefix, 0) == 0 is a starts-with check.
            EXPECT_EQ(std::string(e.what()).rfind("Database migration failed at v6: ", 0), 0u) << e.what();
        }
        auto lines = migrationLines(log);
        // Five step lines plus the error line.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                  std::vector<std::string>(kStepLines.begin(), kStepLines.begin() + 5));
        EXPECT_EQ(lines[5].rfind("error Migration v6 error: ", 0), 0u) << lines[5];
        EXPECT_FALSE(log.contains("Database initialized"));
    }
    // The half-migrated store is not handed out: it stays closed.
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.query("SELECT 1"), std::runtime_error);
    EXPECT_THROW(db.execute("INSERT INTO event_log (timestamp) VALUES (1)"), std::runtime_error);
    EXPECT_THROW(db.exec("SELECT 1"), std::runtime_error);

    // Read through a separate connection because the singleton stays closed.
    EXPECT_EQ(rawColumn("SELECT version FROM schema_version ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    const std::vector<std::string> tables = rawColumn("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "agent_tasks"), 0);  // the step's work was rolled back
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "batches"), 0);      // and nothing after it ran

    // A second attempt fails the same way instead of finding the store open.
    EXPECT_THROW(db.init(), std::runtime_error);
    EXPECT_FALSE(db.isOpen());

    // With the view gone, init resumes at v6 and logs only the last two step lines.
    rawExec("DROP VIEW agent_leases;");
    LogCapture log;
    Database::instance().init();
    EXPECT_EQ(migrationLines(log), std::vector<std::string>(kStepLines.begin() + 5, kStepLines.end()));
    EXPECT_EQ(versions(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(names("table"), kTables);
}

// nodes.json is imported during migration, between the log lines of steps 2 and 3, so the import's
// line is the third migration line.
TEST_F(DatabaseTest, LegacyNodeListIsImportedOnce) {
    using Check = std::function<void(const json& rows, std::int64_t before, std::int64_t after)>;
    struct Case {
        const char* name;
        const char* file;
        const char* logLine;  // the import's line
        std::size_t rows;
        Check check;
    };
    // Wall-clock seconds taken around init, used to bound ids generated from the current time.
    auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A node without an id gets one taken from the current seconds, stored as text and reused as
    // added_at; port defaults to 8080 and label to the ip. In object form a repeated id keeps the
    // first row, yet both are counted. A fractional port is truncated, true becomes 1 and
    // auth_token is not imported. A wrongly typed field stops the import with a warning, keeping
    // the rows before it. An empty file warns, while null imports nothing.
    const Case cases[] = {
        {"only an ip", R"([{"ip": "10.0.0.5"}])", "info Migrated 1 nodes from nodes.json to SQLite", 1,
         [](const json& rows, std::int64_t before, std::int64_t after) {
             const json& n = rows[0];
             const std::int64_t id = std::stoll(n["id"].get<std::string>());
             EXPECT_GE(id, before);
             EXPECT_LE(id, after);
             EXPECT_EQ(n["id"], std::to_string(id));
             EXPECT_EQ(n["port"], 8080);
             EXPECT_EQ(n["label"], "10.0.0.5");
             EXPECT_EQ(n["status"], "unknown");
             EXPECT_EQ(n["latency_ms"], -1);
             EXPECT_EQ(n["added_at"], id);
         }},
        {"object form, duplicate id",
         R"({"a": {"id": "n1", "ip": "1.1.1.1"}, "b": {"id": "n1", "ip": "2.2.2.2"}})",
         "info Migrated 2 nodes from nodes.json to SQLite", 1,
         [](const json& rows, std::int64_t, std::int64_t) { EXPECT_EQ(rows[0]["ip"], "1.1.1.1"); }},
        {"two nodes without id", R"([{"ip": "1.1.1.1"}, {"ip": "2.2.2.2"}, {"ip": "3.3.3.3"}])",
         "info Migrated 3 nodes from nodes.json to SQLite", 3,
         [](const json& rows, std::int64_t, std::int64_t) {
             std::set<std::string> ids;
             for (const auto& r : rows) ids.insert(r["id"].get<std::string>());
             EXPECT_EQ(ids.size(), 3u);
         }},
        {"every key", R"([{"id": "q", "ip": "1.2.3.4", "label": "Bob's box", "port": 9000.7, "added_at": true,
                           "domain": "d.example", "username": "u", "auth_token": "secret"}])",
         "info Migrated 1 nodes from nodes.json to SQLite", 1,
         [](const json& rows, std::int64_t, std::int64_t) {
             const json& n = rows[0];
             EXPECT_EQ(n["label"], "Bob's box");
             EXPECT_EQ(n["port"], 9000);
             EXPECT_EQ(n["added_at"], 1);
             EXPECT_EQ(n["domain"], "d.example");
             EXPECT_EQ(n["username"], "u");
             EXPECT_EQ(n["auth_token"], "");
         }},
        {"wrong type stops the import",
         R"([{"id": "a", "ip": "1"}, {"id": "b", "ip": "2", "port": "8080"}, {"id": "c", "ip": "3"}])",
         "warning Could not migrate nodes.json: ", 1,
         [](const json& rows, std::int64_t, std::int64_t) { EXPECT_EQ(rows[0]["id"], "a"); }},
        {"empty file", "", "warning Could not migrate nodes.json: ", 0, nullptr},
        {"null", "null", "info Migrated 0 nodes from nodes.json to SQLite", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database::instance().close();
        // Removing the file and its WAL companions gives every case a fresh store, so the import
        // runs again.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
        test::writeTextFile(dataDir() + "/nodes.json", c.file);

        LogCapture log;
        const std::int64_t before = seconds();
        Database::instance().init();
        const std::int64_t after = seconds();
        const auto lines = migrationLines(log);
        // The seven step lines plus the import's line.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[2].rfind(c.logLine, 0), 0u) << lines[2];  // between the lines of steps 2 and 3
        EXPECT_EQ(versions(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
        const json rows = Database::instance().query("SELECT * FROM nodes ORDER BY id");
        ASSERT_EQ(rows.size(), c.rows);
        if (c.check) c.check(rows, before, after);
        // The import leaves nodes.json in place.
        EXPECT_TRUE(std::filesystem::exists(dataDir() + "/nodes.json"));
    }

    // Recorded once: a later start reads the file no more.
    Database::instance().close();
    test::writeTextFile(dataDir() + "/nodes.json", R"([{"id": "late", "ip": "9.9.9.9"}])");
    // The import step is already recorded, so the rewritten file is not read.
    Database::instance().init();
    EXPECT_TRUE(Database::instance().query("SELECT id FROM nodes WHERE id = 'late'").empty());
}

TEST_F(DatabaseTest, StatementsBehave) {
    Database& db = Database::instance();
    db.init();
    db.exec("CREATE TABLE t (n INTEGER, s TEXT, x TEXT);");

    // The text "42" bound into the INTEGER column n is stored as the number 42 by column affinity,
    // while TEXT column s keeps "42". The third parameter is ignored, and the changed-row count is
    // 1.
    EXPECT_EQ(db.execute("INSERT INTO t (n, s) VALUES (?1, ?2)", {"42", "42", "extra"}), 1);
    // The unbound ?2 and ?3 become NULL.
    EXPECT_EQ(db.execute("INSERT INTO t (n, s, x) VALUES (?1, ?2, ?3)", {"7"}), 1);
    EXPECT_EQ(db.query("SELECT n, s, x FROM t ORDER BY n DESC"),
              json::parse(R"([{"n": 42, "s": "42", "x": null}, {"n": 7, "s": null, "x": null}])"));

    // Outside text stays data.
    const std::string hostile = "x'); DROP TABLE t; --";
    // The bound text stays data, so the table survives and the value reads back unchanged.
    db.execute("INSERT INTO t (s) VALUES (?1)", {hostile});
    EXPECT_EQ(db.queryOne("SELECT s FROM t WHERE s = ?1", {hostile})["s"], hostile);

    EXPECT_EQ(db.execute("UPDATE t SET s = 'z' WHERE n = 999"), 0);
    // query also runs a statement that returns no rows, giving an empty array while still applying
    // the update.
    EXPECT_EQ(db.query("UPDATE t SET x = 'y' WHERE n = 7"), json::array());
    EXPECT_EQ(db.queryOne("SELECT x FROM t WHERE n = 7")["x"], "y");
    EXPECT_EQ(db.query("SELECT * FROM t WHERE n = 999"), json::array());
    // queryOne gives null when no row matches.
    EXPECT_TRUE(db.queryOne("SELECT * FROM t WHERE n = 999").is_null());
    // With a duplicate column name the later value wins (3), and a blob comes back as a string of
    // its bytes.
    EXPECT_EQ(db.queryOne("SELECT 1 AS a, 2.5 AS f, x'414243' AS b, 3 AS a"),
              json::parse(R"({"a": 3, "f": 2.5, "b": "ABC"})"));

    // execute and query run only the first statement of a script, so 101 is never inserted; exec
    // runs all of them.
    db.execute("INSERT INTO t (n) VALUES (100); INSERT INTO t (n) VALUES (101);");
    EXPECT_EQ(db.query("SELECT n FROM t WHERE n >= 100"), json::parse(R"([{"n": 100}])"));
    db.exec("INSERT INTO t (n) VALUES (200); INSERT INTO t (n) VALUES (201);");
    EXPECT_EQ(db.query("SELECT n FROM t WHERE n >= 200 ORDER BY n"),
              json::parse(R"([{"n": 200}, {"n": 201}])"));

    struct Failure {
        std::function<void()> call;
        const char* prefix;
    };
    // Each failure throws runtime_error with a prefix naming the stage: prepare for bad SQL or a
    // missing table, exec when execute's step fails or returns a row, and SQL error for exec.
    const Failure failures[] = {
        {[&] { db.execute("SELECT n FROM t"); }, "SQL exec: "},
        {[&] { db.execute("INSERT INTO nope VALUES (1)"); }, "SQL prepare: "},
        {[&] { db.query("SELEC 1"); }, "SQL prepare: "},
        {[&] { db.exec("CREATE TABLE t (a);"); }, "SQL error: "},
        {[&] { db.execute("INSERT INTO apps (id) VALUES ('a')"); }, "SQL exec: "},  // NOT NULL columns
    };
    for (const auto& f : failures) {
        try {
            f.call();
            ADD_FAILURE() << "no error for " << f.prefix;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(f.prefix, 0), 0u) << e.what();
        }
    }
    // Six rows are 42, 7, the hostile text, 100, 200 and 201, so the failures changed nothing and
    // the connection still works.
    EXPECT_EQ(db.queryOne("SELECT count(*) AS c FROM t")["c"], 6);  // still usable
}

// Without init, every statement throws (query fails at prepare) and no file is created.
TEST_F(DatabaseTest, ClosedStoreFailsEveryStatement) {
    Database& db = Database::instance();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(
        {
            try {
                db.query("SELECT 1");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("SQL prepare: ", 0), 0u);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(db.execute("SELECT 1"), std::runtime_error);
    EXPECT_THROW(db.exec("SELECT 1"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(DatabaseTest, ConstraintsAndCascades) {
    Database& db = Database::instance();
    db.init();
    auto addApp = [&](const std::string& id, const std::string& token) {
        return db.execute(
            "INSERT INTO apps (id, name, slug, created_at, updated_at, agent_token) VALUES (?1, ?1, ?1, 1, "
            "1, ?2)",
            {id, token});
    };
    // Two apps with an empty agent_token are accepted, but a second app with "tok" is refused.
    EXPECT_EQ(addApp("a1", ""), 1);
    EXPECT_EQ(addApp("a2", ""), 1);
    EXPECT_EQ(addApp("a3", "tok"), 1);
    EXPECT_THROW(addApp("a4", "tok"), std::runtime_error);
    EXPECT_EQ(
        db.queryOne(
            "SELECT db_enabled, ai_enabled, db_size_cap_mb, icon_url, status FROM apps WHERE id = 'a1'"),
        json::parse(
            R"({"db_enabled": 1, "ai_enabled": 1, "db_size_cap_mb": 0, "icon_url": "", "status": "active"})"));

    db.execute(
        "INSERT INTO app_files (id, app_id, filename, updated_at) VALUES ('f1', 'a1', 'index.html', 1)");
    db.execute("INSERT INTO app_usage (app_id, timestamp, kind) VALUES ('a1', 1, 'db')");
    db.execute("INSERT INTO services (id, name, created_at, updated_at) VALUES ('s1', 's', 1, 1)");
    db.execute("INSERT INTO service_logs (service_id, timestamp) VALUES ('s1', 1)");
    db.execute("DELETE FROM apps WHERE id = 'a1'");
    db.execute("DELETE FROM services WHERE id = 's1'");
    // Deleting an app removes its files and deleting a service removes its logs, but the app's
    // usage row stays.
    EXPECT_EQ(db.queryOne("SELECT count(*) AS c FROM app_files")["c"], 0);
    EXPECT_EQ(db.queryOne("SELECT count(*) AS c FROM service_logs")["c"], 0);
    EXPECT_EQ(db.queryOne("SELECT count(*) AS c FROM app_usage")["c"], 1);

    db.execute(
        "INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) VALUES ('t1', 'k', 1, 2)");
    // A second lease on the same resource_key is refused.
    EXPECT_THROW(db.execute("INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) "
                            "VALUES ('t2', 'k', 1, 2)"),
                 std::runtime_error);
}

}  // namespace
}  // namespace kelvox
