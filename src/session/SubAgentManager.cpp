/*
 * Runs sub-agent tasks on detached threads and keeps each task's lifecycle in the agent_tasks
 * table. spawn checks the goal and depth, inserts a 'pending' row, registers a shared RunCtx in
 * runs_ and starts runTask. runTask marks the row running, calls the Runner from setRunner, then
 * writes the final status, result and tokens, releases the task's leases and wakes waiters.
 * setServeConfig and setRunner must come before spawn; shutdown detaches the config so later
 * spawns fail. The RunCtx mutex and flags coordinate cancel, waitFor and shutdown with the run
 * thread, while get, list and waitFor read results back from the database.
 */
#include "session/SubAgentManager.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "core/Database.h"
#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "core/LiveServeConfig.h"
#include "core/TimeUtil.h"
#include "session/LeaseManager.h"

namespace kelvox {

// The state of one run, shared by the manager's map and the run's thread.
struct SubAgentManager::RunCtx {
    std::string task_id;
    int depth = 0;
    std::atomic<bool> cancel{false};  // raised by cancel(), watched by the engine
    std::mutex mu;                    // guards settled and done
    std::condition_variable cv;       // notified (all) when done is set
    // The run has decided how it ends; a cancel from then on is too late.
    bool settled = false;
    // Set once the row holds its final state, or once the thread could not start; waitFor and
    // shutdown wait on it.
    bool done = false;

