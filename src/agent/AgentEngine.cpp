#include "agent/AgentEngine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "agent/ToolResultDisplay.h"
#include "agent/XAIClient.h"
#include "core/Json.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

constexpr std::uint64_t kContextWarnBytes = 440003;  // ~110000 tokens at 4 bytes each

const char* orNone(const std::string& s) {
    return s.empty() ? "<none>" : s.c_str();
}

std::size_t contextBytes(const std::vector<Message>& messages) {
    std::size_t sum = 0;
    for (const auto& m : messages) {
        sum += m.content.size();
        for (const auto& call : m.tool_calls) sum += call.name.size() + call.arguments.size();
    }
    return sum;
}

// Index of the last "user" message, or `size` when there is none.
std::size_t lastUserIndex(const std::vector<Message>& messages) {
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (messages[i - 1].role == "user") return i - 1;
    }
    return messages.size();
}

Message sessionContextMessage(const std::string& context) {
    Message m;
    m.role = "user";
    m.content = SESSION_CONTEXT_HEADING + context;
    return m;
}

bool toolResultSucceeded(const std::string& result) {
    json parsed = parseJsonOrDiscarded(result);
    return !(parsed.is_object() && parsed.contains("error"));
}

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool rejectsChainId(const std::string& error) {
    const std::string e = lowerAscii(error);
    auto has = [&e](const char* s) { return e.find(s) != std::string::npos; };
    return has("previous_response_id") || has("previous response") ||
           (has("response") && (has("not found") || has("expired") || has("invalid")));
}

}  // namespace

// State of one model turn, fed by the stream callbacks.
struct AgentEngine::Turn {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::string responseId;
    bool thoughtOpen = false;

    XAIClient::StreamCallbacks callbacks(AgentEngine& engine, const UsageCallback& onUsage) {
        XAIClient::StreamCallbacks cb;
        cb.onToken = [this, &engine](const std::string& piece) {
            text += piece;
            if (!engine.onOutput) return;
            if (thoughtOpen) {
                engine.onOutput("</thought>");
                thoughtOpen = false;
            }
            engine.onOutput(piece);
        };
        cb.onReasoning = [this, &engine](const std::string& piece) {
            reasoning += piece;
            if (!engine.onOutput) return;
            if (!thoughtOpen) {
                engine.onOutput("<thought>");
                thoughtOpen = true;
            }
            engine.onOutput(piece);
        };
        cb.onToolCalls = [this](const std::vector<ToolCall>& received) { calls = received; };
        if (onUsage) cb.onUsage = [&onUsage](const Usage& usage) { onUsage(usage); };
        cb.onDone = [] {};
        return cb;
    }

    void closeThought(AgentEngine& engine) {
        if (thoughtOpen && engine.onOutput) engine.onOutput("</thought>");
        thoughtOpen = false;
    }

    Message assistantMessage() {
        Message m;
        m.role = "assistant";
        m.content = std::move(text);
        m.tool_calls = calls;
        m.reasoning_content = std::move(reasoning);
        return m;
    }
};

AgentEngine::AgentEngine(std::string workspace_, Mode mode_, ToolExecutor* executor_,
                         OutputCallback onOutput_, TranscriptCallback onTranscript_, AskUserCallback askUser_,
                         ModeChangeCallback onModeChange_)
    : workspace(std::move(workspace_)),
      mode(mode_),
      executor(executor_),
      onOutput(std::move(onOutput_)),
      onTranscript(std::move(onTranscript_)),
      askUser(std::move(askUser_)),
      onModeChange(std::move(onModeChange_)) {}

std::string AgentEngine::buildDynamicContext(const std::string& ws) const {
    return loadContextSnapshot(ws, executor ? executor->sessionId : std::string());
}

bool AgentEngine::run(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                      const std::vector<json>& tools, UsageCallback onUsage) {
    ModelConfig model = ModelRegistry::get(modelId);
    if (model.responses_api) return runResponses(client, modelId, history, tools, onUsage);
    return runChatCompletions(client, modelId, history, tools, onUsage);
}

void AgentEngine::runToolCalls(const std::vector<ToolCall>& calls, std::vector<Message>& requests) {
    for (const auto& call : calls) {
        if (onTranscript) onTranscript(TranscriptChannel::Tool, "[Tool] " + call.name + " ...");
        if (onToolStart) onToolStart(call.id, call.name, call.arguments);
        std::string result = executor ? executor->execute(call.name, call.arguments)
                                      : dumpJson(json{{"error", "Unknown tool: " + call.name}});
        if (!isValidUtf8(result)) result = sanitizeUtf8(result);
        const bool success = toolResultSucceeded(result);
        if (onToolResult) onToolResult(call.id, call.name, success, result);
        if (onTranscript) {
            onTranscript(TranscriptChannel::Tool, formatToolResultForDisplay(call.name, result, verbose));
        }
        Message m;
        m.role = "tool";
        m.tool_call_id = call.id;
        m.content = std::move(result);
        requests.push_back(std::move(m));
    }
}

