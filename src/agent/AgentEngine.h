#pragma once
// AgentEngine: one agent request. It sends the conversation, the system prompt
// and the tool definitions to the model, runs every tool call the model asks
// for through a borrowed ToolExecutor, feeds each result back as a "tool"
// message and repeats until the model answers without tools or 20 turns have
// run. Everything it does is reported as typed events (core/AgentEvent.h)
// through one sink, in the order it happened: answer text, reasoning, tool
// start and done, usage of every model request, the context warning. The
// engine sends no Done event; whoever runs it does, after its own work.
//
// Ownership and threads: the caller builds the engine, sets the public fields,
// and calls run() on one thread; the sink, the checkpoint and every tool call
// are called on that thread, inside run(). The executor and the cancel flag
// are borrowed and must outlive the run. One engine may run again after run()
// has returned.
//
// Failure: run() returns false when a model request failed; the caller's
// history is then unchanged, and for responses-API models lastResponseId and
// chainedMessageCount are back at their values from the start of the run.
// Exceptions of the sink, the executor or the client pass through with the
// same guarantees.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/AgentEvent.h"
#include "core/Conversation.h"
#include "core/Mode.h"

namespace kelvox {

class ToolExecutor;
class XAIClient;

// The tool definitions offered to the model, printed once: the
// chat-completions array and its responses-API form. Null texts offer none.
struct ToolList {
    std::shared_ptr<const std::string> chat;
    std::shared_ptr<const std::string> responses;

    // The catalogue's texts for `mode`, kept until the catalogue changes.
    static ToolList forMode(Mode mode);
    // `tools` (chat-completions form) printed now.
    static ToolList of(const std::vector<nlohmann::json>& tools);
};

class AgentEngine {
public:
    // The conversation as run() would hand it back if the run ended now.
    using CheckpointCallback = std::function<void(const std::vector<Message>& conversation)>;

    static constexpr int kMaxTurns = 20;

    AgentEngine(std::string workspace, Mode mode, ToolExecutor* executor, EventSink sink);

    // Runs the agent on `history` (extended with the run's assistant and tool
    // messages on success). The model's registry record picks the loop.
    bool run(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
             const ToolList& tools);

    // The session context snapshot for this engine's session (the executor's
    // session id; none without an executor).
    std::string buildDynamicContext(const std::string& workspace) const;

    std::string workspace;
    Mode mode;  // kept for the caller; the tool list passed to run() already fits it
    ToolExecutor* executor;
    EventSink sink;
    // Called after every turn whose tool calls have all run, so the caller
    // can keep the work done so far (e.g. save the session).
    CheckpointCallback onCheckpoint;
    std::atomic<bool>* cancelFlag = nullptr;
    int maxTokens = 0;  // output limit when >= 1, else the model's own
    std::string reasoningEffort;
    std::string conversationId;
    // When not empty, the system prompt (or responses-API instructions) sent
    // in place of the workspace's built prompt; sub-agents carry their goal,
    // scope and coordination rules in it.
    std::string systemPrompt;
    // Responses-API chaining across runs.
    std::string lastResponseId;
    std::uint64_t chainedMessageCount = 0;
    bool chainResponses = true;

private:
    struct Turn;
    struct Requests;

    bool runChatCompletions(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                            const ToolList& tools);
    bool runResponses(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                      const ToolList& tools);
    ChatOptions requestOptions(const std::string& modelId) const;
    // Ends a streamed turn: closes open reasoning, appends the assistant
    // message and runs its tool calls. False when the turn called no tool.
    bool finishTurn(Turn& state, Requests& requests, bool responsesApi);
    void runToolCalls(const std::vector<ToolCall>& calls, std::vector<Message>& requests);
    // True (logged) once the cancel flag is raised: the loop sends nothing more.
    bool stopRequested() const;
    void emit(AgentEvent event);
};

// The responses-API input items for `messages`, in order.
std::vector<nlohmann::json> messagesToResponsesInput(std::span<const Message> messages);

}  // namespace kelvox