    // Settles the run; true when it was cancelled by then.
    bool settle() {
        // cancel is read under mu, and cancel() checks settled under the same mu, so a cancel
        // either lands before this point and is reported, or is refused afterwards.
        std::lock_guard<std::mutex> lock(mu);
        settled = true;
        return cancel.load();
    }
    // Settles the run only when it was cancelled before it started.
    bool settleIfCancelled() {
        // Called before the runner starts. It settles only when cancel is already raised, so the
        // value returned is that cancel state.
        std::lock_guard<std::mutex> lock(mu);
        if (cancel.load()) settled = true;
        return settled;
    }
};

namespace {

// Bounds the caller's parent_depth independently of the platform setting subagentsMaxDepth().
constexpr int kMaxParentDepth = 16;

std::string generateTaskId() {
    // One generator, seeded once from the clock, is shared by all threads, so each draw is taken
    // under this mutex.
    static std::mutex mutex;  // guards gen
    static std::mt19937_64 gen(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::uint64_t value = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        value = gen();
    }
    // Sixteen hex digits of a 64-bit value plus the terminator fit exactly. Leading zeros are not
    // printed, so ids are "sa-" followed by 1 to 16 lower-case digits.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
    return std::string("sa-") + digits;
}

std::string arrayToJson(const std::vector<std::string>& list) {
    return dumpJson(json(list));
}

std::vector<std::string> jsonStringArray(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& v : value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// The text of a column: empty when absent; a present value of another type
// throws (json::type_error).
std::string textColumn(const json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return {};
    return it->get<std::string>();
}

json usageObject(const Usage& u) {
    // Billable tokens are prompt minus cached, floored at 0, and the hit rate is an integer
    // percent. Example: prompt 1000 and cached 250 give 750 and 25, while a zero prompt gives 0
    // for both.
    const std::uint64_t billable = u.cached_tokens < u.prompt_tokens ? u.prompt_tokens - u.cached_tokens : 0;
    const std::int32_t hit =
        u.prompt_tokens >= 1 ? static_cast<std::int32_t>(u.cached_tokens * 100 / u.prompt_tokens) : 0;
    return json{{"billable_prompt_tokens", billable}, {"cache_hit_percent", hit},
                {"cached_tokens", u.cached_tokens},   {"completion_tokens", u.completion_tokens},
                {"prompt_tokens", u.prompt_tokens},   {"reasoning_tokens", u.reasoning_tokens}};
}

std::mutex hookMutex;  // guards the hook
std::function<void(const std::string&)> startHook;

// Returns a copy, so the hook runs without hookMutex held.
std::function<void(const std::string&)> runStartHook() {
    std::lock_guard<std::mutex> lock(hookMutex);
    return startHook;
}

}  // namespace

// The hook is called on each run thread with the task id, before the cancel check.
void SubAgentManager::setRunStartHookForTesting(std::function<void(const std::string& taskId)> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    startHook = std::move(hook);
}

json SubAgentManager::TaskRecord::resultValue() const {
    // Null when the result column was empty or could not be parsed.
    return result ? *result : json(nullptr);
}

SubAgentManager& SubAgentManager::instance() {
    // Never destroyed: detached runs may still reach the manager while the
    // process exits.
    static SubAgentManager* manager = new SubAgentManager();
    return *manager;
}

void SubAgentManager::setServeConfig(const LiveServeConfig* config) {
    // Only the pointer is kept, and spawn calls snapshot() on it, so the object must stay valid
    // until shutdown or until a later call replaces it. A null pointer makes spawn report
    // not_configured.
    std::lock_guard<std::mutex> lock(mu_);
    config_ = config;
}

void SubAgentManager::setRunner(Runner runner) {
    std::lock_guard<std::mutex> lock(mu_);
    runner_ = std::move(runner);
}

std::shared_ptr<SubAgentManager::RunCtx> SubAgentManager::findRun(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = runs_.find(id);
    // The shared pointer keeps the context alive after mu_ is released.
    return it == runs_.end() ? nullptr : it->second;
}

SubAgentManager::SpawnResult SubAgentManager::spawn(const SpawnOptions& options) {
    SpawnResult result;
    // The depth is worked out before any check, so every error reports it; parent_depth + 1
    // saturates at INT_MAX instead of overflowing. With max_depth 2, parent_depth 1 gives depth 2
    // and runs, while parent_depth 2 gives 3 and max_depth_exceeded.
    result.max_depth = platformSettings::subagentsMaxDepth();
    result.depth = options.parent_depth < std::numeric_limits<int>::max() ? options.parent_depth + 1
                                                                           : options.parent_depth;

    if (options.goal.empty()) {
        result.error = "invalid_goal";
        result.message = "goal is required";
        return result;
    }
    if (options.parent_depth < 0 || options.parent_depth > kMaxParentDepth) {
        result.error = "invalid_parent_depth";
        result.message = "parent_depth must be between 0 and " + std::to_string(kMaxParentDepth);
        return result;
    }
    if (result.max_depth < 1) {
        result.error = "subagents_disabled";
        result.message = "sub-agents are disabled (subagents_max_depth=0 in platform settings)";
        return result;
    }
    if (result.depth > result.max_depth) {
        result.error = "max_depth_exceeded";
        result.message = "spawning at depth " + std::to_string(result.depth) +
                         " would exceed subagents_max_depth=" + std::to_string(result.max_depth);
        return result;
    }
    std::optional<ServeConfig> settings;
    Runner runner;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The settings snapshot and the runner are copied under mu_, so the run keeps using these
        // copies whatever setServeConfig or setRunner do later.
        if (config_) settings = config_->snapshot();
        runner = runner_;
    }
    auto notConfigured = [&result] {
        result.error = "not_configured";
        result.message = "SubAgentManager has no ServeConfig; call setServeConfig() during server init";
        return result;
    };
    if (!settings || !runner) return notConfigured();

    const std::string id = generateTaskId();
    try {
        // The row exists before the thread starts, so get() and list() see the task as soon as
        // spawn returns. A failed insert leaves no run behind.
        Database::instance().execute(
            "INSERT INTO agent_tasks (id, parent_task_id, session_id, goal, allowed_paths, allowed_tools, depth, "
            "status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8)",
            {id, options.parent_task_id, options.session_id, options.goal, arrayToJson(options.allowed_paths),
             arrayToJson(options.allowed_tools), std::to_string(result.depth), std::to_string(unixSeconds())});
    } catch (const std::exception& e) {
        result.error = "db_error";
        result.message = std::string("failed to persist agent_task: ") + e.what();
        return result;
    }

