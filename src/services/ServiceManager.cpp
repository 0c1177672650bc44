/*
 * Keeps the registry of the services running now. startService checks the row's configuration for
 * its type, then starts a worker thread that runs the timer loop or the process loop and sets the
 * record's `finished` flag once the loop has returned. stopService, shutdown, signalProcess and
 * processStatus reach a record through `services_` under `mutex_`, then under the record's own
 * mutex. A record whose loop has ended stays in the map until the next start joins and replaces
 * it, or a stop removes it. logToService and persistSupervisorState swallow database errors, so
 * the loops never fail on bookkeeping.
 */
#include "services/ServiceManager.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/TimeUtil.h"
#include "services/ProcessConfig.h"

namespace kelvox {

namespace {

// The refusal for a configuration that lacks what its type needs; empty when it may start.
std::string refusalFor(const std::string& type, const json& config) {
    // value with a string default throws when the key holds another JSON type; startService turns
    // that exception into a refusal.
    auto text = [&](const char* key) { return config.value(key, std::string()); };
    if (type == "scheduled_prompt" && text("prompt").empty())
        return "Refused to start: scheduled_prompt requires 'prompt' in config";
    if (type == "rss_feed" && text("url").empty())
        return "Refused to start: rss_feed requires 'url' in config";
    if (type == "custom_script" && text("script").empty())
        return "Refused to start: custom_script requires 'script' in config";
    if (type == "process") {
        const ProcessConfig c = parseProcessConfig(config);
        // Checked after parseProcessConfig, so defaults applied there count as present.
        if (c.runtime.empty() || c.entrypoint.empty())
            return "Refused to start: process service requires 'runtime' and 'entrypoint' in config";
    }
    return {};
}

}  // namespace

json storedConfig(const json& column) {
    // A non-text column is returned unchanged; text that fails to parse becomes null.
    if (!column.is_string()) return column;
    json parsed = parseJsonBoundedOrDiscarded(column.get<std::string>());
    return parsed.is_discarded() ? json() : parsed;
}

ServiceManager& ServiceManager::instance() {
    // A function-local static, created on first use.
    static ServiceManager manager;
    return manager;
}

ServiceManager::ServiceManager() {
    // Built first, so they outlive the manager's shutdown at exit.
    Database::instance();
    LogBuffer::instance();
}

ServiceManager::~ServiceManager() {
    // shutdown joins every worker before the manager's members are destroyed.
    shutdown();
}

ServiceManager::Kind ServiceManager::kindFromType(const std::string& type) const {
    // Any type other than "process", unknown types included, gets the timer loop.
    return type == "process" ? Kind::Process : Kind::Tick;
}

bool ServiceManager::stopping(const RunningService& record) const {
    // Either this record's own stop or the manager-wide shutdown ends a loop.
    return record.stop.stopRequested() || shuttingDown_.load();
}

ServiceManager::StartResult ServiceManager::startService(const std::string& id) {
    StartResult result;
    Kind kind = Kind::Tick;
    // Validation runs before `mutex_` is taken, so database work does not block other callers of
    // the manager.
    try {
        const json row =
            Database::instance().queryOne("SELECT type, config FROM services WHERE id = ?1", {id});
        if (row.is_null()) {
            spdlog::warn("Cannot start service {}: not found in database", id);
            result.reason = "service not found";
            return result;
        }
        const std::string type = row.at("type").get<std::string>();
        kind = kindFromType(type);
        const std::string refusal = refusalFor(type, storedConfig(row.at("config")));
        if (!refusal.empty()) {
            logToService(id, "error", refusal);
            result.outcome = StartOutcome::Refused;
            result.reason = refusal;
            return result;
        }
    } catch (const std::exception& e) {
        // Read or parse errors give Refused, not NotFound.
        spdlog::warn("Cannot validate service {} config: {}", id, e.what());
        result.outcome = StartOutcome::Refused;
        result.reason = std::string("Cannot validate service config: ") + e.what();
        return result;
    }

    std::lock_guard lock(mutex_);
    // Checked under `mutex_`: a racing start either sees the flag or lands in the map that
    // shutdown then swaps out and joins.
    if (shuttingDown_) {
        result.outcome = StartOutcome::Refused;
        result.reason = "the server is shutting down";
        return result;
    }
    if (auto it = services_.find(id); it != services_.end()) {
        if (!it->second->finished) {
            result.outcome = StartOutcome::AlreadyRunning;
            return result;
        }
        // Its loop has returned: the join is immediate.
        if (it->second->thread.joinable()) it->second->thread.join();
        services_.erase(it);
    }
    auto record = std::make_unique<RunningService>();
    record->kind = kind;
    // The raw pointer stays valid for the thread's whole life: whoever owns the record (the map,
    // stopService or shutdown) joins the thread before dropping it.
    RunningService* r = record.get();
    try {
        // If the thread cannot be created, the record is discarded without being registered.
        record->thread = std::thread([this, id, r] {
            try {
                if (r->kind == Kind::Process)
                    runProcessLoop(id, *r);
                else
                    runTickLoop(id, *r);
            } catch (const std::exception& e) {
                logToService(id, "error", std::string("Service error: ") + e.what());
                try {
                    Database::instance().execute("UPDATE services SET status = 'error' WHERE id = ?1", {id});
                } catch (const std::exception&) {
                }
                // After an escaped exception the child is terminated so it does not outlive its
                // supervisor.
                if (r->kind == Kind::Process) terminateChild(*r);
            } catch (...) {
                logToService(id, "error", "Service error: unknown failure");
                if (r->kind == Kind::Process) terminateChild(*r);
            }
            // Set last, after any cleanup, so isRunning stays true until nothing is left to do.
            r->finished = true;
        });
    } catch (const std::system_error& e) {
        result.outcome = StartOutcome::Refused;
        result.reason = std::string("cannot start a thread: ") + e.what();
        return result;
    }
    services_.emplace(id, std::move(record));
    logToService(id, "info", "Service started");
    result.outcome = StartOutcome::Started;
    return result;
}

void ServiceManager::stopService(const std::string& id) {
    std::unique_ptr<RunningService> record;
    {
        std::lock_guard lock(mutex_);
        auto it = services_.find(id);
        if (it == services_.end()) return;
        // The record is taken out under the lock, but the stop and join happen after the lock is
        // released, so other calls are not held up during the join.
        record = std::move(it->second);
        services_.erase(it);
    }
    record->stop.requestStop();
    if (record->thread.joinable()) record->thread.join();
    if (record->kind == Kind::Process) {
        try {
            // Only process services keep a pid in the row, so only they have it cleared.
            Database::instance().execute("UPDATE services SET pid = 0, started_at = 0 WHERE id = ?1", {id});
        } catch (const std::exception&) {
        }
    }
    logToService(id, "info", "Service stopped");
}

bool ServiceManager::signalProcess(const std::string& id, const std::string& signal) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(id);
    // A process service whose loop has already ended is treated like an unregistered one.
    if (it == services_.end() || it->second->kind != Kind::Process || it->second->finished) return false;
    RunningService& r = *it->second;
    std::lock_guard recordLock(r.mutex);
    if (signal == "term") {
        if (r.child) r.child->sendTerm();
    } else if (signal == "kill") {
        if (r.child) r.child->kill();
    } else if (signal == "restart") {
        // The flag is set before the term request, so the loop restarts the child after it exits
        // whatever the policy says.
        r.restartRequested = true;
        if (r.child) r.child->sendTerm();
    } else {
        // An unrecognised signal name changes nothing and returns false.
        return false;
    }
    return true;
}

