#pragma once
// ToolExecutor: runs the tool calls of one run (a headless task, a chat
// request, a sub-agent). The owner of the run constructs it for a workspace
// and a mode, fills the public fields it knows right after construction, and
// hands every tool call to execute(name, arguments): JSON argument text in,
// JSON result text out.
//
// Ownership and threads: the run owns its executor; one thread at a time calls
// execute (the run's own thread), and the executor takes no lock of its own.
// Several executors of different runs may work at the same time; they share
// only process-wide stores, which guard themselves.
//
// Failures: execute never throws for a failing tool. Every failure is a JSON
// object with an "error" member; a name the catalogue does not offer in the
// executor's mode (or a tool not available in this build) answers
// {"error": "Unknown tool: <name>"}.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/AgentEvent.h"
#include "core/Mode.h"
#include "session/ProjectNotes.h"

namespace kelvox {

class ToolExecutor {
public:
    // Asks the human a question and returns the answer (blocking).
    using AskUserCallback = std::function<std::string(const std::string& question)>;
    using ModeChangeCallback = std::function<void(Mode)>;

    // `askUser` may be empty: the ask-user tool then reports that it cannot
    // ask, and dangerous shell commands are declined.
    ToolExecutor(const std::string& workspace, Mode mode, AskUserCallback askUser);
    virtual ~ToolExecutor();

    ToolExecutor(const ToolExecutor&) = delete;
    ToolExecutor& operator=(const ToolExecutor&) = delete;

    // Runs one tool call. `arguments` is the model's JSON text (empty means {}).
    virtual std::string execute(const std::string& name, const std::string& arguments);
    // execute() with its result parsed once into a typed outcome (invalid
    // UTF-8 replaced); what the agent loops use.
    ToolOutcome run(const std::string& name, const std::string& arguments);

    // Root folder of the run; relative tool paths resolve against it.
    std::string workspace;
    // Read on every call to decide which tools run; the owner may change it
    // between calls (mode switch).
    Mode mode;
    // Asks the human (ask_user, confirmation of dangerous commands); may be empty.
    AskUserCallback askUser;
    // Set by the owner to its mode switch; kept here, never called by a tool.
    ModeChangeCallback onModeChange;
    // Saved session of the run; empty means no session memory, no session
    // to-dos and no edit records.
    std::string sessionId;
    // Edit records of this run (edit_file, write_file, undo_edit).
    std::vector<EditRecord> edits;
    // Model of the live-search tools; empty means their default model.
    std::string searchModel;
    // Vault pass phrase; empty means the default pass phrase setting.
    std::string vaultPassphrase;
    // Task id of the sub-agent this executor serves (parent of its spawns).
    std::string parentTaskId;
    // Sub-agent depth of the run, 0 for a top-level run.
    int depth = 0;
    // Conversation id of the run, handed to spawned sub-agents.
    std::string parentConvId;
    // The run's cancel flag (borrowed; the owner keeps it alive), or null.
    // The shell and test tools kill their child's group when it is raised.
    const std::atomic<bool>* cancelFlag = nullptr;
};

}  // namespace kelvox
