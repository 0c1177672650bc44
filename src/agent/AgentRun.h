#pragma once
// runAgent: one agent run from start to end, the same for every front end
// (the headless run, the server's chat worker, sub-agents, the relay). It
// loads or starts the named session, appends the task, wires a tool executor
// and an agent engine to the caller's event sink, runs the loop, saves the
// session and ends the event stream with one Done event.
//
// Threads: runAgent runs on the caller's thread and calls the sink there.
// The control may be used from any other thread while the run goes on.
// Failure: nothing throws; a failed model request, an exception of a tool or
// of the sink, or a session that cannot be saved all give success false with
// an error text (also carried by the Done event).
#include <atomic>
#include <cstdint>
#include <string>

#include "core/AgentEvent.h"
#include "core/Conversation.h"
#include "core/Mode.h"
#include "tools/ToolExecutor.h"

namespace kelvox {

struct AgentRunRequest {
    std::string workspace;  // absolute; the project notes and to-do files are created when missing
    std::string session;    // saved session name; empty for a run that is not saved
    // Mode of a new session (and of one whose file could not be read). A
    // resumed session runs in its stored mode unless `forceMode` is set; then
    // the run uses `mode` and the stored mode stays as it was.
    Mode mode = Mode::Question;
    bool forceMode = false;
    std::string model;
    Message task;            // the user's message (role "user")
    bool useHistory = true;  // false: the run starts from an empty conversation
    std::string apiKey;
    std::string chatUrl;  // empty: the xAI chat-completions address
    int maxTokens = 0;    // output limit when >= 1, else the model's own
    std::string reasoningEffort;
    ToolExecutor::AskUserCallback askUser;  // empty: the ask-user tool cannot ask
};

// Steering of a running run from other threads.
class AgentRunControl {
public:
    // Asks the model request under way to stop; the run then fails.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // Switches the run's mode; it takes effect at the next tool call.
    void setMode(Mode mode) { requestedMode_ = static_cast<int>(mode); }

    std::atomic<bool>& cancelFlag() { return cancelled_; }
    // The mode asked for since the last call, or -1; clears it.
    int takeRequestedMode() { return requestedMode_.exchange(-1); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<int> requestedMode_{-1};
};

struct AgentRunResult {
    bool success = false;
    std::string error;  // empty on success
    Usage usage;        // the four counts of this run
    // The session's stored totals including this run.
    std::uint64_t promptTotal = 0;
    std::uint64_t completionTotal = 0;
    std::string convId;
    Mode mode = Mode::Question;  // the mode the run ended in
};

AgentRunResult runAgent(const AgentRunRequest& request, const EventSink& sink, AgentRunControl& control);

}  // namespace kelvox
