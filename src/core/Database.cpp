#include "core/Database.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "core/Paths.h"
#include "core/SqliteStatement.h"
#include "core/StopToken.h"

namespace kelvox {

using json = nlohmann::json;

namespace {

constexpr const char* kNotOpen = "database is not open";

std::string connectionError(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : kNotOpen;
}

void bindTexts(SqliteStatement& st, const std::vector<std::string>& params) {
    for (std::size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st.stmt, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
}

void prepareAndBind(sqlite3* db, const std::string& sql, const std::vector<std::string>& params,
                    SqliteStatement& st) {
    if (!db) throw std::runtime_error(std::string("SQL prepare: ") + kNotOpen);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.stmt, nullptr) != SQLITE_OK || !st.stmt) {
        // An empty or comment-only text compiles to no statement; treat it as a compile failure too.
        throw std::runtime_error("SQL prepare: " + connectionError(db));
    }
    bindTexts(st, params);
}

// The current row of `stmt` as an object keyed by column name, each value by
// its storage class (BLOB as its bytes).
json readRow(sqlite3_stmt* stmt, int columns) {
    json row = json::object();
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        json& value = row[name ? name : ""];
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
                break;
            case SQLITE_FLOAT:
                value = sqlite3_column_double(stmt, i);
                break;
            case SQLITE_NULL:
                value = nullptr;
                break;
            default: {  // TEXT, and BLOB as its bytes
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                const int size = sqlite3_column_bytes(stmt, i);
                value = text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
            }
        }
    }
    return row;
}

// Steps `st` to its end and returns every row.
json readAllRows(sqlite3* db, SqliteStatement& st) {
    json rows = json::array();
    const int columns = sqlite3_column_count(st.stmt);
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) rows.push_back(readRow(st.stmt, columns));
    if (rc != SQLITE_DONE) throw std::runtime_error("SQL step: " + connectionError(db));
    return rows;
}

// ---- the administrator's SQL console --------------------------------------

// Stops a statement of outside text that runs past its time: SQLite calls
// the handler every kProgressSteps virtual-machine steps and gives up with
// SQLITE_INTERRUPT once it answers non-zero. Kept on the connection for one
// scope.
constexpr int kProgressSteps = 1000;

struct StatementTimeLimit {
    sqlite3* db;
    std::chrono::steady_clock::time_point deadline;
    explicit StatementTimeLimit(sqlite3* connection)
        : db(connection), deadline(std::chrono::steady_clock::now() + scaledInterval(Database::kStatementTimeLimit)) {
        if (db) sqlite3_progress_handler(db, kProgressSteps, &StatementTimeLimit::check, this);
    }
    ~StatementTimeLimit() {
        if (db) sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
    static int check(void* self) {
        return std::chrono::steady_clock::now() > static_cast<StatementTimeLimit*>(self)->deadline ? 1 : 0;
    }
};

std::string timeLimitText() {
    return "the statement ran longer than " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Database::kStatementTimeLimit).count()) +
           " seconds and was stopped";
}

// What a failed step of outside text means: a fault of the statement (an
// error in it, a broken constraint, the time limit) is the caller's and
// throws std::invalid_argument; anything else is the store's.
[[noreturn]] void throwStepFailure(sqlite3* db, int rc, const char* prefix) {
    switch (rc & 0xff) {
        case SQLITE_INTERRUPT:
            throw std::invalid_argument(timeLimitText());
        case SQLITE_ERROR:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
        case SQLITE_AUTH:
            throw std::invalid_argument(prefix + connectionError(db));
        default:
            throw std::runtime_error(prefix + connectionError(db));
    }
}

// Steps `st` to its end or to a cap: at most kConsoleRowCap rows and about
// kConsoleByteCap bytes of values. `truncated` tells whether rows were left.
json readCappedRows(sqlite3* db, SqliteStatement& st, bool& truncated) {
    json rows = json::array();
    truncated = false;
    const int columns = sqlite3_column_count(st.stmt);
    std::size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
        std::size_t rowBytes = 0;
        for (int i = 0; i < columns; ++i) rowBytes += static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, i)) + 8;
        if (rows.size() >= Database::kConsoleRowCap || bytes + rowBytes > Database::kConsoleByteCap) {
            truncated = true;
            return rows;
        }
        bytes += rowBytes;
        rows.push_back(readRow(st.stmt, columns));
    }
    if (rc != SQLITE_DONE) throwStepFailure(db, rc, "SQL step: ");
    return rows;
}

// Pragmas that only report, whatever their argument (a table or index name).
constexpr std::string_view kReportingPragmas[] = {
    "collation_list",   "compile_options", "database_list", "data_version", "foreign_key_check",
    "foreign_key_list", "freelist_count",  "function_list", "index_info",   "index_list",
    "index_xinfo",      "integrity_check", "module_list",   "page_count",   "pragma_list",
    "quick_check",      "table_info",      "table_list",    "table_xinfo"};
