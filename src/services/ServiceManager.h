#pragma once
// The owner of the services that run right now (instance()).
//
// A service is a row of the main database's `services` table. startService
// turns it into one worker thread with a RunningService record: a "process"
// service runs the supervision loop (one supervised child program, restarts
// within an hourly budget), every other type a timer loop that records a tick
// in the service's log at its interval. Both loops end on stop, at shutdown,
// or on their own (repeated failures, an exhausted budget, the restart policy,
// a deleted row); a record whose loop has ended no longer counts as running
// and is replaced by a fresh run at the next start. Everything a service does
// is written to its log (service_logs rows, mirrored into the log buffer).
//
// The manager never writes a row's `status` when it starts or stops: its
// callers do; the loops write "error" (and "stopped" when the policy ends a
// process service).
//
// Threads: any thread may call the public members. Lock order: the manager's
// mutex, then a record's mutex; the "Service started" line is written under
// the manager's mutex (it takes the database's and the log buffer's locks,
// which never wait for the manager); worker threads are joined with no
// manager lock held, except a thread whose loop has already returned.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/JsonFwd.h"
#include "core/StopToken.h"
#include "services/ChildProcess.h"

namespace kelvox {

// A stored `config` column: text is parsed (null when it is not JSON), any
// other value is taken as it stands.
json storedConfig(const json& column);

class ServiceManager {
public:
    enum class Kind : std::int32_t { Tick = 0, Process = 1 };

    struct RunningService {
        Kind kind = Kind::Tick;
        std::thread thread;
        StopToken stop;                     // asks the loop to end; wakes its waits
        std::atomic<bool> finished{false};  // the loop has returned
        std::atomic<bool> restartRequested{false};
        std::mutex mutex;                     // guards the fields below
        std::unique_ptr<ChildProcess> child;  // the current child of a process service
        std::int64_t pid = 0;
        std::int64_t startedAtMs = 0;
        std::int32_t restartCount = 0;
        std::int32_t lastExitCode = 0;
    };

    enum class StartOutcome {
        Started,
        AlreadyRunning,
        NotFound,  // no row with that id
        Refused,   // the configuration lacks what the type needs, or the manager is shutting down
    };
    struct StartResult {
        StartOutcome outcome = StartOutcome::NotFound;
        std::string reason;  // for NotFound and Refused
        bool started() const {
            return outcome == StartOutcome::Started || outcome == StartOutcome::AlreadyRunning;
        }
    };

    static ServiceManager& instance();
    ServiceManager();
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    Kind kindFromType(const std::string& type) const;
    StartResult startService(const std::string& id);
    // Ends the service's loop (a process service's child with it) and waits
    // for it; nothing for an id that is not registered.
    void stopService(const std::string& id);
    // "term", "kill" or "restart" to a registered process service.
    bool signalProcess(const std::string& id, const std::string& signal);
    // {alive, pid, started_at_ms, uptime_ms, restart_count, last_exit_code}
    // of a registered process service, else null.
    json processStatus(const std::string& id) const;
    // A record exists and its loop still runs.
    bool isRunning(const std::string& id) const;
    // Stops and joins every service; later starts are refused.
    void shutdown();
    // Start-up of the server: rows that a previous process left "running"
    // (nothing runs them now) read "stopped" with no pid. Returns how many.
    int resetStaleRows();

    // Appends one line to the service's log; never fails towards the caller.
    static void logToService(const std::string& id, const std::string& level, const std::string& message);
    // The record's pid, start time, restart count and last exit code into the row.
    static void persistSupervisorState(const std::string& id, const RunningService& record);

private:
    bool stopping(const RunningService& record) const;
    void runTickLoop(const std::string& id, RunningService& record);
    void runProcessLoop(const std::string& id, RunningService& record);
    bool executeServiceTick(const std::string& id, const json& config, const std::string& type);
    void terminateChild(RunningService& record);

    mutable std::mutex mutex_;  // guards services_
    std::map<std::string, std::unique_ptr<RunningService>> services_;
    std::atomic<bool> shuttingDown_{false};
};

}  // namespace kelvox
