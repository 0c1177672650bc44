#include "apps/AppDatabase.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/Database.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/PlatformSettings.h"

namespace kelvox {

namespace {

// Longest time one statement may run, and most rows one answer may hold:
// the statements come from app pages, so neither is left open-ended.
constexpr auto kStatementTime = std::chrono::seconds(30);
// A statement that yields more than this fails instead of being cut short: exactly 100000 rows are
// returned, and a 100001st row makes runStatement throw.
constexpr std::size_t kMaxRows = 100000;

constexpr const char* kAllowedPragmas[] = {
    "page_size",    "page_count",     "table_info",     "table_list",    "index_info",       "index_list",
    "user_version", "schema_version", "application_id", "database_list", "foreign_key_list",
};

std::string lowered(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int appDbAuthorizer(void*, int action, const char* first, const char* second, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_PRAGMA: {
            if (first == nullptr) return SQLITE_DENY;
            const std::string name = lowered(first);
            // Reading the schema cookie is harmless; setting it corrupts the file.
            if (name == "schema_version" && second != nullptr) return SQLITE_DENY;
            for (const char* allowed : kAllowedPragmas)
                if (name == allowed) return SQLITE_OK;
            return SQLITE_DENY;
        }
        case SQLITE_FUNCTION:
            return lowered(second) == "load_extension" ? SQLITE_DENY : SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

// An absolute end time handed by address to the progress handler; it lives on runStatement's
// stack.
struct Deadline {
    std::chrono::steady_clock::time_point at;
};

// SQLite calls this every 10000 virtual machine steps while a statement runs; a nonzero return
// interrupts the statement, which then ends with SQLITE_INTERRUPT and is reported as a time-out.
int progressCheck(void* data) {
    const auto* deadline = static_cast<const Deadline*>(data);
    return std::chrono::steady_clock::now() > deadline->at ? 1 : 0;
}

// Blob contents are never returned, only a marker with their length: a 12-byte blob becomes
// {"__blob": true, "bytes": 12}. SQL NULL becomes JSON null, and text ends at its first NUL byte.
json columnToJson(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(st, i);
        case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_column_text(st, i);
            return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
        }
        case SQLITE_BLOB:
            return json{{"__blob", true}, {"bytes", sqlite3_column_bytes(st, i)}};
        default:
            return nullptr;
    }
}

// Value of the first column of the first row; 0 when the prepare fails, the text holds no
// statement, or no row comes back.
std::int64_t pragmaInt(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t value = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && st && sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
}

// Pages for a cap: 0 for no change, at least 1 otherwise.
std::int64_t pagesForCap(int capMb, std::int64_t pageSize) {
    if (capMb <= 0) return 0;
    if (pageSize <= 0) return static_cast<std::int64_t>(capMb) * 256;
    const std::int64_t pages = static_cast<std::int64_t>(capMb) * 1048576 / pageSize;
    return pages > 0 ? pages : 1;
}

// The `removing` set is what lets forSlug refuse to reopen a slug while its files are being
// unlinked.
struct Registry {
    std::mutex mutex;  // guards map and removing
    std::unordered_map<std::string, std::shared_ptr<AppDatabase>> map;
    std::unordered_set<std::string> removing;  // slugs whose files are being removed
};

// A function-local static, so it is built on first use and its construction is thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

std::string closedMessage(const std::string& slug) {
    return "app database closed (the app was deleted): " + slug;
}

}  // namespace

// Example: "my-app_2" is valid, while "-x", "a.b" and a name of 129 characters are not.
bool isValidAppSlug(const std::string& slug) {
    if (slug.empty() || slug.size() > 128 || slug[0] == '-' || slug[0] == '.') return false;
    for (char c : slug) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// lstat looks at the entry itself, so a symbolic link named app_data is seen as a link rather than
// as its target. After the folder is created it is checked again the same way.
std::string appDataFolder() {
    if (!ensureDataDir()) throw std::runtime_error("cannot create the data folder");
    const std::string folder = joinPath(dataDirectory(), "app_data");
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (!ensureDirectory(folder, 0700)) throw std::runtime_error("cannot create the app database folder");
        if (::lstat(folder.c_str(), &st) != 0)
            throw std::runtime_error("cannot create the app database folder");
    }
    // A link, or anything but a folder, could lead the files elsewhere.
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the app database folder is not a folder");
    // Comparing the fully resolved paths also catches a folder reached through a link higher up
    // that leads out of the data folder.
    if (resolvePath(folder) != joinPath(resolvePath(dataDirectory()), "app_data"))
        throw std::runtime_error("the app database folder lies outside the data folder");
    // Wider permissions are narrowed back to 0700; the result of chmod is not checked.
    if ((st.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
    return folder;
}

// Example: an app's own cap of 20000 MB is clamped to 16384, while 0 or a missing value falls
// through to the platform cap.
int effectiveAppDbCapMb(const std::string& slug) {
    try {
        const json row =
            Database::instance().queryOne("SELECT db_size_cap_mb FROM apps WHERE slug = ?1", {slug});
        const std::int64_t own = jsonValue<std::int64_t>(row, "db_size_cap_mb", 0);
        if (own >= 1) return static_cast<int>(std::min<std::int64_t>(own, 16384));
    } catch (const std::exception&) {
        // No main database (or no row): the platform cap applies.
    }
    return platformSettings::appsDbSizeCapMb();
}

// ---- registry ----------------------------------------------------------------

std::shared_ptr<AppDatabase> AppDatabase::forSlug(const std::string& slug) {
    // The lookup, the removal check and the construction all happen under the registry lock, so
    // two callers can never open the same slug twice. If the constructor throws, nothing is
    // inserted.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.map.find(slug);
    if (it != r.map.end()) return it->second;
    if (r.removing.count(slug) != 0) throw std::runtime_error(closedMessage(slug));
    auto db = std::make_shared<AppDatabase>(slug);
    r.map.emplace(slug, db);
    return db;
}

// An invalid slug is refused before the registry is touched. A second removal of a slug whose
// removal is already running returns false at once.
bool AppDatabase::removeDatabase(const std::string& slug) {
    if (!isValidAppSlug(slug)) return false;
    Registry& r = registry();
    std::shared_ptr<AppDatabase> db;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.removing.insert(slug).second) return false;  // another removal runs
        auto it = r.map.find(slug);
        if (it != r.map.end()) {
            db = std::move(it->second);
            r.map.erase(it);
        }
    }
    // Anyone still holding the shared pointer keeps the object alive, but finds db_ null and gets
    // the closed error on their next call.
    if (db) {
        // Waits for a running statement; later callers find it closed.
        std::lock_guard<std::mutex> lock(db->mutex_);
        db->closeLocked();
    }
    bool removed = true;
    try {
        const std::string folder = appDataFolder();
        // A file that is already missing counts as removed; any other unlink error is logged and
        // makes the result false, though the other files are still tried.
        for (const char* ext : {".db", ".db-wal", ".db-shm"}) {
            const std::string file = joinPath(folder, slug + ext);
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                spdlog::warn("App database {}: {} not removed: {}", slug, ext, std::strerror(errno));
                removed = false;
            }
        }
    } catch (const std::exception& e) {
        spdlog::warn("App database {}: files not removed: {}", slug, e.what());
        removed = false;
    }
    // Only after the files are gone may forSlug open the slug again, which then creates a new
    // empty file.
    std::lock_guard<std::mutex> lock(r.mutex);
    r.removing.erase(slug);
    return removed;
}

