// The two service loops of ServiceManager: the timer loop of every type but
// "process", and the supervision loop of a process service.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "core/TimeUtil.h"
#include "security/VaultStorage.h"
#include "services/DepInstaller.h"
#include "services/ProcessConfig.h"
#include "services/ServiceManager.h"

namespace kelvox {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The timer loop wakes this often (scaled) to compare `next_run` with the clock, so a tick can run
// up to one idle period after it falls due; a stop ends the wait early.
constexpr milliseconds kTickIdle{5000};
// False returns from a tick and exceptions count towards the same counter, which only a successful
// tick resets to zero.
constexpr int kMaxConsecutiveFailures = 5;
// How often the supervision loop reads the child's output and checks whether it is still alive.
constexpr milliseconds kMonitorPoll{250};
// Poll step while terminateChild waits for the child to end after sendTerm; the record lock is
// released between polls.
constexpr milliseconds kGracePoll{100};
// Total time terminateChild gives the child after sendTerm before it calls kill.
constexpr milliseconds kTermGrace{5000};
// Size requested from each readAvailable call.
constexpr std::size_t kReadSlice = 4096;
// One hour in milliseconds: the span over which RestartWindow counts attempts.
constexpr std::int64_t kRestartWindowMs = 3'600'000;
// log_tail_bytes is kept within this range.
constexpr std::int32_t kMinLogTail = 1;
// 1 MiB. The clamped `log_tail_bytes` caps both the length of a logged line and how much output
// one poll gathers.
constexpr std::int32_t kMaxLogTail = 1 << 20;
// What the drain after an exit reads at most: a process the child left
// behind cannot keep it going.
constexpr std::size_t kDrainCap = std::size_t{4} << 20;

// Write errors are swallowed, so a status that cannot be stored leaves the row as it was.
void setStatus(const std::string& id, const char* status) {
    try {
        Database::instance().execute("UPDATE services SET status = ?1 WHERE id = ?2", {status, id});
    } catch (const std::exception&) {
    }
}

// The hourly restart budget of one run of the supervision loop.
class RestartWindow {
public:
    // Taken from `max_restarts_per_hour` on every pass; with a limit of 0 or less, allow always
    // returns false.
    std::int32_t limit = 0;
    // Drops timestamps older than one hour, then admits the attempt only if fewer than `limit`
    // remain. Example: limit 3 with admits at 0, 10 and 20 minutes; an attempt at 30 minutes is
    // refused. At 60 minutes plus 1 ms, the entry at 0 is older than now minus the window, so it
    // is dropped and the attempt is admitted.
    bool allow(std::int64_t now) {
        while (!times_.empty() && times_.front() < now - kRestartWindowMs) times_.pop_front();
        // A refused attempt is not recorded, so refusals do not push the window forward.
        if (static_cast<std::int64_t>(times_.size()) >= limit) return false;
        times_.push_back(now);
        return true;
    }

private:
    // Timestamps of admitted attempts, in the order they were admitted.
    std::deque<std::int64_t> times_;
};

// Splits complete lines off the front of `buffer` (the rest stays), each
// without its line feed and one trailing carriage return, empty ones skipped.
std::vector<std::string> takeLines(std::string& buffer, bool all) {
    // Example: "a\r\n\nb" with all false yields {"a"}, the empty line is skipped, and "b" stays in
    // the buffer. With all true, "b" is returned too and the buffer ends empty.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = buffer.find('\n', start);
        if (end == std::string::npos) {
            // A trailing piece with no line feed is taken only when `all` is set; otherwise it
            // waits for more output.
            if (all && start < buffer.size())
                end = buffer.size();
            else
                break;
        }
        std::string line = buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
        // Stops once the scan has passed the end, so an empty remainder is never read as a line.
        if (start >= buffer.size()) break;
    }
    // `start` can be one past the size after a final piece taken with `all`, hence the min.
    buffer.erase(0, std::min(start, buffer.size()));
    return lines;
}