    auto ctx = std::make_shared<RunCtx>();
    ctx->task_id = id;
    ctx->depth = result.depth;
    bool registered = false;
    {
        // Registered only while the settings are still attached, so that a
        // shutdown sees every run it has to stop.
        std::lock_guard<std::mutex> lock(mu_);
        // config_ is checked again because shutdown may have cleared it since the snapshot above.
        if (config_) {
            runs_[id] = ctx;
            registered = true;
        }
    }
    // Marks the inserted row failed, so it does not stay pending with no thread to finish it.
    auto failRow = [&id](const std::string& error) {
        try {
            Database::instance().execute(
                "UPDATE agent_tasks SET status = 'failed', error = ?1, finished_at = ?2 WHERE id = ?3",
                {error, std::to_string(unixSeconds()), id});
        } catch (const std::exception& e) {
            spdlog::warn("SubAgent markDone failed: {}", e.what());
        }
    };
    if (!registered) {
        failRow("server stopped before the run started");
        return notConfigured();
    }

    try {
        // The thread gets its own copy of ctx, which keeps the context alive for the whole run.
        std::thread(&SubAgentManager::runTask, ctx, options, std::move(*settings), std::move(runner)).detach();
    } catch (const std::system_error& e) {
        spdlog::error("SubAgent: cannot start the run thread of {}: {}", id, e.what());
        failRow(std::string("cannot start the sub-agent thread: ") + e.what());
        {
            // done is set here because no runTask will ever set it; without this, waitFor or
            // shutdown would wait on this registered run.
            std::lock_guard<std::mutex> lock(ctx->mu);
            ctx->done = true;
        }
        ctx->cv.notify_all();
        result.error = "spawn_failed";
        result.message = std::string("cannot start the sub-agent thread: ") + e.what();
        return result;
    }
    result.ok = true;
    result.task_id = id;
    return result;
}

// Every path out of the run ends in finish, including exceptions from the hook, the database or
// the runner.
void SubAgentManager::runTask(std::shared_ptr<RunCtx> ctx, SpawnOptions options, ServeConfig settings,
                              Runner runner) {
    const std::string taskId = ctx->task_id;
    json transcript = json::array();
    RunOutput out;

    // The row is written first, then the task's leases are released, and only then is done set, so
    // a waiter woken by done reads the final row. The error text goes through sanitizeUtf8.
    auto finish = [&](const std::string& status, const json& result, const std::string& error) {
        try {
            Database::instance().execute(
                "UPDATE agent_tasks SET status = ?1, result = ?2, error = ?3, prompt_tokens = ?4, "
                "completion_tokens = ?5, finished_at = ?6 WHERE id = ?7",
                {status, dumpJson(result), sanitizeUtf8(error), std::to_string(out.usage.prompt_tokens),
                 std::to_string(out.usage.completion_tokens), std::to_string(unixSeconds()), taskId});
        } catch (const std::exception& e) {
            spdlog::warn("SubAgent markDone failed: {}", e.what());
        }
        LeaseManager::releaseAllForTask(taskId);
        {
            std::lock_guard<std::mutex> lock(ctx->mu);
            ctx->done = true;
        }
        ctx->cv.notify_all();
    };

    try {
        if (auto hook = runStartHook()) hook(taskId);
        // A cancel raised before the thread got here ends the task without marking it running or
        // calling the runner.
        if (ctx->settleIfCancelled()) {
            finish("cancelled", json{{"summary", "cancelled before start"}}, "");
            return;
        }
        Database::instance().execute("UPDATE agent_tasks SET status='running', started_at=?1 WHERE id=?2",
                                     {std::to_string(unixSeconds()), taskId});

        RunJob job;
        job.task_id = taskId;
        job.depth = ctx->depth;
        job.max_depth = platformSettings::subagentsMaxDepth();
        job.options = std::move(options);
        job.settings = std::move(settings);
        // The pointer stays valid for the whole runner call because this thread holds ctx.
        job.cancel = &ctx->cancel;
        runner(job, transcript, out);
        // Checked before settle(), so a missing key is reported as failed even when a cancel
        // arrived.
        if (out.no_key) {
            finish("failed", json{{"summary", "no xAI API key"}}, "XAI_API_KEY not configured");
            return;
        }

        // Settling here closes the cancel window, so a cancel() after this returns false. A
        // cancelled run keeps its summary and transcript but stores no usage object in result.
        if (ctx->settle()) {
            finish("cancelled", json{{"cancelled", true}, {"summary", out.summary}, {"transcript", transcript}}, "");
        } else {
            json result{{"summary", out.summary}, {"transcript", transcript}, {"usage", usageObject(out.usage)}};
            // A run that did not finish and was not cancelled fails with the runner's error.
            finish(out.finished ? "succeeded" : "failed", result, out.finished ? std::string() : out.error);
        }
    } catch (const std::exception& e) {
        finish("failed", json{{"summary", ""}, {"transcript", transcript}}, e.what());
    } catch (...) {
        finish("failed", json{{"summary", ""}, {"transcript", transcript}}, "unknown exception");
    }
}

SubAgentManager::TaskRecord SubAgentManager::rowToRecord(const json& row) {
    // textColumn throws on a column of another type; get() and list() catch that.
    TaskRecord r;
    r.id = textColumn(row, "id");
    r.parent_task_id = textColumn(row, "parent_task_id");
    r.session_id = textColumn(row, "session_id");
    r.goal = textColumn(row, "goal");
    r.status = textColumn(row, "status");
    r.error = textColumn(row, "error");
    auto listColumn = [&row](const char* key) {
        // A missing list column reads as "[]". Text that does not parse, or that parses to a
        // non-array, also gives an empty list.
        const std::string text = row.contains(key) ? textColumn(row, key) : std::string("[]");
        return jsonStringArray(parseJsonBoundedOrDiscarded(text));
    };
    r.allowed_paths = listColumn("allowed_paths");
    r.allowed_tools = listColumn("allowed_tools");
    r.depth = static_cast<int>(jsonValue<std::int64_t>(row, "depth", 0));
    const std::string resultText = textColumn(row, "result");
    // An empty or unparseable result leaves r.result empty, which resultValue() turns into null.
    if (!resultText.empty()) {
        json parsed = parseJsonBoundedOrDiscarded(resultText);
        if (!parsed.is_discarded()) r.result = std::make_shared<const json>(std::move(parsed));
    }
    r.prompt_tokens = jsonValue<std::int64_t>(row, "prompt_tokens", 0);
    r.completion_tokens = jsonValue<std::int64_t>(row, "completion_tokens", 0);
    r.created_at = jsonValue<std::int64_t>(row, "created_at", 0);
    r.started_at = jsonValue<std::int64_t>(row, "started_at", 0);
    r.finished_at = jsonValue<std::int64_t>(row, "finished_at", 0);
    r.cancel_requested = jsonValue<std::int64_t>(row, "cancel_requested", 0) != 0;
    return r;
}

std::optional<SubAgentManager::TaskRecord> SubAgentManager::get(const std::string& id) {
    try {
        const json row = Database::instance().queryOne("SELECT * FROM agent_tasks WHERE id = ?1", {id});
        // A missing row and any exception both give nullopt, so a caller cannot tell a missing
        // task from a read failure.
        if (!row.is_object()) return std::nullopt;
        return rowToRecord(row);
    } catch (const std::exception& e) {
        spdlog::warn("SubAgent::get failed: {}", e.what());
        return std::nullopt;
    }
}

std::vector<SubAgentManager::TaskRecord> SubAgentManager::list(const std::string& status, int limit) {
    // A limit below 1 falls back to 100, and rows come newest first. On an exception, the records
    // converted before it are still returned.
    if (limit < 1) limit = 100;
    std::vector<TaskRecord> out;
    try {
        const json rows =
            status.empty()
                ? Database::instance().query("SELECT * FROM agent_tasks ORDER BY created_at DESC LIMIT ?1",
                                             {std::to_string(limit)})
                : Database::instance().query(
                      "SELECT * FROM agent_tasks WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2",
                      {status, std::to_string(limit)});
        for (const auto& row : rows) out.push_back(rowToRecord(row));
    } catch (const std::exception& e) {
        spdlog::warn("SubAgent::list failed: {}", e.what());
    }
    return out;
}

SubAgentManager::TaskRecord SubAgentManager::waitFor(const std::string& id, int timeoutMs) {
    // Waits only for a run this process knows, and a timeoutMs of 0 or less waits without limit.
    // The row is read afterwards in every case, so a wait that timed out returns the current
    // status, e.g. "running".
    if (auto ctx = findRun(id)) {
        std::unique_lock<std::mutex> lock(ctx->mu);
        if (timeoutMs > 0) {
            ctx->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ctx->done; });
        } else {
            ctx->cv.wait(lock, [&] { return ctx->done; });
        }
    }
    if (auto record = get(id)) return *record;
    TaskRecord unknown;
    unknown.id = id;
    // A task with no readable row comes back with status "unknown" and only its id.
    unknown.status = "unknown";
    return unknown;
}

