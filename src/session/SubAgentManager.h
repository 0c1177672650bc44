#pragma once
// SubAgentManager: the process-wide owner of sub-agent tasks. A sub-agent is
// a second agent loop, started by an agent's spawn_subagent tool or by the
// REST API for one goal, that runs on a detached thread of its own in Agent
// mode through a ScopedToolExecutor (allowed tools, allowed paths, write
// leases) and leaves its outcome in its agent_tasks row.
//
// Sub-agents exist only while a server has handed its settings record over
// (setServeConfig) and the runner that drives one agent loop (setRunner, the
// agent's engine set-up, injected from above); otherwise a spawn that passes
// the goal and depth checks is refused with "not_configured". Each run takes
// its own copy of the settings when it is spawned and never reaches back into
// the server.
//
// Threads: every operation may be called from any thread. `mu_` guards the
// settings pointer and the map of runs and is held only for those (while a
// snapshot of the settings is taken, the record's own lock is taken inside
// it; nothing else nests). A run's own mutex guards its done flag. No lock is
// held during database calls.
//
// Failures are results, never exceptions: spawn answers an error code and a
// message; get/list log and answer nothing or what was read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Config.h"
#include "core/Conversation.h"
#include "core/JsonFwd.h"

namespace kelvox {

class LiveServeConfig;

class SubAgentManager {
public:
    struct SpawnOptions {
        std::string goal;                        // required (non-empty)
        std::vector<std::string> allowed_paths;  // empty: no restriction
        std::vector<std::string> allowed_tools;  // empty: every agent-mode tool
        std::string parent_task_id;              // the spawning sub-agent, if any
        int parent_depth = 0;                    // 0 for a top-level agent; 0..16
        std::string session_id;                  // stored only
        std::string parent_conv_id;              // the run's conversation id derives from it
        std::string model;                       // empty: the server's default model
    };

    struct SpawnResult {
        bool ok = false;
        std::string error;    // code on failure, empty on success
        std::string message;  // text on failure
        std::string task_id;  // on success
        int depth = 0;        // parent_depth + 1, on every path
        int max_depth = 0;    // the setting read by this call, on every path
    };

    struct TaskRecord {
        std::string id;
        std::string parent_task_id;
        std::string session_id;
        std::string goal;
        std::vector<std::string> allowed_paths;
        std::vector<std::string> allowed_tools;
        int depth = 0;
        std::string status;  // pending, running, succeeded, failed, cancelled ("unknown": see waitFor)
        std::shared_ptr<const json> result;  // null pointer: no result
        std::string error;
        std::int64_t prompt_tokens = 0;
        std::int64_t completion_tokens = 0;
        std::int64_t created_at = 0;
        std::int64_t started_at = 0;
        std::int64_t finished_at = 0;
        bool cancel_requested = false;

        // The result value (null when there is none).
        json resultValue() const;
    };

    // What one run is given: its task, scope and settings copy, and the flag
    // a cancel raises.
    struct RunJob {
        std::string task_id;
        int depth = 0;
        int max_depth = 0;  // the setting read when the run started
        SpawnOptions options;
        ServeConfig settings;
        std::atomic<bool>* cancel = nullptr;
    };
    // What one run leaves. The runner fills it as it goes: when it throws,
    // what was filled so far is recorded with the failure.
    struct RunOutput {
        bool no_key = false;    // no model key: nothing ran
        bool finished = false;  // the loop ended with the model's answer
        std::string summary;    // the answer text
        std::string error;      // why it did not finish
        Usage usage;
    };
    // Runs one sub-agent to its end on the calling thread; appends the
    // transcript's entries to `transcript` (a JSON array).
    using Runner = std::function<void(const RunJob& job, json& transcript, RunOutput& out)>;

    static SubAgentManager& instance();

    // The runner every later spawn uses (empty: no new spawns).
    void setRunner(Runner runner);

    // The server's settings record; nullptr detaches (no new spawns). The
    // record must outlive the attachment: the server detaches it (shutdown)
    // before it goes.
    void setServeConfig(const LiveServeConfig* config);

    SpawnResult spawn(const SpawnOptions& options);
    std::optional<TaskRecord> get(const std::string& id);
    // Newest first; only `status` when not empty; a limit below 1 means 100.
    std::vector<TaskRecord> list(const std::string& status, int limit);
    // Waits for the end of a run of this process (timeout in ms; 0 or less
    // waits without limit), then reads the row. An id without a row gives a
    // record with status "unknown".
    TaskRecord waitFor(const std::string& id, int timeoutMs);
    // Records the request on a pending or running row and raises the run's
    // cancel flag. True only when a run of this process was signalled before
    // it settled its outcome: it then ends "cancelled" (unless it fails
    // first for want of a key or by an error).
    bool cancel(const std::string& id);
    // Removes expired leases; returns how many.
    int tickHousekeeping();

    // Server start: rows left "pending" or "running" by an earlier process
    // (not runs of this one) become "failed" with the error "interrupted",
    // and their leases go. Returns how many rows were marked.
    int failInterruptedTasks();
    // Server end: detaches the settings, cancels every run that has not ended
    // and waits up to `timeout` for them. Returns how many are still running.
    std::size_t shutdown(std::chrono::milliseconds timeout);

    // Tests only: called on each run's thread before it starts (nullptr: none).
    static void setRunStartHookForTesting(std::function<void(const std::string& taskId)> hook);

    // One agent_tasks row (column name to value) as a record; throws a JSON
    // type error for a text column holding another type.
    static TaskRecord rowToRecord(const json& row);

private:
    struct RunCtx;
    SubAgentManager() = default;
    static void runTask(std::shared_ptr<RunCtx> ctx, SpawnOptions options, ServeConfig settings, Runner runner);
    std::shared_ptr<RunCtx> findRun(const std::string& id);

    std::mutex mu_;                            // guards config_, runner_ and runs_
    const LiveServeConfig* config_ = nullptr;  // not owned
    Runner runner_;
    std::unordered_map<std::string, std::shared_ptr<RunCtx>> runs_;
};

}  // namespace kelvox
