#pragma once
// The process-wide event log shown in the web UI's Logs view (instance()).
//
// Keeps the newest kCapacity entries in memory; while the main database is
// open, every entry is also appended to its event_log table. Any thread may
// record or read. The buffer's mutex guards only the memory copy and is
// released before the database write, so it is never held together with the
// store's mutex. Recording never fails towards the writer: a closed store is
// skipped and a failed insert is dropped silently.
//
// Never record an entry while holding the store's mutex (see Database.h).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelvox {

// One recorded entry (defined in LogBuffer.cpp).
struct LogEntry;

class LogBuffer {
public:
    static constexpr std::size_t kCapacity = 5000;
    // The stored table keeps at most the newest kStoredMaxEntries entries and
    // none older than kStoredMaxAge; it is pruned every kPruneEvery entries.
    static constexpr std::int64_t kStoredMaxEntries = 100000;
    static constexpr std::chrono::milliseconds kStoredMaxAge{std::int64_t{30} * 24 * 3600 * 1000};
    static constexpr std::uint64_t kPruneEvery = 256;

    static LogBuffer& instance();

    LogBuffer();
    ~LogBuffer();

    // `details` is stored as given; null becomes an empty object. The
    // overloads without it record an empty object.
    void push(const std::string& level, const std::string& category, const std::string& message,
              const nlohmann::json& details);
    void info(const std::string& category, const std::string& message);
    void info(const std::string& category, const std::string& message, const nlohmann::json& details);
    void warn(const std::string& category, const std::string& message);
    void warn(const std::string& category, const std::string& message, const nlohmann::json& details);
    void error(const std::string& category, const std::string& message);
    void error(const std::string& category, const std::string& message, const nlohmann::json& details);
    void debug(const std::string& category, const std::string& message);
    void debug(const std::string& category, const std::string& message, const nlohmann::json& details);

    std::size_t size() const;
    // Empties the memory copy; the stored table is left as it is.
    void clear();
    // Entries of the memory copy, newest first: at most `limit` (nothing when
    // limit <= 0), and only those newer than `since` when since > 0. Each is an
    // object with timestamp, level, category, message and (when not empty) details.
    nlohmann::json getEntries(int limit, std::int64_t since) const;
    // Stored entries, newest first, filtered by time, category and level ("" or
    // "all" = any) and a LIKE pattern on the message ("" = any). Falls back to
    // getEntries(limit, since) when the store cannot be read.
    nlohmann::json getEntriesFromDb(int limit, std::int64_t since, const std::string& category,
                                    const std::string& level, const std::string& search) const;

private:
    std::atomic<std::uint64_t> pushes_{0};  // entries recorded, for the pruning
    mutable std::mutex mutex_;     // guards entries_
    std::list<LogEntry> entries_;  // oldest at the front (a list: LogEntry is incomplete here)
};

}  // namespace kelvox
