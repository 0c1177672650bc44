/*
 * Keeps the process-wide event log. push stamps each entry with the time, appends it to an
 * in-memory list capped at kCapacity, and, when the database is open, also writes it to the
 * event_log table, pruning that table by age and row count on a fixed rhythm. getEntries reads the
 * memory list newest first. getEntriesFromDb builds a filtered query and falls back to the memory
 * list when it throws. The level helpers only fix the level string.
 */
#include "core/LogBuffer.h"

#include <chrono>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/TimeUtil.h"

namespace kelvox {

struct LogEntry {
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::string level;           // "info", "warn", "error" or "debug"
    std::string category;        // area that recorded it ("system", "chat", "auth", ...)
    std::string message;
    json details;  // an empty object when the writer gave null
};

namespace {

// Details are left out when they are an empty object or array, which is how a null from the writer
// is stored.
json entryObject(const LogEntry& e) {
    json obj = {
        {"timestamp", e.timestamp}, {"level", e.level}, {"category", e.category}, {"message", e.message}};
    if (!e.details.empty()) obj["details"] = e.details;
    return obj;
}

}  // namespace

LogBuffer::LogBuffer() = default;
LogBuffer::~LogBuffer() = default;

LogBuffer& LogBuffer::instance() {
    static LogBuffer buffer;
    return buffer;
}

void LogBuffer::push(const std::string& level, const std::string& category, const std::string& message,
                     const json& details) {
    // Taken before the lock, so entries from two threads can be stored out of time order.
    const std::int64_t timestamp = unixMillis();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Past kCapacity the oldest entries are dropped from the front.
        entries_.push_back(
            {timestamp, level, category, message, details.is_null() ? json::object() : details});
        while (entries_.size() > kCapacity) entries_.pop_front();
    }

    // Outside the buffer's lock: the store takes its own.
    Database& db = Database::instance();
    if (!db.isOpen()) return;
    // The stored table is kept within its age and row limits: looked at with
    // the first entry and then every kPruneEvery entries.
    if (pushes_.fetch_add(1, std::memory_order_relaxed) % kPruneEvery == 0) {
        // fetch_add returns the count before this push, so pruning runs on push 0, then
        // kPruneEvery, then 2 × kPruneEvery, and so on.
        try {
            // Removes rows older than kStoredMaxAge before this entry's time. The CAST is needed
            // because every parameter is bound as text.
            db.execute("DELETE FROM event_log WHERE timestamp < CAST(?1 AS INTEGER)",
                       {std::to_string(timestamp - kStoredMaxAge.count())});
            // Keeps ids within kStoredMaxEntries of the highest id. With MAX(id) 1500 and a limit
            // of 1000, ids up to 500 are deleted.
            db.execute("DELETE FROM event_log WHERE id <= (SELECT MAX(id) FROM event_log) - CAST(?1 AS INTEGER)",
                       {std::to_string(kStoredMaxEntries)});
        } catch (...) {
            // Pruning is best effort; the entry is still stored below.
        }
    }
    try {
        // Bad UTF-8 in the details becomes U+FFFD rather than losing the row.
        const std::string detailsText = details.empty() ? "{}" : dumpJson(details);
        db.execute(
            "INSERT INTO event_log (timestamp, level, category, message, details) VALUES (?1, ?2, ?3, ?4, "
            "?5)",
            {std::to_string(timestamp), level, category, message, detailsText});
    } catch (...) {
        // The entry stays in memory; the stored copy is best effort.
    }
}

void LogBuffer::info(const std::string& category, const std::string& message) {
    // The overloads without details pass null, which push stores as an empty object.
    push("info", category, message, nullptr);
}
void LogBuffer::info(const std::string& category, const std::string& message, const json& details) {
    push("info", category, message, details);
}
void LogBuffer::warn(const std::string& category, const std::string& message) {
    push("warn", category, message, nullptr);
}
void LogBuffer::warn(const std::string& category, const std::string& message, const json& details) {
    push("warn", category, message, details);
}
void LogBuffer::error(const std::string& category, const std::string& message) {
    push("error", category, message, nullptr);
}
void LogBuffer::error(const std::string& category, const std::string& message, const json& details) {
    push("error", category, message, details);
}
void LogBuffer::debug(const std::string& category, const std::string& message) {
    push("debug", category, message, nullptr);
}
void LogBuffer::debug(const std::string& category, const std::string& message, const json& details) {
    push("debug", category, message, details);
}

std::size_t LogBuffer::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void LogBuffer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

json LogBuffer::getEntries(int limit, std::int64_t since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    json out = json::array();
    // A zero or negative limit gives an empty array without scanning.
    if (limit <= 0) return out;
    // Walks back from the newest entry, so the array is newest first and the limit keeps the most
    // recent matches.
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < static_cast<std::size_t>(limit);
         ++it) {
        // Entries may stand slightly out of time order; test each one.
        if (since > 0 && it->timestamp <= since) continue;
        out.push_back(entryObject(*it));
    }
    return out;
}

json LogBuffer::getEntriesFromDb(int limit, std::int64_t since, const std::string& category,
                                 const std::string& level, const std::string& search) const {
    try {
        std::string sql = "SELECT timestamp, level, category, message, details FROM event_log WHERE 1=1";
        std::vector<std::string> params;
        // Each clause ends with its placeholder number, which is the parameter's index after the
        // push. With since and level set, the query ends "timestamp > ?1 AND level = ?2 ORDER BY
        // timestamp DESC LIMIT ?3".
        auto add = [&](const char* clause, std::string value) {
            params.push_back(std::move(value));
            sql += clause;
            sql += std::to_string(params.size());
        };
        if (since > 0) add(" AND timestamp > ?", std::to_string(since));
        // An empty filter or "all" adds no clause.
        if (!category.empty() && category != "all") add(" AND category = ?", category);
        if (!level.empty() && level != "all") add(" AND level = ?", level);
        // Wrapped in % on both sides, so the text matches anywhere in the message.
        if (!search.empty()) add(" AND message LIKE ?", "%" + search + "%");
        add(" ORDER BY timestamp DESC LIMIT ?", std::to_string(limit));

        json rows = Database::instance().query(sql, params);
        // Details were stored as text. A row whose text parses gets it back as JSON; otherwise the
        // string stays.
        for (auto& row : rows) {
            auto it = row.find("details");
            if (it == row.end() || !it->is_string()) continue;
            json parsed = parseJsonOrDiscarded(it->get<std::string>());
            if (!parsed.is_discarded()) *it = std::move(parsed);
        }
        return rows;
    } catch (...) {
        // On any failure the in-memory entries answer instead, filtered only by since and limit.
        return getEntries(limit, since);
    }
}

}  // namespace kelvox
