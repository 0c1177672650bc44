#pragma once
// One app's private SQLite file, ~/.kelvox/app_data/<slug>.db, and the
// process-wide registry that keeps one open connection per slug.
//
// forSlug() is the only way in: it opens the file on first use and hands out
// shared ownership, so an app deleted while a request still uses its database
// never frees a connection in use. removeDatabase() takes the database out of
// the registry, waits for the statement that runs on it to end, closes it and
// removes its files; a holder that calls it afterwards gets a runtime_error
// ("app database closed"), and so does forSlug() for that slug until the
// files are gone, so no new connection is opened on files being removed.
//
// Every statement runs under an authorizer that keeps the app inside its own
// file: ATTACH and DETACH (so also VACUUM INTO), load_extension, writes to
// schema_version and every pragma outside a short read list are refused with
// SQLite's "not authorized". The size cap (SQLite's page limit) is applied as
// soon as the connection opens (the app's own cap from the apps table, else
// the platform cap) and again before every statement with the last cap set.
//
// Threads: any thread may call anything. The registry mutex and a database's
// own mutex are never held together; each database operation holds its
// database's mutex from start to end, so statements of one app run one after
// another. Failures throw: std::invalid_argument for an unsafe slug,
// std::runtime_error "SQL prepare: ", "SQL step: ", "SQL exec: " or
// "schema list: " with SQLite's message, "AppDatabase open failed (...)" and
// the path checks' messages.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/JsonFwd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvox {

// 1 to 128 characters of ASCII letters, digits, '-' and '_', not beginning
// with '-' (so also no '.' or '/': the file always lies directly in app_data).
bool isValidAppSlug(const std::string& slug);

// The folder of the app databases, created (mode 0700) when missing. Throws
// std::runtime_error when it is not a real folder directly inside the data
// folder (a symbolic link to elsewhere, a file). The one place that decides
// where app database files may lie.
std::string appDataFolder();

// The cap in MB that applies to the app with this slug: its own
// db_size_cap_mb when 1 or more, else platformSettings::appsDbSizeCapMb().
// Reads the main database; falls back to the platform cap when it cannot.
int effectiveAppDbCapMb(const std::string& slug);

class AppDatabase {
public:
    static std::shared_ptr<AppDatabase> forSlug(const std::string& slug);
    // Takes the slug's database out of the registry, closes it once the
    // statement running on it has ended and removes <slug>.db, -wal and -shm.
    // False when a file could not be removed (the reason is logged).
    static bool removeDatabase(const std::string& slug);
    // Closes every open database (tests, process end).
    static void closeAll();

    explicit AppDatabase(const std::string& slug);  // only forSlug constructs
    ~AppDatabase();
    AppDatabase(const AppDatabase&) = delete;
    AppDatabase& operator=(const AppDatabase&) = delete;

    const std::string& slug() const { return slug_; }
    std::string filePath() const { return path_; }

    // Page count times page size; 0 for a factor that cannot be read.
    std::int64_t diskBytes();
    // Sets the cap applied before every later statement and applies it now.
    // A cap of 0 or less leaves the limit as it is.
    void setPageLimitForCap(int capMb);
    // {"tables": [{"name", "columns": [{"name","type","notnull","pk"}]}]}
    json schema();
    // Rows of the first statement of `sql`, parameters bound by JSON type.
    json query(const std::string& sql, const std::vector<json>& params);
    // {"changes", "last_insert_rowid"} and "rows" when there were any.
    json execute(const std::string& sql, const std::vector<json>& params);
    // True when the first statement of `sql` may change the database
    // (SQLite's own judgement, sqlite3_stmt_readonly). Throws as prepare does.
    bool isWrite(const std::string& sql);
    // A consistent copy of the database as one file's bytes, committed rows
    // still in the write-ahead log included (SQLite's backup API).
    std::string exportBytes();

private:
    void openOrThrow();
    void closeLocked();  // mutex_ held
    void applyCapLocked();
    sqlite3_stmt* prepareBound(const std::string& sql, const std::vector<json>& params);
    json runStatement(const std::string& sql, const std::vector<json>& params, bool forExecute);

    const std::string slug_;
    std::string path_;
    std::mutex mutex_;       // held by every operation on db_
    sqlite3* db_ = nullptr;  // guarded by mutex_; null once closed
    int capMb_ = 0;          // guarded by mutex_
};

}  // namespace kelvox
