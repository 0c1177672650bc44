#pragma once
// The main SQLite store ~/.kelvox/kelvox.db, one per process (instance()).
//
// The server opens it once with init(), which also brings the schema up to
// date (DatabaseSchema.cpp); headless runs leave it closed. Every operation
// may be called from any thread: one mutex serialises all statements on the
// single connection, and each statement is prepared, bound, stepped and
// finalised within one hold of it (no transactions across calls).
//
// Failures throw std::runtime_error ("SQL prepare: ...", "SQL exec: ...",
// "SQL step: ...", "SQL error: ..."); the connection stays usable. A closed
// store fails every statement. Parameters are always bound, never pasted into
// SQL: the i-th string goes to placeholder ?i+1 as text.
//
// Never call these operations or record a log-buffer entry while the store's
// mutex is held (the migrations run under it and use the connection directly).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

struct sqlite3;

namespace kelvox {

class Database {
public:
    static Database& instance();

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) the file, applies the pragmas and runs the
    // migrations. A second call while open does nothing. Throws
    // std::runtime_error when the file cannot be opened or a migration step
    // fails; the store then stays closed (isOpen() is false, every statement
    // fails) and a later init() tries again from the failed step.
    void init();
    void close();
    // True while a connection is open. Lock-free; for callers that skip work
    // when the store is closed.
    bool isOpen() const { return open_.load(std::memory_order_acquire); }

    // Runs the first statement of `sql`; returns the number of rows it changed.
    // A statement that yields a row throws "SQL exec: ...".
    std::int64_t execute(const std::string& sql, const std::vector<std::string>& params = {});
    // Runs the first statement of `sql`; returns an array of row objects keyed
    // by column name (values by their storage class).
    nlohmann::json query(const std::string& sql, const std::vector<std::string>& params = {});
    // The first row of query(), or null when there is none.
    nlohmann::json queryOne(const std::string& sql, const std::vector<std::string>& params = {});
    // Runs a parameterless script of one or more statements.
    void exec(const std::string& sql);

    // The administrator's SQL console: runs `sql`, which must hold exactly one
    // statement, with `params` bound as in execute(). The statement is
    // compiled under an authorizer that refuses ATTACH, DETACH, transaction
    // control, savepoints and every pragma that is not a plain read. A
    // statement SQLite calls read-only answers {"rows": [...], "count": n};
    // any other runs to its end and answers {"changes": n} (0 for a statement
    // that changed no row, such as CREATE TABLE). Rows stop at kConsoleRowCap
    // rows or about kConsoleByteCap bytes of values; the reply then also holds
    // "truncated": true. A statement still running after kStatementTimeLimit
    // is stopped. No transaction is left open. Throws std::invalid_argument
    // for a text the console refuses (more than one statement, a refused
    // statement or function, a write that returns rows) and for a fault of the
    // statement (it does not compile, breaks a constraint or runs too long),
    // and std::runtime_error for a failure of the store itself.
    nlohmann::json runConsoleStatement(const std::string& sql, const std::vector<std::string>& params);

    // Runs `sql`, which must hold exactly one statement that SQLite reports
    // read-only, with `params` bound as in execute(), under the same
    // authorizer as the console (no ATTACH, DETACH, transaction control or
    // pragma that changes a setting). Returns the rows as query() does, under
    // the console's caps and time limit; `cut`, when given, tells whether rows
    // were left out. Throws as runConsoleStatement does.
    nlohmann::json queryReadOnly(const std::string& sql, const std::vector<std::string>& params,
                                 bool* cut = nullptr);

    // Caps of the statements of outside text (console, read-only queries).
    static constexpr std::size_t kConsoleRowCap = 10000;
    static constexpr std::size_t kConsoleByteCap = std::size_t{16} << 20;
    static constexpr std::chrono::milliseconds kStatementTimeLimit{10000};

    // Path of the database file in the per-user data folder.
    static std::string filePath();

private:
    // These run only inside init(), with mutex_ held.
    int currentVersion();
    bool setVersion(int version);
    // False, with the failed step and its reason in `error`, when a step fails.
    bool migrate(std::string& error);
    bool runStep(int version, std::string& error);
    bool importLegacyNodes();

    sqlite3* db_ = nullptr;     // guarded by mutex_
    std::mutex mutex_;          // serialises every use of db_
    bool initialized_ = false;  // guarded by mutex_
    std::atomic<bool> open_{false};
};

}  // namespace kelvox
