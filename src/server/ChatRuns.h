#pragma once
// The chat runs of one server and the ask-user exchange between them and the
// browser.
//
// Every accepted chat runs on a thread of its own that this object starts
// and owns. The server's busy flag (context.chatBusy) is true while at least
// one run is in progress. A stop reaches every run in progress when it is
// sent, and no later one: each run has its own cancel flag. The destructor
// cancels the runs still going, wakes their questions and joins every thread,
// so no run outlives the object. The route file keeps the object alive from
// its handlers, which the HTTP server destroys before the context's flags,
// counters and exchange go.
//
// Ask-user: one exchange per server (context.askUser). A question is
// registered before the browser hears of it, so an answer sent at once is
// taken. The wait ends on an answer, on the run's cancel or the server's
// (context.chatCancelled, raised by a stop and by the server's end) ("User cancelled.")
// or after `askTimeout` (an exception, which the tool executor turns into an
// error result, freeing the run). Runs that ask at the same time share the
// exchange: one answer ends every wait that was under way.
//
// Threads: every member may be called from any thread. Locks: `mutex_`
// guards the run list and the count; the exchange's own mutex guards its
// fields and the two counters marked below. Neither is taken while the other
// is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentRun.h"
#include "core/ThreadSet.h"
#include "server/ServerContext.h"

namespace kelvox {

class ChatRuns {
public:
    // The run's side of its slot: its cancel flag, and the end of its share
    // of the busy flag.
    class Run {
    public:
        AgentRunControl& control() { return control_; }
        // This run no longer keeps the server busy. Idempotent; also done
        // when the run's job returns.
        void release();

    private:
        friend class ChatRuns;
        explicit Run(ChatRuns& owner) : owner_(owner) {}
        ChatRuns& owner_;
        AgentRunControl control_;
        std::string session_;    // set before the thread starts, then read only
        bool released_ = false;  // guarded by owner_.mutex_
    };
    using Job = std::function<void(Run& run)>;

    explicit ChatRuns(ServerContext context);
    ~ChatRuns();
    ChatRuns(const ChatRuns&) = delete;
    ChatRuns& operator=(const ChatRuns&) = delete;

    // Marks the server busy and runs `job` on a new thread for the chat
    // session `session`. Throws (and leaves the busy count as it was) when no
    // thread can be started.
    void start(const std::string& session, Job job);
    void start(Job job) { start({}, std::move(job)); }
    // Cancels every run in progress and wakes their questions.
    void stopAll();
    // Runs whose job has not released the server yet.
    int running() const;
    // The sessions of those runs, each named once, in the order they started.
    std::vector<std::string> runningSessions() const;
    // Runs whose thread is not joined yet (for tests): the running ones and
    // the one that finished last.
    std::size_t unjoinedRuns() const;

    // Registers `question`, calls `announce`, then waits (see above).
    std::string ask(const std::string& question, const std::atomic<bool>& cancel,
                    const std::function<void()>& announce);
    // Delivers an answer to the questions waiting; false when none is.
    bool answer(const std::string& text);

    // How long a question waits for its answer. Set before any run starts.
    std::chrono::milliseconds askTimeout{std::chrono::minutes(10)};

private:
    void releaseLocked(Run& run);
    void wakeQuestions();

    ServerContext context_;
    mutable std::mutex mutex_;  // guards runs_ and active_
    std::list<std::unique_ptr<Run>> runs_;  // the runs whose job has not returned
    int active_ = 0;
    int askWaiters_ = 0;               // guarded by context_.askUser->mutex
    std::uint64_t askGeneration_ = 0;  // guarded by context_.askUser->mutex; one per answer
    ThreadSet threads_;                // one per run; last, so it is joined first
};

}  // namespace kelvox
