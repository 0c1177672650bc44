#pragma once
// AgentEngine: one agent request. It sends the conversation, the system prompt
// and the tool definitions to the model, runs every tool call the model asks
// for through a borrowed ToolExecutor, feeds each result back as a "tool"
// message and repeats until the model answers without tools or 20 turns have
// run. Text, reasoning (between "<thought>" tags), tool activity and usage are
// reported through callbacks while it works.
//
// Ownership and threads: the caller builds the engine, sets the public fields,
// and calls run() on one thread; every callback and every tool call happens on
// that thread, inside run(). The executor and the cancel flag are borrowed and
// must outlive the run. One engine may run again after run() has returned.
//
// Failure: run() returns false when a model request failed; the caller's
// history is then unchanged, and for responses-API models lastResponseId and
// chainedMessageCount are back at their values from the start of the run.
// Exceptions of callbacks, the executor or the client pass through with the
// same guarantees.
#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "agent/Conversation.h"
#include "agent/Mode.h"

namespace kelvox {

class ToolExecutor;
class XAIClient;

// Channel of a transcript line sent to the caller.
enum class TranscriptChannel : int {
    Tool = 2,     // "[Tool] <name> ..." before a call, the display text after it
    Warning = 3,  // the context-size warning
};

class AgentEngine {
public:
    using OutputCallback = std::function<void(const std::string& text)>;
    using TranscriptCallback = std::function<void(TranscriptChannel channel, const std::string& line)>;
    using AskUserCallback = std::function<std::string(const std::string& question)>;
    using ModeChangeCallback = std::function<void(Mode)>;
    using ToolStartCallback =
        std::function<void(const std::string& id, const std::string& name, const std::string& arguments)>;
    using ToolResultCallback = std::function<void(const std::string& id, const std::string& name,
                                                  bool success, const std::string& result)>;
    using UsageCallback = std::function<void(const Usage& usage)>;

    static constexpr int kMaxTurns = 20;

    AgentEngine(std::string workspace, Mode mode, ToolExecutor* executor, OutputCallback onOutput,
                TranscriptCallback onTranscript, AskUserCallback askUser, ModeChangeCallback onModeChange);

    // Runs the agent on `history` (extended with the run's assistant and tool
    // messages on success). The model's registry record picks the loop.
    bool run(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
             const std::vector<nlohmann::json>& tools, UsageCallback onUsage);

    // The session context snapshot for this engine's session (the executor's
    // session id; none without an executor).
    std::string buildDynamicContext(const std::string& workspace) const;

    std::string workspace;
    Mode mode;
    ToolExecutor* executor;
    OutputCallback onOutput;
    TranscriptCallback onTranscript;
    AskUserCallback askUser;          // kept; the ask-user tool asks through the executor
    ModeChangeCallback onModeChange;  // kept; never called by the engine
    ToolStartCallback onToolStart;
    ToolResultCallback onToolResult;
    bool verbose = false;
    std::atomic<bool>* cancelFlag = nullptr;
    int maxTokens = 0;  // output limit when >= 1, else the model's own
    std::string reasoningEffort;
    std::string conversationId;
    // Responses-API chaining across runs.
    std::string lastResponseId;
    std::uint64_t chainedMessageCount = 0;
    bool chainResponses = true;

private:
    struct Turn;

    bool runChatCompletions(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                            const std::vector<nlohmann::json>& tools, UsageCallback onUsage);
    bool runResponses(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                      const std::vector<nlohmann::json>& tools, UsageCallback onUsage);
    void runToolCalls(const std::vector<ToolCall>& calls, std::vector<Message>& requests);
};

// The responses-API input items for `messages`, in order.
std::vector<nlohmann::json> messagesToResponsesInput(std::span<const Message> messages);

}  // namespace kelvox