// Setting pragmas, which only report when given no value.
constexpr std::string_view kSettingPragmas[] = {
    "application_id", "auto_vacuum",        "automatic_index",    "busy_timeout",   "cache_size",
    "cache_spill",    "cell_size_check",    "defer_foreign_keys", "encoding",       "foreign_keys",
    "journal_mode",   "journal_size_limit", "locking_mode",       "max_page_count", "mmap_size",
    "page_size",      "query_only",         "recursive_triggers", "schema_version", "secure_delete",
    "synchronous",    "temp_store",         "trusted_schema",     "user_version",   "wal_autocheckpoint"};

// Functions no statement of the console or of a read-only query may call.
constexpr std::string_view kRefusedFunctions[] = {"fts3_tokenizer", "load_extension"};

bool listed(std::string_view name, const std::string_view* begin, const std::string_view* end) {
    for (auto it = begin; it != end; ++it)
        if (it->size() == name.size() &&
            std::equal(name.begin(), name.end(), it->begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
    return false;
}

// The console's authorizer: a statement may read and change rows and the
// schema of the main database, but may not attach files, change the
// connection's transaction state (the connection is shared by the whole
// server), change a setting through a pragma or call a refused function.
int consoleAuthorizer(void*, int action, const char* first, const char* second, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
            return SQLITE_DENY;
        case SQLITE_FUNCTION: {
            // Planting a tokenizer pointer crashes the next full-text
            // statement; loading an extension runs foreign code.
            const std::string_view name = second ? second : "";
            if (listed(name, std::begin(kRefusedFunctions), std::end(kRefusedFunctions))) return SQLITE_DENY;
            return SQLITE_OK;
        }
        case SQLITE_PRAGMA: {
            const std::string_view name = first ? first : "";
            if (listed(name, std::begin(kReportingPragmas), std::end(kReportingPragmas))) return SQLITE_OK;
            if (!second && listed(name, std::begin(kSettingPragmas), std::end(kSettingPragmas)))
                return SQLITE_OK;
            return SQLITE_DENY;
        }
        default:
            return SQLITE_OK;
    }
}

// Keeps the console's authorizer on the connection for one scope; `denied`
// tells whether it refused anything.
struct ConsoleAuthorizerScope {
    sqlite3* db;
    bool denied = false;
    explicit ConsoleAuthorizerScope(sqlite3* connection) : db(connection) {
        if (db) sqlite3_set_authorizer(db, &ConsoleAuthorizerScope::check, this);
    }
    static int check(void* self, int action, const char* first, const char* second, const char* database,
                     const char* trigger) {
        const int verdict = consoleAuthorizer(nullptr, action, first, second, database, trigger);
        if (verdict != SQLITE_OK) static_cast<ConsoleAuthorizerScope*>(self)->denied = true;
        return verdict;
    }
    ~ConsoleAuthorizerScope() {
        if (!db) return;
        sqlite3_set_authorizer(db, nullptr, nullptr);
        // Nothing run under the authorizer can open a transaction; should one
        // be open all the same, it must not outlive the request.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// True when `tail` holds nothing but blanks, semicolons and comments.
bool onlyCommentsLeft(const char* tail) {
    const char* p = tail;
    while (p && *p) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = std::strstr(p + 2, "*/");
            if (!end) return true;  // an unterminated comment runs to the end
            p = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Prepares exactly one statement under the console's authorizer (set by the
// caller). `refused` is the text for what the authorizer refuses, `oneOnly`
// the text for a second statement behind the first.
void prepareSingleStatement(sqlite3* db, const ConsoleAuthorizerScope& authorizer, const std::string& sql,
                            SqliteStatement& st, const char* refused, const char* oneOnly) {
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, &tail);
    // SQLite reports some refusals (a function) as plain errors.
    if (prepared == SQLITE_AUTH || (prepared != SQLITE_OK && authorizer.denied))
        throw std::invalid_argument(refused);
    // The text is the caller's: a statement that does not compile is its fault.
    if ((prepared & 0xff) == SQLITE_ERROR) throw std::invalid_argument("SQL prepare: " + connectionError(db));
    if (prepared != SQLITE_OK) throw std::runtime_error("SQL prepare: " + connectionError(db));
    if (!st.stmt) throw std::invalid_argument("the text holds no statement");
    if (!onlyCommentsLeft(tail)) throw std::invalid_argument(oneOnly);
}

// The database file and SQLite's log and shared-memory files beside it are
// private to the user. SQLite gives the latter two the mode of the database
// file when it creates them; files left by an earlier run are tightened here.
void protectDatabaseFiles(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string extra = path + suffix;
        struct stat st {};
        if (::lstat(extra.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
            ::chmod(extra.c_str(), 0600);
    }
}

}  // namespace

Database& Database::instance() {
    static Database db;
    return db;
}

Database::~Database() {
    try {
        close();
    } catch (...) {
    }
}

std::string Database::filePath() {
    return dataFilePath("kelvox.db");
}

void Database::init() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return;

    const std::string dir = dataDirectory();
    if (!ensureDataDir()) {
        std::filesystem::create_directories(dir);  // throws the file-system error
        throw std::runtime_error("Cannot create data folder " + dir);
    }
    const std::string path = filePath();
    protectDatabaseFiles(path);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : "unknown error";
        sqlite3_close(db);
        spdlog::error("Failed to open database: {}", message);
        throw std::runtime_error("Failed to open database: " + message);
    }
    db_ = db;
    // No statement may plant a full-text tokenizer pointer, load an extension
    // or write the schema tables by hand, whoever wrote it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", "PRAGMA busy_timeout=5000;"})
        sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr);
    std::string error;
    if (!migrate(error)) {
        // A half-migrated store is never handed out: close it again.
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("Database migration failed at " + error);
    }
    initialized_ = true;
    open_.store(true, std::memory_order_release);
    spdlog::info("Database initialized at {}", path);
}