bool AgentEngine::runChatCompletions(XAIClient& client, const std::string& modelId,
                                     std::vector<Message>& history, const std::vector<json>& tools,
                                     UsageCallback onUsage) {
    std::vector<Message> requests;
    requests.reserve(history.size() + 2 + 2 * kMaxTurns);
    Message system;
    system.role = "system";
    system.content = buildUnifiedPrompt(workspace);
    requests.push_back(std::move(system));
    for (const auto& m : history) {
        if (m.role != "system") requests.push_back(m);
    }

    std::string context = buildDynamicContext(workspace);
    bool contextInserted = false;
    std::size_t contextIndex = 0;
    if (!context.empty()) {
        contextIndex = lastUserIndex(requests);
        requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(contextIndex),
                        sessionContextMessage(context));
        contextInserted = true;
    }

    ChatOptions options;
    options.model = modelId;
    options.stream = true;
    options.max_tokens =
        maxTokens >= 1 ? static_cast<std::uint64_t>(maxTokens) : ModelRegistry::get(modelId).max_tokens;
    options.cancelFlag = cancelFlag;
    options.conversationId = conversationId;

    const std::size_t bytes = contextBytes(requests);
    if (bytes > kContextWarnBytes) {
        if (onTranscript) {
            onTranscript(TranscriptChannel::Warning,
                         "[Warning] Context may be getting long. Consider using "
                         "summarize_and_new_chat to continue in a fresh session.");
        }
        Message warning;
        warning.role = "system";
        warning.content = "[Context Warning] The conversation is getting very long (estimated " +
                          std::to_string(bytes / 4) +
                          " tokens). Consider using the `summarize_and_new_chat` tool to create a "
                          "new session with a condensed summary of the conversation so far.";
        requests.push_back(std::move(warning));
    }

    spdlog::info("[AgentEngine] Chat completions run (model={}, conv_id={})", modelId,
                 orNone(conversationId));

    int turn = 0;
    while (turn < kMaxTurns) {
        ++turn;
        spdlog::info("[AgentEngine] Turn {}", turn);
        Turn state;
        if (!client.chatStream(requests, options, tools, state.callbacks(*this, onUsage))) {
            spdlog::error("[AgentEngine] Chat failed: {}", client.lastError());
            return false;
        }
        state.closeThought(*this);
        const bool hasCalls = !state.calls.empty();
        requests.push_back(state.assistantMessage());
        if (!hasCalls) {
            spdlog::info("[AgentEngine] No tool calls - done");
            break;
        }
        spdlog::info("[Tool] Executing {} tool call(s)", state.calls.size());
        runToolCalls(state.calls, requests);
    }
    if (turn == kMaxTurns) spdlog::warn("[AgentEngine] Reached max tool turns");

    if (contextInserted) requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(contextIndex));
    if (!requests.empty() && requests.front().role == "system") requests.erase(requests.begin());
    history.swap(requests);
    return true;
}

std::vector<json> messagesToResponsesInput(std::span<const Message> messages) {
    std::vector<json> items;
    items.reserve(messages.size());
    for (const auto& m : messages) {
        if (m.role == "user") {
            if (m.content_parts.empty()) {
                items.push_back(json{{"role", "user"}, {"content", m.content}});
                continue;
            }
            json parts = json::array();
            for (const auto& part : m.content_parts) {
                if (part.type == "text") {
                    parts.push_back(json{{"type", "input_text"}, {"text", part.text}});
                } else if (part.type == "image_url") {
                    parts.push_back(json{{"type", "input_image"}, {"image_url", part.url}});
                } else {
                    parts.push_back(nullptr);
                }
            }
            items.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
        } else if (m.role == "assistant") {
            for (const auto& call : m.tool_calls) {
                items.push_back(json{{"type", "function_call"},
                                     {"call_id", call.id},
                                     {"name", call.name},
                                     {"arguments", call.arguments}});
            }
            if (!m.content.empty()) {
                items.push_back(
                    json{{"type", "message"},
                         {"role", "assistant"},
                         {"content", json::array({json{{"type", "output_text"}, {"text", m.content}}})}});
            }
        } else if (m.role == "tool") {
            items.push_back(json{{"type", "function_call_output"},
                                 {"call_id", m.tool_call_id.value_or("")},
                                 {"output", m.content}});
        }
    }
    return items;
}