bool SubAgentManager::cancel(const std::string& id) {
    auto ctx = findRun(id);
    try {
        // The flag is set on any pending or running row, even one with no run in this process; the
        // result in that case is still false.
        Database::instance().execute(
            "UPDATE agent_tasks SET cancel_requested=1 WHERE id=?1 AND status IN ('pending','running')", {id});
    } catch (const std::exception&) {
        // only recorded for display; the flag below is what stops the run
    }
    if (!ctx) return false;
    std::lock_guard<std::mutex> lock(ctx->mu);
    // Checked under ctx->mu so it pairs with settle(): once the run has settled or finished, the
    // cancel is refused.
    if (ctx->settled || ctx->done) return false;
    ctx->cancel.store(true);
    return true;
}

int SubAgentManager::tickHousekeeping() {
    return LeaseManager::sweepExpired();
}

int SubAgentManager::failInterruptedTasks() {
    int marked = 0;
    try {
        const json rows =
            Database::instance().query("SELECT id FROM agent_tasks WHERE status IN ('pending','running')");
        for (const auto& row : rows) {
            const std::string id = jsonString(row, "id");
            // Rows whose id still has a context in runs_ belong to a run of this process and are
            // skipped.
            if (id.empty() || findRun(id)) continue;
            // The status is checked again in the UPDATE, so a row that finished after the query is
            // not overwritten. marked adds what execute returns for each id.
            marked += static_cast<int>(Database::instance().execute(
                "UPDATE agent_tasks SET status = 'failed', error = 'interrupted', finished_at = ?1 "
                "WHERE id = ?2 AND status IN ('pending','running')",
                {std::to_string(unixSeconds()), id}));
            LeaseManager::releaseAllForTask(id);
        }
    } catch (const std::exception& e) {
        spdlog::warn("SubAgent: marking interrupted tasks failed: {}", e.what());
    }
    if (marked > 0) spdlog::info("SubAgent: {} task(s) of an earlier run marked failed (interrupted)", marked);
    return marked;
}

std::size_t SubAgentManager::shutdown(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<RunCtx>> live;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Clearing config_ under mu_ first makes spawn's registration check fail, so no run can
        // join after the copy of runs_ below.
        config_ = nullptr;
        for (const auto& [id, ctx] : runs_) live.push_back(ctx);
    }
    for (const auto& ctx : live) ctx->cancel.store(true);
    // One deadline for all runs bounds the whole wait by timeout, not timeout per run, and runs
    // already done pass at once. The count returned is the number of runs not done by then.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t running = 0;
    for (const auto& ctx : live) {
        std::unique_lock<std::mutex> lock(ctx->mu);
        if (!ctx->cv.wait_until(lock, deadline, [&] { return ctx->done; })) ++running;
    }
    if (running > 0) spdlog::warn("SubAgent: {} run(s) still going at shutdown", running);
    return running;
}

}  // namespace kelvox