// The swap empties the registry in one step under its lock. Closing happens after that lock is
// released, so no database mutex is taken while the registry mutex is held.
void AppDatabase::closeAll() {
    std::unordered_map<std::string, std::shared_ptr<AppDatabase>> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        all.swap(r.map);
    }
    for (auto& [slug, db] : all) {
        std::lock_guard<std::mutex> lock(db->mutex_);
        db->closeLocked();
    }
}

// ---- one database --------------------------------------------------------------

AppDatabase::AppDatabase(const std::string& slug) : slug_(slug) {
    // The slug is checked before any path is built from it, so the file name cannot lead out of
    // app_data.
    if (!isValidAppSlug(slug)) throw std::invalid_argument("AppDatabase: unsafe slug: " + slug);
    path_ = joinPath(appDataFolder(), slug + ".db");
    openOrThrow();
}

AppDatabase::~AppDatabase() {
    // db_ may already be null here after removeDatabase or closeAll; closeLocked then does
    // nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

void AppDatabase::closeLocked() {
    // sqlite3_close_v2 defers the real close until any unfinalized statements are finalized.
    // Setting db_ to null is what makes later operations throw the closed error.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void AppDatabase::openOrThrow() {
    sqlite3* db = nullptr;
    // The file itself must not be a link out of the folder.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;
    // SQLite can hand back a handle even when the open fails; that handle is read for its message
    // and then closed.
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        const std::string reason = db ? sqlite3_errmsg(db) : "unknown error";
        if (db) sqlite3_close(db);
        throw std::runtime_error("AppDatabase open failed (" + slug_ + "): " + reason);
    }
    for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;",
                               "PRAGMA busy_timeout=5000;", "PRAGMA synchronous=NORMAL;"})
        sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, appDbAuthorizer, nullptr);
    // Read under its own lock: the registry's lock may be held, never the other way round.
    const int cap = effectiveAppDbCapMb(slug_);
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
    capMb_ = cap;
    applyCapLocked();
    spdlog::debug("AppDatabase opened: slug={} path={}", slug_, path_);
}