bool AgentEngine::runResponses(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                               const std::vector<json>& tools, UsageCallback onUsage) {
    // A run that does not finish normally leaves the chaining state as it found it.
    struct ChainRestore {
        AgentEngine& engine;
        std::string responseId;
        std::uint64_t count;
        bool committed = false;
        ~ChainRestore() {
            if (committed) return;
            engine.lastResponseId = std::move(responseId);
            engine.chainedMessageCount = count;
        }
    } restore{*this, lastResponseId, chainedMessageCount};

    std::vector<Message> requests;
    requests.reserve(history.size() + 1 + 2 * kMaxTurns);
    for (const auto& m : history) {
        if (m.role != "system") requests.push_back(m);
    }
    const bool multiAgent = modelId.find("multi-agent") != std::string::npos;
    const std::string instructions = buildUnifiedPrompt(workspace);

    std::string chainId;
    std::size_t sliceStart = 0;
    if (chainResponses && !lastResponseId.empty() && !multiAgent) {
        sliceStart = static_cast<std::size_t>(std::min<std::uint64_t>(chainedMessageCount, requests.size()));
        chainId = lastResponseId;
        spdlog::info("[AgentEngine] Responses chain: prev_id={} slice_from={}/{} msgs", chainId, sliceStart,
                     requests.size());
    }

    std::string context = buildDynamicContext(workspace);
    bool contextInserted = false;
    std::size_t contextIndex = 0;
    if (!context.empty()) {
        contextIndex = std::max(lastUserIndex(requests), sliceStart);
        requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(contextIndex),
                        sessionContextMessage(context));
        contextInserted = true;
    }

    std::vector<json> sendTools;
    if (multiAgent) {
        sendTools = {json{{"type", "web_search"}}, json{{"type", "x_search"}}};
    } else {
        sendTools = ToolRegistry::toResponsesApiFormat(tools);
    }

    ChatOptions options;
    options.model = modelId;
    if (multiAgent) {
        options.max_tokens = 0;
    } else {
        options.max_tokens =
            maxTokens >= 1 ? static_cast<std::uint64_t>(maxTokens) : ModelRegistry::get(modelId).max_tokens;
    }
    options.stream = true;
    options.cancelFlag = cancelFlag;
    options.conversationId = conversationId;
    options.reasoningEffort = reasoningEffort.empty() ? "high" : reasoningEffort;

    spdlog::info(
        "[AgentEngine] Using Responses API for model '{}' (effort={}, multi_agent={}, conv_id={}, "
        "prev_id={})",
        modelId, options.reasoningEffort, multiAgent, orNone(conversationId), orNone(chainId));

    bool fellBack = false;
    bool turnLimit = false;
    int turn = 1;
    while (true) {
        spdlog::info("[AgentEngine] Responses turn {} (slice {} → {})", turn, sliceStart, requests.size());
        std::vector<json> input = messagesToResponsesInput(
            std::span<const Message>(requests).subspan(std::min(sliceStart, requests.size())));
        options.previous_response_id = chainId;
        Turn state;
        static const std::string kNoInstructions;
        const std::string& sentInstructions = chainId.empty() ? instructions : kNoInstructions;
        XAIClient::StreamCallbacks callbacks = state.callbacks(*this, onUsage);
        callbacks.onResponseId = [&state](const std::string& id) { state.responseId = id; };
        if (!client.responsesStream(sentInstructions, input, options, sendTools, callbacks)) {
            const std::string error = client.lastError();
            if (chainId.empty() || fellBack || !rejectsChainId(error)) {
                spdlog::error("[AgentEngine] Responses API failed: {}", error);
                return false;
            }
            spdlog::warn(
                "[AgentEngine] previous_response_id rejected ({}), falling back to full-history "
                "resend for this run",
                error);
            chainId.clear();
            sliceStart = 0;
            lastResponseId.clear();
            chainedMessageCount = 0;
            fellBack = true;
            continue;
        }
        state.closeThought(*this);
        if (!state.responseId.empty()) {
            chainId = state.responseId;
            lastResponseId = state.responseId;
        }
        const bool hasCalls = !state.calls.empty();
        requests.push_back(state.assistantMessage());
        sliceStart = requests.size();
        if (!hasCalls) {
            spdlog::info("[AgentEngine] No tool calls - done");
            if (turn == kMaxTurns) {
                turnLimit = true;
            } else {
                chainedMessageCount = sliceStart - (contextInserted ? 1 : 0);
            }
            break;
        }
        spdlog::info("[Tool] Executing {} tool call(s) from Responses API", state.calls.size());
        runToolCalls(state.calls, requests);
        if (turn == kMaxTurns) {
            turnLimit = true;
            break;
        }
        ++turn;
    }
    if (turnLimit) {
        spdlog::warn("[AgentEngine] Reached max tool turns (Responses) — clearing chain state");
        lastResponseId.clear();
        chainedMessageCount = 0;
    }
    if (contextInserted) requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(contextIndex));
    history.swap(requests);
    restore.committed = true;
    return true;
}

}  // namespace kelvox
