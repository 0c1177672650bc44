/*
 * Keeps exclusive, expiring claims of tasks on resource keys as rows of agent_leases, through
 * Database::instance(). acquire tries the insert first and takes a refused insert as the sign that
 * a row already exists. Only then does it read the holder, reap that exact row when its expiry has
 * passed, and insert once more. release and releaseAllForTask delete by task, sweepExpired deletes
 * by expiry, and list reads the live rows. Each public operation catches database exceptions, logs
 * them and returns a neutral value.
 */
#include "session/LeaseManager.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

#include "core/Database.h"
#include "core/Json.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace {

// True only when the statement reports an affected row. Any exception counts as a refusal, a
// broken connection as well as a unique-index clash, and acquire then looks up the holder.
bool tryInsert(const std::string& taskId, const std::string& key, std::int64_t now, std::int64_t expires) {
    try {
        return Database::instance().execute(
                   "INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) VALUES (?1, ?2, ?3, ?4)",
                   {taskId, key, std::to_string(now), std::to_string(expires)}) > 0;
    } catch (const std::exception&) {
        return false;  // above all the unique index refusing a second row for the key
    }
}

// acquire treats anything other than a JSON object as "no row". Exceptions reach the caller, and
// every caller catches them.
json holderRow(const std::string& key) {
    return Database::instance().queryOne("SELECT task_id, expires_at FROM agent_leases WHERE resource_key = ?1",
                                         {key});
}

}  // namespace

// Example: ttl 300 at now 1000 gives expires 1300. A row expiring at 1300 is still live at 1299
// and can be reaped at 1300, because the liveness test below is now < expires.
LeaseAcquireResult LeaseManager::acquire(const std::string& taskId, const std::string& key, int ttlSeconds) {
    LeaseAcquireResult result;
    // Refused before any database work, so result keeps its defaults: not acquired, no holder,
    // zero expiries.
    if (taskId.empty() || key.empty() || ttlSeconds <= 0) return result;
    const std::int64_t now = unixSeconds();
    // Both insert attempts use this same now and expires, so the retry after a reap does not
    // stretch the lease past ttl from the moment acquire began.
    const std::int64_t expires = now + ttlSeconds;

    // The unique index on resource_key makes this insert the test-and-set, so of two racing tasks
    // only one gets a row.
    if (tryInsert(taskId, key, now, expires)) {
        result.acquired = true;
        result.expires_at = expires;
        return result;
    }

    json row;
    try {
        row = holderRow(key);
    } catch (const std::exception& e) {
        spdlog::warn("LeaseManager::acquire lookup failed: {}", e.what());
        return result;
    }
    if (row.is_object()) {
        result.holder = jsonString(row, "task_id");
        result.holder_expires_at = jsonValue<std::int64_t>(row, "expires_at", 0);
        if (now < result.holder_expires_at) return result;  // live: no waiting, also not for the holder itself

        // Expired: remove exactly the row seen, never a fresh one that another
        // task put in its place meanwhile, then try once more.
        try {
            // Matching on expires_at as well as the key: if task B put a fresh row expiring at
            // 1600 in place of A's row expiring at 1300, this delete matches nothing and B's lease
            // survives. The retry insert below then fails.
            Database::instance().execute("DELETE FROM agent_leases WHERE resource_key = ?1 AND expires_at = ?2",
                                         {key, std::to_string(result.holder_expires_at)});
        } catch (const std::exception& e) {
            spdlog::warn("LeaseManager::acquire reap failed: {}", e.what());
        }
    }
    // No row any more (its holder released it, or another task reaped it
    // since the insert failed): the key is free, so it is tried once more too.
    if (tryInsert(taskId, key, now, expires)) {
        // Reset so that holder fields filled from the reaped row do not appear in a successful
        // result.
        result = LeaseAcquireResult{};
        result.acquired = true;
        result.expires_at = expires;
        return result;
    }
    // Still refused: report whoever holds the key now, which may be the task that won the race
    // after the reap.
    try {
        json again = holderRow(key);
        if (again.is_object()) {
            result.holder = jsonString(again, "task_id");
            result.holder_expires_at = jsonValue<std::int64_t>(again, "expires_at", 0);
        }
    } catch (const std::exception&) {
        // the holder seen first is reported
    }
    return result;
}

// Deletes only a row whose task_id matches, so one task cannot drop another's lease. A missing row
// is not an error.
void LeaseManager::release(const std::string& taskId, const std::string& key) {
    if (taskId.empty() || key.empty()) return;
    try {
        Database::instance().execute("DELETE FROM agent_leases WHERE resource_key = ?1 AND task_id = ?2",
                                     {key, taskId});
    } catch (const std::exception& e) {
        spdlog::warn("LeaseManager::release failed: {}", e.what());
    }
}

int LeaseManager::releaseAllForTask(const std::string& taskId) {
    if (taskId.empty()) return 0;
    try {
        return static_cast<int>(
            Database::instance().execute("DELETE FROM agent_leases WHERE task_id = ?1", {taskId}));
    } catch (const std::exception& e) {
        spdlog::warn("LeaseManager::releaseAllForTask failed: {}", e.what());
        return 0;
    }
}

// Strictly before now: a row whose expires_at equals now stays until the next second, although
// acquire already counts it as expired.
int LeaseManager::sweepExpired() {
    try {
        return static_cast<int>(Database::instance().execute("DELETE FROM agent_leases WHERE expires_at < ?1",
                                                             {std::to_string(unixSeconds())}));
    } catch (const std::exception& e) {
        spdlog::warn("LeaseManager::sweepExpired failed: {}", e.what());
        return 0;
    }
}

// Rows with expires_at >= now, so a lease in its final second is still listed. On an exception the
// vector holds whatever was converted before it.
std::vector<LeaseInfo> LeaseManager::list() {
    std::vector<LeaseInfo> out;
    try {
        const json rows = Database::instance().query(
            "SELECT id, task_id, resource_key, acquired_at, expires_at FROM agent_leases WHERE expires_at >= ?1 "
            "ORDER BY acquired_at ASC",
            {std::to_string(unixSeconds())});
        for (const auto& row : rows) {
            LeaseInfo info;
            info.id = jsonValue<std::int64_t>(row, "id", 0);
            info.task_id = jsonString(row, "task_id");
            info.resource_key = jsonString(row, "resource_key");
            info.acquired_at = jsonValue<std::int64_t>(row, "acquired_at", 0);
            info.expires_at = jsonValue<std::int64_t>(row, "expires_at", 0);
            out.push_back(std::move(info));
        }
    } catch (const std::exception& e) {
        spdlog::warn("LeaseManager::list failed: {}", e.what());
    }
    return out;
}

}  // namespace kelvox
