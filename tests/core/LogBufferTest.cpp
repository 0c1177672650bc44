/*
 * Tests the LogBuffer singleton, which keeps a bounded in-memory list of recent entries and, while
 * the Database singleton is open, also writes each entry to the event_log table. The fixture
 * clears the buffer around each test and closes the database afterwards, so every test starts with
 * an empty buffer and no store open. The tests cover capacity, newest-first reads with a limit and
 * a since filter, the stored form of details, filtered reads from the table, the fallback to
 * memory when no store is open, concurrent writers and readers, and pruning of the table by age
 * and size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/LogBuffer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using json = nlohmann::json;
using test::KelvoxTest;

class LogBufferTest : public KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        LogBuffer::instance().clear();
    }
    void TearDown() override {
        // Closing here ensures that the next test logs to memory only until it calls init itself.
        Database::instance().close();
        LogBuffer::instance().clear();
        KelvoxTest::TearDown();
    }

    static std::vector<std::string> messages(const json& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e["message"].get<std::string>());
        return out;
    }

    // Reads rows in insertion order, with details as the stored text rather than parsed JSON.
    static json storedRows() {
        return Database::instance().query(
            "SELECT timestamp, level, category, message, details FROM event_log ORDER BY id");
    }
};

TEST_F(LogBufferTest, KeepsTheNewestEntries) {
    LogBuffer& log = LogBuffer::instance();
    // 5001 entries (m0 to m5000) go into a 5000-entry buffer, so m0 is dropped; reads return m5000
    // first and m1 last.
    for (int i = 0; i <= 5000; ++i) log.info("system", "m" + std::to_string(i));
    EXPECT_EQ(log.size(), 5000u);
    json all = log.getEntries(10000, 0);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front()["message"], "m5000");
    EXPECT_EQ(all.back()["message"], "m1");
    log.warn("system", "one more");
    EXPECT_EQ(log.size(), 5000u);
    EXPECT_EQ(log.getEntries(1, 0)[0]["message"], "one more");
}

TEST_F(LogBufferTest, ReadsComeNewestFirst) {
    LogBuffer& log = LogBuffer::instance();
    log.info("auth", "first", nullptr);
    // The pause gives first an earlier timestamp than the rest, which the since filter below
    // depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log.warn("chat", "second", json::array());
    log.error("xai", "third", {{"code", 500}});
    log.debug("db", "fourth", json::object());

    const json all = log.getEntries(10, 0);
    EXPECT_EQ(messages(all), (std::vector<std::string>{"fourth", "third", "second", "first"}));
    EXPECT_EQ(all[1], (json{{"timestamp", all[1]["timestamp"]},
                            {"level", "error"},
                            {"category", "xai"},
                            {"message", "third"},
                            {"details", {{"code", 500}}}}));
    for (int i : {0, 2, 3}) EXPECT_FALSE(all[i].contains("details")) << i;  // empty details are left out
    EXPECT_EQ(all[3]["level"], "info");
    EXPECT_EQ(all[0]["level"], "debug");

    // A zero or negative limit gives an empty array here, although the stored read at -1 returns
    // every row.
    EXPECT_EQ(log.getEntries(0, 0), json::array());
    EXPECT_EQ(log.getEntries(-5, 0), json::array());
    EXPECT_EQ(messages(log.getEntries(2, 0)), (std::vector<std::string>{"fourth", "third"}));
    const std::int64_t firstTime = all[3]["timestamp"];
    // since excludes an entry whose timestamp equals it, so first itself drops out.
    EXPECT_EQ(messages(log.getEntries(100, firstTime)),
              (std::vector<std::string>{"fourth", "third", "second"}));

    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.getEntries(10, 0), json::array());
}

TEST_F(LogBufferTest, EachEntryIsAlsoStoredWhileTheDatabaseIsOpen) {
    LogBuffer& log = LogBuffer::instance();
    log.info("system", "before open");  // memory only
    Database::instance().init();
    log.info("auth", "null details", nullptr);
    log.warn("chat", "empty list", json::array());
    log.error("deploy", "with details", {{"ip", "10.0.0.1"}, {"name", "caf\xc3\xa9"}});
    log.debug("db", "bad bytes", {{"raw", std::string("a\xff")}});

    const json rows = storedRows();
    ASSERT_EQ(rows.size(), 4u);
    const json memory = log.getEntries(10, 0);
    ASSERT_EQ(memory.size(), 5u);
    // Memory is newest first, so with five entries null details sits at index 3, just above before
    // open.
    EXPECT_EQ(rows[0]["timestamp"], memory[3]["timestamp"]);
    EXPECT_EQ(rows[0]["level"], "info");
    EXPECT_EQ(rows[0]["category"], "auth");
    EXPECT_EQ(rows[0]["message"], "null details");
    // Null details and an empty array are both stored as {}.
    EXPECT_EQ(rows[0]["details"], "{}");
    EXPECT_EQ(rows[1]["details"], "{}");
    EXPECT_EQ(rows[2]["details"], "{\"ip\":\"10.0.0.1\",\"name\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(rows[3]["details"], "{\"raw\":\"a\xef\xbf\xbd\"}");  // kept, bad byte replaced

    // The stored copy outlives the memory copy.
    log.clear();
    // After clear the rows come only from the table, newest first, with valid details parsed back
    // into JSON.
    const json stored = log.getEntriesFromDb(100, 0, "", "", "");
    EXPECT_EQ(messages(stored),
              (std::vector<std::string>{"bad bytes", "with details", "empty list", "null details"}));
    EXPECT_EQ(stored[1]["details"], (json{{"ip", "10.0.0.1"}, {"name", "caf\xc3\xa9"}}));
}

TEST_F(LogBufferTest, StoredEntriesAreFiltered) {
    Database& db = Database::instance();
    db.init();
    // Rows are inserted directly so the timestamps are fixed, and the messages hold %, _ and a
    // quote to exercise the search.
    const char* rows[][5] = {
        {"1000", "info", "chat", "50% done", "{\"a\":1}"},
        {"2000", "warn", "auth", "Login failed for bob", "{}"},
        {"3000", "info", "auth", "500 items", "not json"},
        {"4000", "error", "chat", "it's 100_% broken", "{}"},
    };
    for (const auto& r : rows)
        db.execute(
            "INSERT INTO event_log (timestamp, level, category, message, details) VALUES (?1, ?2, ?3, ?4, "
            "?5)",
            {r[0], r[1], r[2], r[3], r[4]});
    struct Case {
        int limit;
        std::int64_t since;
        const char* category;
        const char* level;
        const char* search;
        std::vector<std::string> expected;
    };
    // all and an empty string both mean no filter; search ignores case; since is exclusive, so
    // 2000 keeps only 3000 and 4000; and the quoted text is matched as plain text.
    const Case cases[] = {
        {100, 0, "all", "all", "", {"it's 100_% broken", "500 items", "Login failed for bob", "50% done"}},
        {100, 0, "auth", "", "", {"500 items", "Login failed for bob"}},
        {100, 0, "", "info", "", {"500 items", "50% done"}},
        {100, 2000, "", "", "", {"it's 100_% broken", "500 items"}},
        {100, 0, "", "", "LOGIN", {"Login failed for bob"}},
        {100, 0, "", "", "50%", {"500 items", "50% done"}},  // "%" is a wildcard
        {100, 0, "", "", "it's", {"it's 100_% broken"}},
        {100, 0, "", "", "' OR 1=1 --", {}},
        {2, 0, "", "", "", {"it's 100_% broken", "500 items"}},
        {-1, 0, "", "", "", {"it's 100_% broken", "500 items", "Login failed for bob", "50% done"}},
        {100, 1000, "chat", "error", "broken", {"it's 100_% broken"}},
    };
    LogBuffer& log = LogBuffer::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.category) + "/" + c.level + "/" + c.search + "/" +
                     std::to_string(c.limit));
        EXPECT_EQ(messages(log.getEntriesFromDb(c.limit, c.since, c.category, c.level, c.search)),
                  c.expected);
    }
    const json all = log.getEntriesFromDb(100, 0, "", "", "");
    EXPECT_EQ(all[3]["details"], (json{{"a", 1}}));
    // Details that are not valid JSON come back as the raw string.
    EXPECT_EQ(all[1]["details"], "not json");
    EXPECT_EQ(all[0]["timestamp"], 4000);
}

TEST_F(LogBufferTest, ClosedDatabaseKeepsEntriesInMemoryOnly) {
    LogBuffer& log = LogBuffer::instance();
    log.info("system", "headless one");
    log.info("chat", "headless two");
    // With no store the stored view falls back to the memory copy, unfiltered.
    EXPECT_EQ(messages(log.getEntriesFromDb(10, 0, "auth", "error", "zzz")),
              (std::vector<std::string>{"headless two", "headless one"}));
    Database::instance().init();
    // Entries logged while the store was closed are not written to it later by init.
    EXPECT_EQ(storedRows(), json::array());
}

TEST_F(LogBufferTest, ConcurrencyWritersAndReaders) {
    Database::instance().init();
    LogBuffer& log = LogBuffer::instance();
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 150;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                json recent = log.getEntries(50, 0);
                // Readers check limits while writers run: no read may exceed its limit, and the
                // buffer may never exceed kCapacity.
                if (recent.size() > 50 || log.size() > LogBuffer::kCapacity) ++badReads;
                json stored = log.getEntriesFromDb(20, 0, "chat", "all", "w");
                if (!stored.is_array()) ++badReads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i)
                log.info("chat", "w" + std::to_string(w) + "-" + std::to_string(i), {{"i", i}});
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(badReads.load(), 0);
    // 4 × 150 = 600 entries fit within the buffer, and each one also reached the table.
    EXPECT_EQ(log.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    EXPECT_EQ(Database::instance().queryOne("SELECT count(*) AS c FROM event_log")["c"],
              kWriters * kPerWriter);
}

TEST_F(LogBufferTest, StoredTableIsPrunedByAgeAndSize) {
    Database& db = Database::instance();
    db.init();
    // Milliseconds since the epoch, the same unit the log timestamps use.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    db.execute("INSERT INTO event_log (timestamp, message) VALUES (1000, 'ancient')");
    // The recursive CTE inserts kStoredMaxEntries + 500 filler rows stamped now, so only the size
    // limit can remove them.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(?1 AS INTEGER)) "
        "INSERT INTO event_log (timestamp, message) SELECT CAST(?2 AS INTEGER), 'filler' FROM n",
        {std::to_string(LogBuffer::kStoredMaxEntries + 500), std::to_string(now)});
    // Writing kPruneEvery entries makes the buffer run at least one prune.
    for (std::uint64_t i = 0; i < LogBuffer::kPruneEvery; ++i) LogBuffer::instance().info("test", "fresh");

    // The row stamped at 1000 ms is old enough to be removed by age.
    EXPECT_EQ(db.queryOne("SELECT COUNT(*) AS n FROM event_log WHERE message = 'ancient'")["n"], 0);
    const std::int64_t stored = db.queryOne("SELECT COUNT(*) AS n FROM event_log")["n"];
    // The bound allows kPruneEvery rows beyond the size limit, for entries written after the last
    // prune.
    EXPECT_LE(stored, LogBuffer::kStoredMaxEntries + static_cast<std::int64_t>(LogBuffer::kPruneEvery));
    EXPECT_EQ(db.queryOne("SELECT COUNT(*) AS n FROM event_log WHERE message = 'fresh'")["n"],
              static_cast<std::int64_t>(LogBuffer::kPruneEvery));
}

}  // namespace
}  // namespace kelvox
