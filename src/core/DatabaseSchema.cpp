// The main database's schema and its numbered migrations (versions 1 to 7).
//
// Runs inside Database::init with the store's mutex held, on the connection
// directly; reports on the process logger only. Each step runs in its own
// transaction and records its version in that same transaction, so a step
// whose work failed leaves no trace and runs again at the next start; the
// steps after a failed one wait for that start too. A failed step fails the
// whole init(): the store is closed again rather than used half migrated.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "core/Database.h"
#include "core/FileUtil.h"
#include "core/Paths.h"
#include "core/SqliteStatement.h"
#include "core/TimeUtil.h"

namespace kelvox {

using json = nlohmann::json;

namespace {

// Highest schema version. It bounds the migration loop in migrate() and sizes kStepLogLines, so
// adding a step means raising it, adding a case to runStep() and adding a log line.
constexpr int kLatestVersion = 7;

// Holds one row per applied step. runStep() writes a step's row inside that step's own
// transaction, so a version is listed only once its work has committed.
constexpr const char* kSchemaVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INTEGER PRIMARY KEY,"
    " applied_at TEXT DEFAULT (datetime('now')));";

// Every statement uses IF NOT EXISTS, so running this script again over tables that already exist
// changes nothing and does not fail.
constexpr const char* kVersion1 = R"SQL(
CREATE TABLE IF NOT EXISTS articles (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    summary TEXT DEFAULT '',
    tags TEXT DEFAULT '[]',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    created_by TEXT DEFAULT '',
    source_session TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_articles_created ON articles(created_at);
CREATE INDEX IF NOT EXISTS idx_articles_title ON articles(title);
CREATE TABLE IF NOT EXISTS apps (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    slug TEXT UNIQUE NOT NULL,
    status TEXT DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    created_by TEXT DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_apps_slug ON apps(slug);
CREATE TABLE IF NOT EXISTS app_files (
    id TEXT PRIMARY KEY,
    app_id TEXT NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    mime_type TEXT DEFAULT 'text/plain',
    updated_at INTEGER NOT NULL,
    UNIQUE(app_id, filename)
);
CREATE INDEX IF NOT EXISTS idx_app_files_app ON app_files(app_id);
CREATE TABLE IF NOT EXISTS services (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    type TEXT NOT NULL DEFAULT 'custom',
    config TEXT DEFAULT '{}',
    status TEXT DEFAULT 'stopped',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_run INTEGER DEFAULT 0,
    next_run INTEGER DEFAULT 0,
    created_by TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS service_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
    timestamp INTEGER NOT NULL,
    level TEXT NOT NULL DEFAULT 'info',
    message TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_svc_logs_svc ON service_logs(service_id, timestamp);
CREATE TABLE IF NOT EXISTS event_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp INTEGER NOT NULL,
    level TEXT NOT NULL DEFAULT 'info',
    category TEXT NOT NULL DEFAULT 'system',
    message TEXT NOT NULL DEFAULT '',
    details TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_event_log_ts ON event_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_event_log_cat ON event_log(category);
)SQL";

// Node and mesh-event tables for step 3. After this script, importLegacyNodes() fills nodes from
// the old file within the same transaction.
constexpr const char* kVersion3 = R"SQL(
CREATE TABLE IF NOT EXISTS nodes (
    id TEXT PRIMARY KEY,
    ip TEXT NOT NULL,
    port INTEGER DEFAULT 8080,
    domain TEXT DEFAULT '',
    label TEXT DEFAULT '',
    username TEXT DEFAULT '',
    auth_token TEXT DEFAULT '',
    status TEXT DEFAULT 'unknown',
    latency_ms INTEGER DEFAULT -1,
    version TEXT DEFAULT '',
    workspace TEXT DEFAULT '',
    vultr_instance_id TEXT DEFAULT '',
    added_at INTEGER NOT NULL,
    last_seen INTEGER DEFAULT 0,
    last_sync INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_nodes_status ON nodes(status);
CREATE TABLE IF NOT EXISTS mesh_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    node_id TEXT DEFAULT '',
    source_node_id TEXT DEFAULT '',
    payload TEXT DEFAULT '{}',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mesh_events_ts ON mesh_events(created_at);
CREATE INDEX IF NOT EXISTS idx_mesh_events_type ON mesh_events(event_type);
)SQL";

// Step 4 runs this after the four services columns have been added in that same transaction.
constexpr const char* kVersion4Index =
    "CREATE INDEX IF NOT EXISTS idx_svc_logs_svc_ts_desc ON service_logs(service_id, timestamp DESC);";

// A partial unique index: apps with an empty agent_token are left out, so any number of apps may
// have no token while each non-empty token belongs to one app. It needs the agent_token column,
// which step 5 adds just before it.
constexpr const char* kVersion5Index =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_apps_agent_token ON apps(agent_token) WHERE agent_token != '';";

// Usage records for step 5. There is no foreign key to apps, so deleting an app does not remove
// its usage rows.
constexpr const char* kVersion5Usage = R"SQL(
CREATE TABLE IF NOT EXISTS app_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    kind TEXT NOT NULL,
    tokens INTEGER DEFAULT 0,
    bytes INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_app_usage_app_ts ON app_usage(app_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_app_usage_kind ON app_usage(kind, timestamp);
)SQL";

// agent_leases has a unique index on resource_key, so at most one lease row can exist per key. A
// second insert for a held key fails unless the caller's statement handles the conflict.
constexpr const char* kVersion6 = R"SQL(
CREATE TABLE IF NOT EXISTS agent_tasks (
    id TEXT PRIMARY KEY,
    parent_task_id TEXT DEFAULT '',
    session_id TEXT DEFAULT '',
    goal TEXT NOT NULL,
    allowed_paths TEXT DEFAULT '[]',
    allowed_tools TEXT DEFAULT '[]',
    depth INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    result TEXT DEFAULT '',
    error TEXT DEFAULT '',
    prompt_tokens INTEGER DEFAULT 0,
    completion_tokens INTEGER DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER DEFAULT 0,
    finished_at INTEGER DEFAULT 0,
    cancel_requested INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_parent ON agent_tasks(parent_task_id);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_status ON agent_tasks(status);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_session ON agent_tasks(session_id);
CREATE TABLE IF NOT EXISTS agent_leases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    resource_key TEXT NOT NULL,
    acquired_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_leases_key ON agent_leases(resource_key);
CREATE INDEX IF NOT EXISTS idx_agent_leases_task ON agent_leases(task_id);
CREATE INDEX IF NOT EXISTS idx_agent_leases_expires ON agent_leases(expires_at);
)SQL";

// Step 7's script. The three indexes pair a filter column with created_at to list batches by
// state, owner or kind in creation order.
constexpr const char* kVersion7 = R"SQL(
CREATE TABLE IF NOT EXISTS batches (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    owner TEXT DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'user',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'processing',
    num_requests INTEGER DEFAULT 0,
    num_pending INTEGER DEFAULT 0,
    num_success INTEGER DEFAULT 0,
    num_error INTEGER DEFAULT 0,
    num_cancelled INTEGER DEFAULT 0,
    cost_usd_ticks INTEGER DEFAULT 0,
    expires_at INTEGER DEFAULT 0,
    last_polled INTEGER DEFAULT 0,
    results_json TEXT DEFAULT '',
    request_ids_json TEXT DEFAULT '[]',
    metadata TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_batches_state ON batches(state, created_at);
CREATE INDEX IF NOT EXISTS idx_batches_owner ON batches(owner, created_at);
CREATE INDEX IF NOT EXISTS idx_batches_kind ON batches(kind, created_at);
)SQL";

// Indexed by version, so entry 0 is never logged. runStep() prints entry v only after step v has
// committed.
const char* const kStepLogLines[kLatestVersion + 1] = {
    "",
    "Database migrated to v1",
    "Database migrated to v2 (apps.icon_url)",
    "Database migrated to v3 (nodes + mesh_events)",
    "Database migrated to v4 (services supervisor state)",
    "Database migrated to v5 (apps DB access + usage)",
    "Database migrated to v6 (agent_tasks + agent_leases)",
    "Database migrated to v7 (batches)",
};

// Runs a script; on failure returns false with SQLite's message in `error`.
bool runScript(sqlite3* db, const char* sql, std::string& error) {
    // sqlite3_exec runs every statement in the script in turn and stops at the first failure. On
    // failure it allocates the message in err, which is freed below.
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    // When SQLite gives no message, the text "unknown" is used so callers never report an empty
    // reason.
    error = err ? err : "unknown";
    sqlite3_free(err);
    return false;
}

// Adds a column; a column that is already there counts as added.
bool addColumn(sqlite3* db, const std::string& table, const std::string& definition, std::string& error) {
    // The table and column definition are pasted into the SQL, so only the fixed literals in
    // runStep() reach this function.
    const std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + definition + ";";
    if (runScript(db, sql.c_str(), error)) return true;
    // Only a message starting with "duplicate column name" is forgiven. A step re-run over a
    // column that was already added therefore succeeds, while any other ALTER failure still fails
    // the step.
    if (error.rfind("duplicate column name", 0) == 0) {
        error.clear();
        return true;
    }
    return false;
}

// Adds the definitions in order and stops at the first failure. Columns added before it are undone
// by the step's ROLLBACK.
bool addColumns(sqlite3* db, const std::string& table, std::initializer_list<const char*> definitions,
                std::string& error) {
    for (const char* definition : definitions)
        if (!addColumn(db, table, definition, error)) return false;
    return true;
}

// A missing key gives the fallback. A present key that is not a string throws, which ends the
// whole import in importLegacyNodes().
std::string stringKey(const json& node, const char* key, const std::string& fallback) {
    auto it = node.find(key);
    if (it == node.end()) return fallback;
    if (!it->is_string()) throw std::runtime_error(std::string("node key '") + key + "' is not a string");
    return it->get<std::string>();
}

// Accepts booleans as 1 or 0, and floats truncated toward zero, so a port of 8080.9 becomes 8080.
// Strings, arrays and null throw, and that ends the import.
std::int64_t integerKey(const json& node, const char* key, std::int64_t fallback) {
    auto it = node.find(key);
    if (it == node.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    throw std::runtime_error(std::string("node key '") + key + "' is not a number");
}

// A prepare failure reports the id as free, so freshNodeId() then returns the id without a suffix.
bool nodeIdTaken(sqlite3* db, const std::string& id) {
    SqliteStatement st;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM nodes WHERE id = ?1", -1, &st.stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st.stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st.stmt) == SQLITE_ROW;
}

// A node listed without an id gets the current second as its id, with a
// "-2", "-3", ... suffix when that id is already taken, so no node is lost.
std::string freshNodeId(sqlite3* db, std::int64_t now) {
    // Example with now = 1000: the first try is "1000". If it is taken, "1000-2" is tried, then
    // "1000-3", until nodeIdTaken() finds no row.
    const std::string base = std::to_string(now);
    std::string id = base;
    for (int n = 2; nodeIdTaken(db, id); ++n) id = base + "-" + std::to_string(n);
    return id;
}

// Reads every field before choosing an id. A bad field therefore throws before any row is written
// for this entry.
void insertNode(sqlite3* db, const json& node) {
    if (!node.is_object()) throw std::runtime_error("node entry is not an object");
    const std::int64_t now = unixSeconds();
    const std::string ip = stringKey(node, "ip", "");
    // A node with an "id" key keeps it as given, even an empty string. Only a node with no "id"
    // key gets a fresh id.
    const bool hasId = node.contains("id");
    std::string id = stringKey(node, "id", "");
    const std::int64_t port = integerKey(node, "port", 8080);
    // A node without a label takes its ip as the label, and "" when ip is missing too.
    const std::string label = stringKey(node, "label", ip);
    const std::string domain = stringKey(node, "domain", "");
    const std::string username = stringKey(node, "username", "");
    const std::int64_t addedAt = integerKey(node, "added_at", now);
    if (!hasId) id = freshNodeId(db, now);

    SqliteStatement st;
    // INSERT OR IGNORE leaves an existing row alone, so a listed id that is already in nodes is
    // skipped rather than failing the step.
    if (sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO nodes (id, ip, port, domain, label, username, added_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &st.stmt, nullptr) != SQLITE_OK)
        return;  // a node that cannot be inserted is skipped
    // SQLITE_TRANSIENT makes SQLite copy each value, so the locals may go away before the step.
    auto bindText = [&](int index, const std::string& value) {
        sqlite3_bind_text(st.stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    bindText(1, id);
    bindText(2, ip);
    sqlite3_bind_int64(st.stmt, 3, port);
    bindText(4, domain);
    bindText(5, label);
    bindText(6, username);
    sqlite3_bind_int64(st.stmt, 7, addedAt);
    // The step result is not checked, so a row SQLite refuses is simply not imported.
    sqlite3_step(st.stmt);
}

}  // namespace

// One-time import of the older node list nodes.json in the data folder.
// Problems with the file are logged, never fatal.
bool Database::importLegacyNodes() {
    // Runs only as part of step 3, with the connection inside that step's transaction.
    const std::string path = dataFilePath("nodes.json");
    std::error_code ec;
    // A missing file means there is nothing to import. An error while checking leaves exists()
    // false, so it is treated the same way.
    if (!std::filesystem::exists(path, ec)) return true;
    try {
        std::string text;
        if (!readFile(path, text)) throw std::runtime_error("cannot read " + path);
        // Invalid JSON throws here and is logged below, so nothing is imported and step 3 still
        // succeeds.
        const json doc = json::parse(text);
        std::size_t count = 0;
        // Iterating an object visits its values, so both a list of nodes and an object of nodes
        // work. count is the number of entries listed, not rows inserted.
        if (doc.is_array() || doc.is_object()) {
            count = doc.size();
            // A throw from one entry stops the loop. Rows already inserted for earlier entries
            // stay and commit with step 3.
            for (const auto& node : doc) insertNode(db_, node);
        } else if (!doc.is_null()) {
            throw std::runtime_error("nodes.json holds neither a list nor an object");
        }
        spdlog::info("Migrated {} nodes from nodes.json to SQLite", count);
    } catch (const std::exception& e) {
        spdlog::warn("Could not migrate nodes.json: {}", e.what());
    }
    // Always true, so no problem with nodes.json can fail step 3 or the init() that runs it.
    return true;
}

// Runs one step inside its own transaction: its work, then its row in schema_version, then COMMIT.
// Any failure rolls all of it back and leaves the version unrecorded.
bool Database::runStep(int version, std::string& error) {
    // A failed BEGIN does no work and needs no rollback.
    if (!runScript(db_, "BEGIN;", error)) {
        spdlog::error("Migration v{} error: {}", version, error);
        return false;
    }
    bool ok = false;
    switch (version) {
        case 1:
            ok = runScript(db_, kVersion1, error);
            break;
        case 2:
            ok = addColumn(db_, "apps", "icon_url TEXT DEFAULT ''", error);
            break;
        case 3:
            // The import only runs once the tables exist. Its result is always true, so step 3's
            // success depends on the script alone.
            ok = runScript(db_, kVersion3, error) && importLegacyNodes();
            break;
        case 4:
            ok = addColumns(db_, "services",
                            {"pid INTEGER DEFAULT 0", "started_at INTEGER DEFAULT 0",
                             "restart_count INTEGER DEFAULT 0", "last_exit_code INTEGER DEFAULT 0"},
                            error) &&
                 runScript(db_, kVersion4Index, error);
            break;
        case 5:
            ok = addColumns(db_, "apps",
                            {"agent_token TEXT DEFAULT ''", "db_enabled INTEGER DEFAULT 1",
                             "ai_enabled INTEGER DEFAULT 1", "db_size_cap_mb INTEGER DEFAULT 0"},
                            error) &&
                 runScript(db_, kVersion5Index, error) && runScript(db_, kVersion5Usage, error);
            break;
        case 6:
            ok = runScript(db_, kVersion6, error);
            break;
        case 7:
            ok = runScript(db_, kVersion7, error);
            break;
        // An unknown version leaves ok false, so the step fails and rolls back.
        default:
            break;
    }
    // setVersion() leaves no text in error, so the connection's last message is taken instead.
    if (ok && !setVersion(version)) {
        ok = false;
        error = sqlite3_errmsg(db_);
    }
    // A failed COMMIT also goes to the rollback below, so nothing half-applied stays open.
    if (ok && !runScript(db_, "COMMIT;", error)) ok = false;
    if (!ok) {
        std::string ignored;
        // Ends the transaction after any failure so the connection is not left inside it. Its own
        // error is dropped so `error` keeps the real cause.
        runScript(db_, "ROLLBACK;", ignored);  // may fail when SQLite already rolled back
        spdlog::error("Migration v{} error: {}", version, error);
        return false;
    }
    // Logged only after COMMIT, so the log never reports a version that was not saved.
    spdlog::info("{}", kStepLogLines[version]);
    return true;
}

// Runs the steps from the one after the recorded version up to kLatestVersion. Example: with
// version 3 recorded, steps 4 to 7 run, each committing before the next starts.
bool Database::migrate(std::string& error) {
    std::string ignored;
    // Its error is dropped. If the table truly cannot be created, the first step's insert into it
    // fails and reports the cause.
    runScript(db_, kSchemaVersionTable, ignored);
    // A result below zero is treated as 0 by the loop, so every step from 1 runs.
    const int current = currentVersion();
    for (int version = std::max(current, 0) + 1; version <= kLatestVersion; ++version) {
        // A later step must not be recorded over a failed one: stop here and
        // try again from this step at the next start.
        if (!runStep(version, error)) {
            // The version is prefixed to the reason, giving "v4: ...", so the caller's exception
            // names the failed step.
            error = "v" + std::to_string(version) + ": " + error;
            return false;
        }
    }
    return true;
}

}  // namespace kelvox