void AppDatabase::applyCapLocked() {
    if (!db_ || capMb_ <= 0) return;
    const std::int64_t pages = pagesForCap(capMb_, pragmaInt(db_, "PRAGMA page_size"));
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages);
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db_, appDbAuthorizer, nullptr);
}

// Example: 2560 pages of 4096 bytes give 10485760 bytes.
std::int64_t AppDatabase::diskBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) return 0;
    return pragmaInt(db_, "PRAGMA page_count") * pragmaInt(db_, "PRAGMA page_size");
}

void AppDatabase::setPageLimitForCap(int capMb) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A cap of zero or less keeps the previous capMb_, but the stored cap is still applied again.
    if (capMb > 0) capMb_ = capMb;
    applyCapLocked();
}

// Called with mutex_ held. Only the first statement of `sql` is prepared and the rest of the text
// is ignored; a text with no statement (empty, or only comments) returns null. Placeholders are
// numbered from 1.
sqlite3_stmt* AppDatabase::prepareBound(const std::string& sql, const std::vector<json>& params) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        throw std::runtime_error(std::string("SQL prepare: ") + sqlite3_errmsg(db_));
    }
    if (!st) return nullptr;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const json& p = params[i];
        if (p.is_null()) {
            sqlite3_bind_null(st, index);
        } else if (p.is_string()) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the JSON string, or the local `text`
            // below, may go away after binding.
            sqlite3_bind_text(st, index, p.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
        } else if (p.is_boolean()) {
            sqlite3_bind_int64(st, index, p.get<bool>() ? 1 : 0);
        } else if (p.is_number_integer()) {
            sqlite3_bind_int64(st, index,
                               p.is_number_unsigned() ? static_cast<sqlite3_int64>(p.get<std::uint64_t>())
                                                      : static_cast<sqlite3_int64>(p.get<std::int64_t>()));
        } else if (p.is_number_float()) {
            sqlite3_bind_double(st, index, p.get<double>());
        } else {
            // Arrays and objects are bound as the text dumpJson prints for them.
            const std::string text = dumpJson(p);
            sqlite3_bind_text(st, index, text.c_str(), -1, SQLITE_TRANSIENT);
        }
    }
    return st;
}

json AppDatabase::runStatement(const std::string& sql, const std::vector<json>& params, bool forExecute) {
    const char* failure = forExecute ? "SQL exec: " : "SQL step: ";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(closedMessage(slug_));
    // The cap is reapplied before every statement, so a cap changed with setPageLimitForCap takes
    // effect even on statements that follow.
    applyCapLocked();
    Deadline deadline{std::chrono::steady_clock::now() + kStatementTime};
    // The handler points at a stack variable, so ProgressOff removes it on every way out,
    // including exceptions, before `deadline` is gone.
    sqlite3_progress_handler(db_, 10000, progressCheck, &deadline);
    struct ProgressOff {
        sqlite3* db;
        ~ProgressOff() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } progressOff{db_};

    sqlite3_stmt* st = prepareBound(sql, params);
    if (!st) throw std::runtime_error(std::string(failure) + "no statement in the SQL text");
    const int columns = sqlite3_column_count(st);
    json rows = json::array();
    int rc = SQLITE_OK;
    bool tooMany = false;
    // Row keys are column names, so a repeated name keeps only its last value: "SELECT 1 AS a, 2
    // AS a" gives {"a": 2}.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (rows.size() >= kMaxRows) {
            tooMany = true;
            break;
        }
        json row = json::object();
        for (int i = 0; i < columns; ++i) {
            const char* name = sqlite3_column_name(st, i);
            // A column with no name gets a positional key such as "col0".
            row[name ? std::string(name) : "col" + std::to_string(i)] = columnToJson(st, i);
        }
        rows.push_back(std::move(row));
    }
    if (tooMany) {
        sqlite3_finalize(st);
        throw std::runtime_error(std::string(failure) + "more than " + std::to_string(kMaxRows) +
                                 " rows in one answer");
    }
    if (rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db_);
        // SQLITE_INTERRUPT here comes from progressCheck after the 30 seconds have passed.
        if (rc == SQLITE_INTERRUPT)
            message =
                "statement took longer than " + std::to_string(kStatementTime.count()) + " s (interrupted)";
        sqlite3_finalize(st);
        throw std::runtime_error(failure + message);
    }
    sqlite3_finalize(st);
    if (!forExecute) return rows;
    // These values are read after the statement is finalized. Rows are added only when the
    // statement returned any, for example an INSERT with RETURNING.
    json result = {{"changes", sqlite3_changes(db_)},
                   {"last_insert_rowid", static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_))}};
    if (!rows.empty()) result["rows"] = std::move(rows);
    return result;
}

