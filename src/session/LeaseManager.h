#pragma once
// LeaseManager: exclusive, expiring claims of sub-agent tasks on named
// resources (the only keys in use are "path:" followed by a canonical file
// path), kept as rows of the main database's agent_leases table.
//
// Exclusivity rests on the table's unique index on resource_key: the insert is
// the test-and-set, so of two tasks racing for a free key exactly one wins. A
// lease is live until the second of its expires_at; a later acquire of an
// expired key reaps the row it saw (only that row) and tries once more.
//
// Stateless; every operation may be called from any thread and runs each
// statement under the database's own mutex. Nothing throws: database
// failures are logged and reported as "not acquired", 0 or an empty list.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvox {

struct LeaseAcquireResult {
    bool acquired = false;
    // When refused: the task holding the key (maybe the caller itself);
    // empty when acquired or when no holder could be found.
    std::string holder;
    std::int64_t holder_expires_at = 0;  // the holder's expiry when refused, else 0
    std::int64_t expires_at = 0;         // the new lease's expiry when acquired, else 0
};

struct LeaseInfo {
    std::int64_t id = 0;
    std::string task_id;
    std::string resource_key;
    std::int64_t acquired_at = 0;
    std::int64_t expires_at = 0;
};

class LeaseManager {
public:
    LeaseManager() = delete;

    // Takes `key` for `taskId` for `ttlSeconds` seconds. An empty task id or
    // key, or a time-to-live below 1, is refused without touching the store.
    static LeaseAcquireResult acquire(const std::string& taskId, const std::string& key, int ttlSeconds);
    // Gives up the task's own lease on `key`; other holders are untouched.
    static void release(const std::string& taskId, const std::string& key);
    // Removes every lease of the task, expired or not; returns how many.
    static int releaseAllForTask(const std::string& taskId);
    // Removes leases whose expiry lies before now; returns how many.
    static int sweepExpired();
    // The leases not yet expired, oldest acquisition first.
    static std::vector<LeaseInfo> list();
};

}  // namespace kelvox