// The stored `_deps_hash`, empty when there is none.
std::string storedDepsHash(const std::string& id) {
    try {
        // A missing row gives an empty hash. So does any query or parse error, which the catch
        // handles.
        const json row = Database::instance().queryOne("SELECT config FROM services WHERE id = ?1", {id});
        if (row.is_null()) return {};
        return jsonString(storedConfig(row.at("config")), "_deps_hash");
    } catch (const std::exception&) {
        return {};
    }
}

// Sets only `_deps_hash`, in one statement, so an edit of the rest of the
// configuration made while the install ran is kept.
void storeDepsHash(const std::string& id, const std::string& hash) {
    try {
        // json_set replaces only that key. The WHERE clause leaves a config that is not a JSON
        // object untouched instead of overwriting it.
        Database::instance().execute(
            "UPDATE services SET config = json_set(config, '$._deps_hash', ?1) "
            "WHERE id = ?2 AND json_valid(config) AND json_type(config) = 'object'",
            {hash, id});
    } catch (const std::exception&) {
    }
}

// Empty when there is no default pass phrase, no vault exists, or retrieval throws; otherwise
// retrieve's own result is passed through.
std::optional<std::string> vaultValue(const std::string& entry) {
    try {
        const std::optional<std::string> passPhrase = VaultStorage::defaultPassPhrase();
        if (!passPhrase || !VaultStorage::exists()) return std::nullopt;
        return VaultStorage::retrieve(*passPhrase, entry);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The service's own folder below the services root, made (mode 0700) when
// missing; nothing, after logging why, when it cannot be made or is not a
// plain folder of that root.
std::optional<std::string> serviceFolder(const std::string& id) {
    const fs::path root = platformSettings::servicesWorkdirRoot();
    const fs::path dir = root / id;
    std::error_code ec;
    // Ids that are empty, "." or "..", or that contain '/' are refused before anything is created.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
    } else {
        fs::create_directories(dir, ec);
        // symlink_status does not follow links, so a link or file standing where the folder should
        // be is refused; the final `!ec` keeps an error from symlink_status itself.
        if (!ec && fs::symlink_status(dir, ec).type() != fs::file_type::directory && !ec)
            ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        spdlog::error("Failed to create service workdir {}: {}", dir.string(), ec.message());
        return std::nullopt;
    }
    // A failure to set the mode is not checked; the folder is still returned.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir.string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Timer services

bool ServiceManager::executeServiceTick(const std::string& id, const json& config, const std::string& type) {
    // Only checks that the type's required key is present and writes a log line; a false return
    // counts as a failure in runTickLoop. Any type not listed succeeds with a debug line.
    auto text = [&](const char* key) { return config.value(key, std::string()); };
    if (type == "scheduled_prompt") {
        if (text("prompt").empty()) {
            logToService(id, "error",
                         "No prompt configured -- service cannot run without 'prompt' in config");
            return false;
        }
        logToService(id, "info", "Scheduled prompt tick");
        return true;
    }
    if (type == "rss_feed") {
        const std::string url = text("url");
        if (url.empty()) {
            logToService(id, "error",
                         "RSS feed URL not configured -- service cannot run without 'url' in config");
            return false;
        }
        logToService(id, "info", "RSS feed tick: " + url);
        return true;
    }
    if (type == "custom_script") {
        if (text("script").empty()) {
            logToService(id, "error",
                         "No script configured -- service cannot run without 'script' in config");
            return false;
        }
        logToService(id, "info", "Custom script tick");
        return true;
    }
    logToService(id, "debug", "Service tick (type: " + type + ")");
    return true;
}

// Re-reads the row on every wake, so configuration edits apply from the next tick on. A deleted
// row ends the loop without writing a status.
void ServiceManager::runTickLoop(const std::string& id, RunningService& record) {
    int failures = 0;
    while (!stopping(record)) {
        try {
            const json row = Database::instance().queryOne(
                "SELECT type, config, next_run FROM services WHERE id = ?1", {id});
            if (row.is_null()) return;
            const std::string type = row.at("type").get<std::string>();
            json config = row.at("config");
            // Text configuration is parsed here; a parse error takes the exception path and counts
            // as a failure.
            if (config.is_string()) config = parseJsonBounded(config.get<std::string>());
            // Defaults to 60 seconds.
            const std::int64_t interval = config.value("interval_seconds", std::int64_t{60});
            const json& dueValue = row.at("next_run");
            // A non-numeric `next_run` throws on every wake, so the loop stops after five wakes.
            if (!dueValue.is_number()) throw std::runtime_error("next_run is not a number");
            const std::int64_t due = dueValue.get<std::int64_t>();
            const std::int64_t now = unixMillis();
            if (now >= due) {
                const bool ok = executeServiceTick(id, config, type);
                // The next run is counted from now, not from the due time, so missed ticks are not
                // made up. Example: an interval of 60 at now = 1000 gives next = 61000, before
                // scaling.
                const std::int64_t next = now + scaledInterval(milliseconds(interval * 1000)).count();
                // `last_run` and `next_run` move forward even when the tick failed, so a failing
                // tick is retried only at the next interval.
                Database::instance().execute("UPDATE services SET last_run = ?1, next_run = ?2 WHERE id = ?3",
                                             {std::to_string(now), std::to_string(next), id});
                if (ok) {
                    failures = 0;
                } else if (++failures >= kMaxConsecutiveFailures) {
                    logToService(id, "error",
                                 "Auto-stopped after " + std::to_string(failures) +
                                     " consecutive failures. Fix the service config and restart.");
                    setStatus(id, "error");
                    return;
                }
            }
        } catch (const std::exception& e) {
            logToService(id, "error", std::string("Service error: ") + e.what());
            if (++failures >= kMaxConsecutiveFailures) {
                logToService(id, "error",
                             "Auto-stopped after " + std::to_string(failures) + " consecutive exceptions.");
                setStatus(id, "error");
                return;
            }
        }
        // The wait follows every pass, ticked or not.
        record.stop.waitFor(scaledInterval(kTickIdle));
    }
}

// ---------------------------------------------------------------------------
// Process services

void ServiceManager::terminateChild(RunningService& record) {
    {
        // The term request is sent under the lock; the wait below releases it between polls so
        // signalProcess and processStatus are not blocked.
        std::lock_guard lock(record.mutex);
        if (record.child) record.child->sendTerm();
    }
    const auto deadline = std::chrono::steady_clock::now() + scaledInterval(kTermGrace);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(record.mutex);
            // The wait ends early once the child handle is gone or the child is no longer alive.
            if (!record.child || !record.child->alive()) break;
        }
        std::this_thread::sleep_for(scaledInterval(kGracePoll));
    }
    std::lock_guard lock(record.mutex);
    if (record.child) {
        // Also when the leader has gone: what it left in its group is killed.
        if (record.child->alive()) record.child->kill();
        record.child.reset();
    }
    // `lastExitCode` is left as it was; only the pid is cleared.
    record.pid = 0;
}