json ServiceManager::processStatus(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(id);
    if (it == services_.end() || it->second->kind != Kind::Process) return nullptr;
    RunningService& r = *it->second;
    std::lock_guard recordLock(r.mutex);
    const bool alive = r.child ? r.child->alive() : false;
    return json{{"alive", alive},
                {"pid", r.pid},
                {"started_at_ms", r.startedAtMs},
                {"uptime_ms", r.startedAtMs >= 1 ? unixMillis() - r.startedAtMs : 0},
                {"restart_count", r.restartCount},
                {"last_exit_code", r.lastExitCode}};
}

bool ServiceManager::isRunning(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(id);
    return it != services_.end() && !it->second->finished;
}

void ServiceManager::shutdown() {
    // The flag is set before the lock is taken, so a start that acquires the lock afterwards is
    // refused.
    shuttingDown_ = true;
    std::map<std::string, std::unique_ptr<RunningService>> running;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves `services_` empty, so later lookups find nothing.
        running.swap(services_);
    }
    // All stops are requested before any join, so the services wind down in parallel instead of
    // one after another.
    for (auto& [id, record] : running) record->stop.requestStop();
    for (auto& [id, record] : running)
        if (record->thread.joinable()) record->thread.join();
}

int ServiceManager::resetStaleRows() {
    try {
        // Returns the count that execute reports, or 0 when the update fails.
        return static_cast<int>(
            Database::instance().execute("UPDATE services SET status = 'stopped', pid = 0, started_at = 0 "
                                         "WHERE status = 'running' OR pid <> 0"));
    } catch (const std::exception& e) {
        spdlog::warn("Could not reset the services left running: {}", e.what());
        return 0;
    }
}

void ServiceManager::logToService(const std::string& id, const std::string& level,
                                  const std::string& message) {
    // A message that is not valid UTF-8 is sanitized before it is stored.
    const std::string text = isValidUtf8(message) ? message : sanitizeUtf8(message);
    try {
        Database::instance().execute(
            "INSERT INTO service_logs (service_id, timestamp, level, message) VALUES (?1, ?2, ?3, ?4)",
            {id, std::to_string(unixMillis()), level, text});
    } catch (const std::exception&) {
    }
    // The log buffer gets the line even when the database insert failed.
    LogBuffer::instance().info("services", "[" + sanitizeUtf8(id) + "] " + text);
}

void ServiceManager::persistSupervisorState(const std::string& id, const RunningService& r) {
    try {
        Database::instance().execute(
            "UPDATE services SET pid = ?1, started_at = ?2, restart_count = ?3, last_exit_code = ?4 WHERE id "
            "= ?5",
            {std::to_string(r.pid), std::to_string(r.startedAtMs), std::to_string(r.restartCount),
             std::to_string(r.lastExitCode), id});
    } catch (const std::exception&) {
    }
}

}  // namespace kelvox