json AppDatabase::query(const std::string& sql, const std::vector<json>& params) {
    return runStatement(sql, params, false);
}

json AppDatabase::execute(const std::string& sql, const std::vector<json>& params) {
    return runStatement(sql, params, true);
}

// The statement is only prepared, never run. Text with no statement counts as not a write.
bool AppDatabase::isWrite(const std::string& sql) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(closedMessage(slug_));
    sqlite3_stmt* st = prepareBound(sql, {});
    const bool write = st != nullptr && sqlite3_stmt_readonly(st) == 0;
    sqlite3_finalize(st);
    return write;
}

json AppDatabase::schema() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(closedMessage(slug_));
    json tables = json::array();
    sqlite3_stmt* list = nullptr;
    // The table names are collected, and this list finalized, before any table_info statement
    // runs.
    if (sqlite3_prepare_v2(db_,
                           "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name",
                           -1, &list, nullptr) != SQLITE_OK) {
        sqlite3_finalize(list);
        throw std::runtime_error(std::string("schema list: ") + sqlite3_errmsg(db_));
    }
    std::vector<std::string> names;
    while (sqlite3_step(list) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(list, 0);
        if (name) names.emplace_back(reinterpret_cast<const char*>(name));
    }
    sqlite3_finalize(list);
    // A table whose table_info cannot be prepared is left out of the answer rather than failing
    // the whole call.
    for (const std::string& name : names) {
        // The name as a quoted identifier: any table name works, none is SQL.
        std::string quoted = "\"";
        // Example: the name a"b becomes "a""b".
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        sqlite3_stmt* info = nullptr;
        const std::string sql = "PRAGMA table_info(" + quoted + ")";
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &info, nullptr) != SQLITE_OK || !info) {
            sqlite3_finalize(info);
            continue;
        }
        json columns = json::array();
        while (sqlite3_step(info) == SQLITE_ROW) {
            auto text = [&](int i) {
                const unsigned char* t = sqlite3_column_text(info, i);
                return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
            };
            // table_info's columns are cid, name, type, notnull, dflt_value and pk, so indexes 1,
            // 2, 3 and 5 are used.
            columns.push_back({{"name", text(1)},
                               {"type", text(2)},
                               {"notnull", sqlite3_column_int64(info, 3)},
                               {"pk", sqlite3_column_int64(info, 5)}});
        }
        sqlite3_finalize(info);
        tables.push_back({{"name", name}, {"columns", std::move(columns)}});
    }
    return json{{"tables", std::move(tables)}};
}

std::string AppDatabase::exportBytes() {
    // The mutex is held for the whole copy, so no statement of this app runs while it is taken.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) throw std::runtime_error(closedMessage(slug_));
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(copy);
        throw std::runtime_error("export: cannot open a copy");
    }
    struct CloseCopy {
        sqlite3* db;
        ~CloseCopy() { sqlite3_close(db); }
    } closeCopy{copy};
    // An in-memory copy takes the source's page size only when set first.
    const std::string pageSize = "PRAGMA page_size=" + std::to_string(pragmaInt(db_, "PRAGMA page_size"));
    sqlite3_exec(copy, pageSize.c_str(), nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
    if (!backup) throw std::runtime_error(std::string("export: ") + sqlite3_errmsg(copy));
    // A step count of -1 copies all pages in one step.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("export: ") + sqlite3_errstr(rc));
    sqlite3_int64 size = 0;
    // With flags 0 sqlite3_serialize returns a fresh copy of the bytes, which is copied into the
    // string and then released with sqlite3_free.
    unsigned char* bytes = sqlite3_serialize(copy, "main", &size, 0);
    if (!bytes) throw std::runtime_error("export: cannot serialise the copy");
    std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_free(bytes);
    return out;
}

}  // namespace kelvox