// Every pass reloads the configuration, so edits take effect at the next spawn. The RestartWindow
// lasts for the whole run, so its count carries across passes.
void ServiceManager::runProcessLoop(const std::string& id, RunningService& record) {
    RestartWindow window;
    auto log = [&id](const std::string& level, const std::string& message) {
        logToService(id, level, message);
    };
    // Waits out a back-off, woken at once by a stop; true when it may go on.
    auto backOff = [&](std::int32_t ms) {
        // Raised to at least 100 ms and rounded up to a multiple of 100. Example: 250 gives (250 +
        // 99) / 100 * 100 = 300, and 50 gives 100.
        const std::int64_t rounded = (std::max<std::int64_t>(ms, 100) + 99) / 100 * 100;
        // False when the wait reports a stop or stopping holds, which tells the caller to return.
        return !record.stop.waitFor(scaledInterval(milliseconds(rounded))) && !stopping(record);
    };

    for (;;) {
        if (stopping(record)) return;

        ProcessConfig config;
        try {
            const json row = Database::instance().queryOne("SELECT config FROM services WHERE id = ?1", {id});
            // A deleted row is handled like a load failure: the supervisor ends without writing a
            // status.
            if (row.is_null()) throw std::runtime_error("no row");
            config = parseProcessConfig(storedConfig(row.at("config")));
        } catch (const std::exception&) {
            log("error", "Could not load config; stopping supervisor");
            return;
        }
        // The limit follows the current configuration, while the timestamps already admitted stay
        // in the window.
        window.limit = config.max_restarts_per_hour;
        // Clamped to 1..1 MiB, so a zero or huge setting cannot disable truncation or the per-poll
        // read limit.
        const std::size_t tailBytes =
            static_cast<std::size_t>(std::clamp(config.log_tail_bytes, kMinLogTail, kMaxLogTail));

        const std::optional<std::string> folder = serviceFolder(id);
        if (!folder) {
            log("error", "Could not create service workdir");
            return;
        }
        const std::string& serviceDir = *folder;
        std::string workDir = serviceDir;
        if (!config.working_dir.empty()) {
            const fs::path wd(config.working_dir);
            // An absolute `working_dir` is used as it stands; a relative one is joined below the
            // service folder.
            workDir = wd.has_root_directory() ? wd.string() : (fs::path(serviceDir) / wd).string();
        }

        std::map<std::string, std::string> env;
        std::vector<std::string> warnings;
        for (const auto& [name, value] : config.env) {
            // A value starting with "vault:" is looked up by the name after the prefix. A missing
            // secret leaves the variable unset instead of passing the reference to the child.
            if (value.size() > 5 && value.rfind("vault:", 0) == 0) {
                const std::string entry = value.substr(6);
                if (std::optional<std::string> secret = vaultValue(entry))
                    env[name] = *secret;
                else
                    warnings.push_back("env[" + name + "] = vault:" + entry +
                                       " \u2014 not found in vault; skipping");
            } else {
                env[name] = value;
            }
        }
        // Warnings are logged on every pass, so each restart repeats them.
        for (const std::string& w : warnings) log("warn", w);

        const std::string marker = storedDepsHash(id);
        // The back-off is this same fixed delay on every retry; it does not grow.
        const std::int32_t backoffMs = std::max<std::int32_t>(config.backoff_initial_ms, 100);

        DepInstallResult deps;
        deps.ok = true;
        // Runtimes other than python and node skip dependency handling, and `deps.ok` stays true.
        if (config.runtime == "python")
            deps = DepInstaller::ensurePython(serviceDir, workDir, config.requirements_file,
                                              config.auto_install, marker, log);
        else if (config.runtime == "node")
            deps = DepInstaller::ensureNode(serviceDir, workDir, config.auto_install, marker, log);
        if (!deps.ok) {
            log("warn", "Dependency install failed; backing off and retrying: " + deps.message);
            // A failed install uses up restart budget, so an install that keeps failing stops the
            // service once the hourly limit is reached.
            if (!window.allow(unixMillis())) {
                log("error", "Restart budget exhausted during dep install; stopping");
                setStatus(id, "error");
                return;
            }
            if (!backOff(backoffMs)) return;
            continue;
        }
        // The hash is stored only after an actual install reported one.
        if (deps.installed && !deps.hash.empty()) storeDepsHash(id, deps.hash);

        std::string refusal;
        const std::optional<SpawnSpec> spec = buildSpawnSpec(config, workDir, serviceDir, env, refusal);
        // A refused spawn spec is final: the loop ends with no retry and no status write.
        if (!spec) {
            log("error", refusal);
            return;
        }

        std::unique_ptr<ChildProcess> child;
        try {
            // A spawn exception takes the same budget and back-off path as a failed install.
            child = spawnChild(*spec);
        } catch (const std::exception& e) {
            log("error", std::string("spawn failed: ") + e.what());
            if (!window.allow(unixMillis())) {
                log("error", "Restart budget exhausted; stopping");
                setStatus(id, "error");
                return;
            }
            if (!backOff(backoffMs)) return;
            continue;
        }
        const std::int64_t pid = child->pid();
        {
            // pid, child and start time are set together under the lock, so processStatus never
            // sees a mix of old and new values.
            std::lock_guard lock(record.mutex);
            record.child = std::move(child);
            record.pid = pid;
            record.startedAtMs = unixMillis();
        }
        persistSupervisorState(id, record);
        log("info", "Spawned " + config.runtime + " " + config.entrypoint + " (pid=" + std::to_string(pid) +
                        ", workdir=" + workDir + ")");

        // Watch the child until it ends or a stop comes.
        std::string buffer;
        buffer.reserve(kReadSlice);
        bool childGone = false;  // the handle went away without an exit to handle
        int exitCode = -1;
        for (;;) {
            if (stopping(record)) {
                terminateChild(record);
                persistSupervisorState(id, record);
                return;
            }
            {
                std::lock_guard lock(record.mutex);
                std::size_t gathered = 0;
                // Reading stops once this poll has gathered more than `tailBytes`, or when a read
                // returns nothing. This limits how long the record lock is held while a child
                // writes heavily.
                while (record.child && gathered <= tailBytes) {
                    const std::size_t n = record.child->readAvailable(buffer, kReadSlice);
                    if (n == 0) break;
                    gathered += n;
                }
            }
            // Only complete lines are logged while the child runs; a partial line stays in the
            // buffer until its line feed or the final drain.
            for (const std::string& line : takeLines(buffer, false))
                log("info", line.size() > tailBytes ? utf8Truncate(line, tailBytes) : line);
            bool alive = false;
            {
                std::lock_guard lock(record.mutex);
                // With no handle there is no exit code to report, so the drain and exit
                // bookkeeping below are skipped.
                if (!record.child) {
                    childGone = true;
                } else {
                    alive = record.child->alive();
                    // The exit code is read under the same lock as the liveness check.
                    if (!alive) exitCode = record.child->exitCode();
                }
            }
            if (childGone || !alive) break;
            record.stop.waitFor(scaledInterval(kMonitorPoll));
        }

        if (!childGone) {
            {
                std::lock_guard lock(record.mutex);
                std::size_t drained = 0;
                // The drain stops at 4 MiB even if a leftover process keeps writing.
                while (drained < kDrainCap) {
                    const std::size_t n = record.child->readAvailable(buffer, kReadSlice);
                    if (n == 0) break;
                    drained += n;
                }
            }
            // `all` is true here, so a last line without a line feed is logged too.
            for (const std::string& line : takeLines(buffer, true)) log("info", line);
            {
                std::lock_guard lock(record.mutex);
                // Set before the restart decision below reads it.
                record.lastExitCode = exitCode;
                record.child.reset();
                record.pid = 0;
            }
            log("info", "Process exited with code " + std::to_string(exitCode));
            persistSupervisorState(id, record);
        }

        // A stop that arrives while the exit is being handled ends the loop with no restart.
        if (stopping(record)) {
            persistSupervisorState(id, record);
            return;
        }
        // exchange clears the flag, so one request produces exactly one restart.
        const bool asked = record.restartRequested.exchange(false);
        // Example: under "on_failure", exit 0 is not restarted unless a restart was requested;
        // under "always", exit 0 is restarted. Any other policy restarts only on request.
        const bool restart =
            asked || config.policy == "always" || (config.policy == "on_failure" && record.lastExitCode != 0);
        if (!restart) {
            log("info", "Not restarting (policy=" + config.policy +
                            ", exit=" + std::to_string(record.lastExitCode) + ")");
            // The only place where the loop sets the status "stopped".
            setStatus(id, "stopped");
            return;
        }
        if (!window.allow(unixMillis())) {
            log("error", "Restart budget exhausted (>" + std::to_string(config.max_restarts_per_hour) +
                             "/hr); stopping");
            setStatus(id, "error");
            return;
        }
        std::int32_t attempt;
        {
            std::lock_guard lock(record.mutex);
            // Incremented under the lock because processStatus reads it.
            attempt = ++record.restartCount;
        }
        log("warn",
            "Restarting in " + std::to_string(backoffMs) + "ms (attempt #" + std::to_string(attempt) + ")");
        persistSupervisorState(id, record);
        // After the wait, the loop's next pass reloads the configuration and spawns again.
        if (!backOff(backoffMs)) return;
    }
}

}  // namespace kelvox
