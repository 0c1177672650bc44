// Write leases in agent_leases: acquisition, refusal with the holder, the
// take-over of an expired lease, release and listing.
#include <gtest/gtest.h>

#include <chrono>

#include "core/Database.h"
#include "core/Json.h"
#include "session/LeaseManager.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Current Unix time in whole seconds, the unit the tests store in acquired_at and expires_at.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class LeaseManagerTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // Each test starts with the database open and closes it in TearDown, so every test sees
        // the lease table through the same singleton.
        Database::instance().init();
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    // Writes a lease row directly, without LeaseManager, so tests can plant leases with any
    // timestamps, including ones already past.
    static void insertLease(const std::string& task, const std::string& key, std::int64_t acquired,
                            std::int64_t expires) {
        Database::instance().execute(
            "INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
            {task, key, std::to_string(acquired), std::to_string(expires)});
    }
    // Counts every row in agent_leases, expired or not, so tests see what is stored rather than
    // what list() reports.
    static std::int64_t rows() {
        return Database::instance().queryOne("SELECT COUNT(*) AS n FROM agent_leases")["n"].get<std::int64_t>();
    }
};

TEST_F(LeaseManagerTest, BadRequestsAreRefusedWithoutTouchingTheStore) {
    // Empty task, empty key, zero ttl and negative ttl are each refused before any lookup, so the
    // result carries no holder and a zero holder expiry.
    for (auto [task, key, ttl] : {std::tuple{"", "k", 10}, {"t", "", 10}, {"t", "k", 0}, {"t", "k", -5}}) {
        const auto r = LeaseManager::acquire(task, key, ttl);
        EXPECT_FALSE(r.acquired);
        EXPECT_EQ(r.holder, "");
        EXPECT_EQ(r.holder_expires_at, 0);
    }
    // None of the refused requests inserted a row, and releasing for an empty task removes
    // nothing.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(LeaseManager::releaseAllForTask(""), 0);
}

TEST_F(LeaseManagerTest, AKeyHasOneLiveHolder) {
    const auto first = LeaseManager::acquire("sa-1", "path:/w/a", 300);
    ASSERT_TRUE(first.acquired);
    // expires_at is acquisition time plus the ttl; 299 rather than 300 allows for the clock
    // ticking between acquire and now().
    EXPECT_GE(first.expires_at, now() + 299);

    // Another task, and the holder itself asking again, are both refused.
    for (const char* task : {"sa-2", "sa-1"}) {
        // The refusal names the stored holder with its unchanged expiry, so asking again neither
        // renews nor duplicates the lease.
        const auto again = LeaseManager::acquire(task, "path:/w/a", 300);
        EXPECT_FALSE(again.acquired);
        EXPECT_EQ(again.holder, "sa-1");
        EXPECT_EQ(again.holder_expires_at, first.expires_at);
    }
    // Only the holder's release frees it.
    LeaseManager::release("sa-2", "path:/w/a");
    // A release by a task that does not hold the lease leaves the row in place.
    EXPECT_EQ(rows(), 1);
    LeaseManager::release("sa-1", "path:/w/a");
    EXPECT_TRUE(LeaseManager::acquire("sa-2", "path:/w/a", 300).acquired);
}

TEST_F(LeaseManagerTest, AnExpiredLeaseIsTakenOver) {
    // A lease is expired from the second of its expiry on.
    const std::int64_t t = now();
    insertLease("sa-old", "path:/w/b", t - 10, t - 5);
    // expires_at equal to t, which by the rule above is already expired when acquire runs at or
    // after t.
    insertLease("sa-old", "path:/w/now", t - 10, t);
    for (const char* key : {"path:/w/b", "path:/w/now"}) {
        const auto r = LeaseManager::acquire("sa-new", key, 60);
        EXPECT_TRUE(r.acquired) << key;
        // The take-over reuses the key's row rather than adding one: the same row now names the
        // new task and the new expiry.
        const json row =
            Database::instance().queryOne("SELECT * FROM agent_leases WHERE resource_key = ?1", {key});
        EXPECT_EQ(row["task_id"], "sa-new");
        EXPECT_EQ(row["expires_at"].get<std::int64_t>(), r.expires_at);
    }
}

TEST_F(LeaseManagerTest, ReleaseAllSweepAndList) {
    const std::int64_t t = now();
    insertLease("sa-1", "path:/a", t - 3, t + 100);
    insertLease("sa-2", "path:/b", t - 5, t + 100);
    insertLease("sa-1", "path:/c", t - 100, t - 50);  // expired, still in the table
    insertLease("sa-3", "path:/d", t - 1, t + 100);

    // list() returns only unexpired leases, here in ascending acquired_at: /b (t-5), /a (t-3), /d
    // (t-1); the expired /c is left out though its row remains.
    const auto live = LeaseManager::list();
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].task_id, "sa-2");
    EXPECT_EQ(live[0].resource_key, "path:/b");
    EXPECT_EQ(live[2].resource_key, "path:/d");

    // The sweep deletes only the expired /c row; sa-1 then has just its live /a left to release,
    // leaving /b and /d.
    EXPECT_EQ(LeaseManager::sweepExpired(), 1);
    EXPECT_EQ(LeaseManager::releaseAllForTask("sa-1"), 1);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(LeaseManager::releaseAllForTask("sa-9"), 0);
}

TEST_F(LeaseManagerTest, AClosedStoreRefusesEverything) {
    // With the store closed every operation fails quietly: acquire is refused with no holder,
    // counts are zero and the list is empty.
    Database::instance().close();
    const auto r = LeaseManager::acquire("sa-1", "path:/a", 10);
    EXPECT_FALSE(r.acquired);
    EXPECT_EQ(r.holder, "");
    EXPECT_EQ(LeaseManager::releaseAllForTask("sa-1"), 0);
    EXPECT_EQ(LeaseManager::sweepExpired(), 0);
    EXPECT_TRUE(LeaseManager::list().empty());
}

}  // namespace
}  // namespace kelvox