void Database::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.store(false, std::memory_order_release);
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    initialized_ = false;
}

std::int64_t Database::execute(const std::string& sql, const std::vector<std::string>& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement st;
    prepareAndBind(db_, sql, params, st);
    const int rc = sqlite3_step(st.stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error("SQL exec: " + connectionError(db_));
    return static_cast<std::int64_t>(sqlite3_changes(db_));
}

json Database::query(const std::string& sql, const std::vector<std::string>& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    SqliteStatement st;
    prepareAndBind(db_, sql, params, st);
    return readAllRows(db_, st);
}

json Database::queryOne(const std::string& sql, const std::vector<std::string>& params) {
    json rows = query(sql, params);
    if (rows.empty()) return nullptr;
    return rows.front();
}

json Database::runConsoleStatement(const std::string& sql, const std::vector<std::string>& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(std::string("SQL prepare: ") + kNotOpen);
    ConsoleAuthorizerScope authorizer(db_);
    StatementTimeLimit timeLimit(db_);
    SqliteStatement st;
    prepareSingleStatement(db_, authorizer, sql, st,
                           "statement not allowed in the SQL console (ATTACH, DETACH, "
                           "transactions, savepoints and pragmas that change settings are refused)",
                           "only one statement per request");
    bindTexts(st, params);

    const int columns = sqlite3_column_count(st.stmt);
    if (sqlite3_stmt_readonly(st.stmt)) {
        bool truncated = false;
        json rows = readCappedRows(db_, st, truncated);
        const auto count = rows.size();
        json reply{{"rows", std::move(rows)}, {"count", count}};
        if (truncated) reply["truncated"] = true;
        return reply;
    }
    // A write that also returns rows (RETURNING, some pragmas) would change the
    // database while its answer is lost: refuse it before it runs.
    if (columns > 0) throw std::invalid_argument("statements that write and return rows are not supported");
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    if (const int rc = sqlite3_step(st.stmt); rc != SQLITE_DONE) throwStepFailure(db_, rc, "SQL exec: ");
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE,
    // so a statement that changed no row (DDL) reports 0 here.
    const std::int64_t changes =
        sqlite3_total_changes64(db_) == before ? 0 : static_cast<std::int64_t>(sqlite3_changes64(db_));
    return json{{"changes", changes}};
}

json Database::queryReadOnly(const std::string& sql, const std::vector<std::string>& params, bool* cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(std::string("SQL prepare: ") + kNotOpen);
    ConsoleAuthorizerScope authorizer(db_);
    StatementTimeLimit timeLimit(db_);
    SqliteStatement st;
    prepareSingleStatement(db_, authorizer, sql, st,
                           "statement not allowed (ATTACH, DETACH, transactions, savepoints and pragmas that "
                           "change settings are refused)",
                           "only one statement per query");
    // Decided before anything runs: a statement that may write never steps.
    if (!sqlite3_stmt_readonly(st.stmt))
        throw std::invalid_argument("only read-only statements are allowed (SELECT, EXPLAIN, reading pragmas)");
    bindTexts(st, params);
    bool truncated = false;
    json rows = readCappedRows(db_, st, truncated);
    if (cut) *cut = truncated;
    return rows;
}

void Database::exec(const std::string& sql) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string message;
    if (!db_) {
        message = kNotOpen;
    } else {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return;
        message = err ? err : "unknown";
        sqlite3_free(err);
    }
    spdlog::error("SQL exec error: {}", message);
    throw std::runtime_error("SQL error: " + message);
}

int Database::currentVersion() {
    if (!db_) return 0;
    SqliteStatement st;
    if (sqlite3_prepare_v2(db_, "SELECT version FROM schema_version ORDER BY version DESC LIMIT 1", -1,
                           &st.stmt, nullptr) != SQLITE_OK)
        return 0;
    if (sqlite3_step(st.stmt) == SQLITE_ROW) return sqlite3_column_int(st.stmt, 0);
    return 0;
}

bool Database::setVersion(int version) {
    if (!db_) return false;
    SqliteStatement st;
    // A version recorded earlier keeps the time of its first recording.
    if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", -1, &st.stmt,
                           nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int(st.stmt, 1, version);
    return sqlite3_step(st.stmt) == SQLITE_DONE;
}

}  // namespace kelvox
