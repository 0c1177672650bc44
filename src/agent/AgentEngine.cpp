/*
 * Runs one agent request against the model, choosing per the model registry between a
 * chat-completions loop and a responses-API loop. Both loops build a Requests list from the
 * history and insert the session context into it. Each turn is streamed into a Turn, whose
 * callbacks turn the stream into events. finishTurn then appends the assistant message and runs
 * its tool calls, and the loop ends when a turn calls no tool or kMaxTurns turns have run. The
 * responses loop also chains requests by response id, sends only the messages after the chained
 * point, and retries once with the full history when the id is rejected. Only a finished run swaps
 * the list back into the caller's history through handBack.
 */
#include "agent/AgentEngine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "agent/XAIClient.h"
#include "core/Json.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

constexpr std::uint64_t kContextWarnBytes = 440003;  // ~110000 tokens at 4 bytes each

const char* orNone(const std::string& s) {
    return s.empty() ? "<none>" : s.c_str();
}

// Counts message text plus each tool call's name and argument bytes; reasoning_content and
// content_parts are not counted. For example, "hello" plus a call named "read" with arguments "{}"
// gives 5 + 4 + 2 = 11.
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
    // Counts down from size so the unsigned index never wraps below zero; for [system, user,
    // assistant] the first match is at i - 1 = 1.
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

// The match ignores case, so "Response not found" qualifies through "response" plus "not found".
// Any error mentioning "response" together with "expired" or "invalid" counts as well.
bool rejectsChainId(const std::string& error) {
    const std::string e = asciiLower(error);
    auto has = [&e](const char* s) { return e.find(s) != std::string::npos; };
    return has("previous_response_id") || has("previous response") ||
           (has("response") && (has("not found") || has("expired") || has("invalid")));
}

}  // namespace

// State of one model turn, fed by the stream callbacks. Reasoning that is
// followed by answer text, or that ends the turn, is closed with a
// ReasoningDone event.
struct AgentEngine::Turn {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::string responseId;
    bool reasoningOpen = false;

    // The lambdas hold `this` and `engine` by reference, so the Turn must stay alive until the
    // stream call returns; both loops keep it as a local declared before the call. A text piece
    // first closes any open reasoning, so ReasoningDone always comes before the text that follows
    // it.
    XAIClient::StreamCallbacks callbacks(AgentEngine& engine) {
        XAIClient::StreamCallbacks cb;
        cb.onToken = [this, &engine](const std::string& piece) {
            text += piece;
            closeReasoning(engine);
            engine.emit(event::TextDelta{piece});
        };
        cb.onReasoning = [this, &engine](const std::string& piece) {
            reasoning += piece;
            reasoningOpen = true;
            engine.emit(event::ReasoningDelta{piece});
        };
        // Each delivery replaces the list rather than adding to it, so only the last list received
        // for a turn is run.
        cb.onToolCalls = [this](const std::vector<ToolCall>& received) { calls = received; };
        cb.onUsage = [&engine](const Usage& usage) { engine.emit(event::UsageReport{usage}); };
        cb.onDone = [] {};
        cb.onResponseId = [this](const std::string& id) { responseId = id; };
        return cb;
    }

    void closeReasoning(AgentEngine& engine) {
        if (!reasoningOpen) return;
        reasoningOpen = false;
        engine.emit(event::ReasoningDone{});
    }

    // Text and reasoning are moved out, so this is called once per turn. The calls are copied
    // because finishTurn still reads state.calls after appending the message.
    Message assistantMessage() {
        Message m;
        m.role = "assistant";
        m.content = std::move(text);
        m.tool_calls = calls;
        m.reasoning_content = std::move(reasoning);
        return m;
    }
};

// The request list of one run, with the session context inserted for the
// model and taken out again before the conversation is handed back.
struct AgentEngine::Requests {
    std::vector<Message> list;
    bool hasSystemPrompt = false;
    bool contextInserted = false;
    std::size_t contextIndex = 0;

    // Copies `history` without its "system" messages, after the engine's own
    // system prompt when one is given.
    Requests(const std::vector<Message>& history, const std::string* systemPrompt) {
        // The reserve covers the system prompt, the context and one assistant plus one tool
        // message per turn; turns with more tool results simply let the vector grow.
        list.reserve(history.size() + 2 + 2 * kMaxTurns);
        if (systemPrompt) {
            Message system;
            system.role = "system";
            system.content = *systemPrompt;
            list.push_back(std::move(system));
            hasSystemPrompt = true;
        }
        for (const auto& m : history) {
            // The chat loop passes its prompt here, while the responses loop passes null: its list
            // then holds no system message, and the instructions travel separately.
            if (m.role != "system") list.push_back(m);
        }
    }

    // Puts the context before the last user message (at the end when there
    // is none), never before `minIndex`.
    void insertContext(const std::string& context, std::size_t minIndex) {
        if (context.empty()) return;
        // minIndex keeps the context inside the slice a chained request sends. Example: six
        // messages with the last user message at 2 and a minIndex of 4 put the context at 4. Every
        // later push goes after it, so contextIndex stays valid.
        contextIndex = std::max(lastUserIndex(list), minIndex);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(contextIndex), sessionContextMessage(context));
        contextInserted = true;
    }

    // The conversation to hand back: without the context and the system prompt.
    std::vector<Message> conversation() const {
        std::vector<Message> out;
        out.reserve(list.size());
        // contextIndex counts the system prompt at position 0, so it is compared against the list
        // index and not the output index.
        for (std::size_t i = hasSystemPrompt ? 1 : 0; i < list.size(); ++i) {
            if (contextInserted && i == contextIndex) continue;
            out.push_back(list[i]);
        }
        return out;
    }

    void handBack(std::vector<Message>& history) {
        // The context goes first; erasing the system prompt first would shift the context one
        // place left of contextIndex. The "system" context warning pushed by the chat loop is not
        // removed, so it reaches the history, and the next run's Requests constructor drops it
        // again.
        if (contextInserted) list.erase(list.begin() + static_cast<std::ptrdiff_t>(contextIndex));
        if (hasSystemPrompt && !list.empty()) list.erase(list.begin());
        // The swap hands the list to the caller; the old history ends up in `list` and dies with
        // this Requests.
        history.swap(list);
    }
};

AgentEngine::AgentEngine(std::string workspace_, Mode mode_, ToolExecutor* executor_, EventSink sink_)
    : workspace(std::move(workspace_)), mode(mode_), executor(executor_), sink(std::move(sink_)) {}

void AgentEngine::emit(AgentEvent event) {
    if (sink) sink(event);
}

std::string AgentEngine::buildDynamicContext(const std::string& ws) const {
    // Without an executor, the snapshot is loaded for an empty session id.
    return loadContextSnapshot(ws, executor ? executor->sessionId : std::string());
}

ToolList ToolList::forMode(Mode mode) {
    return ToolList{ToolRegistry::chatToolsJson(mode), ToolRegistry::responsesToolsJson(mode)};
}

ToolList ToolList::of(const std::vector<json>& tools) {
    return ToolList{
        std::make_shared<const std::string>(dumpJson(json(tools))),
        std::make_shared<const std::string>(dumpJson(json(ToolRegistry::toResponsesApiFormat(tools))))};
}

bool AgentEngine::run(XAIClient& client, const std::string& modelId, std::vector<Message>& history,
                      const ToolList& tools) {
    ModelConfig model = ModelRegistry::get(modelId);
    if (model.responses_api) return runResponses(client, modelId, history, tools);
    return runChatCompletions(client, modelId, history, tools);
}

ChatOptions AgentEngine::requestOptions(const std::string& modelId) const {
    ChatOptions options;
    options.model = modelId;
    options.stream = true;
    // Zero or a negative maxTokens falls back to the registry's limit for the model.
    options.max_tokens =
        maxTokens >= 1 ? static_cast<std::uint64_t>(maxTokens) : ModelRegistry::get(modelId).max_tokens;
    options.cancelFlag = cancelFlag;
    options.conversationId = conversationId;
    return options;
}

bool AgentEngine::stopRequested() const {
    // With no cancel flag set, a run is never stopped here.
    if (!cancelFlag || !cancelFlag->load()) return false;
    // A stop that came while tools ran: no further model request goes out.
    spdlog::info("[AgentEngine] Cancelled before the next model request");
    return true;
}

void AgentEngine::runToolCalls(const std::vector<ToolCall>& calls, std::vector<Message>& requests) {
    for (const auto& call : calls) {
        // The flag is checked before each call, so a stop in the middle of a batch answers the
        // remaining calls with an error and emits no ToolStart or ToolDone for them.
        if (cancelFlag && cancelFlag->load()) {
            // Stopped: the calls not yet run still get an answer, so the
            // conversation stays well-formed, but nothing more runs.
            Message m;
            m.role = "tool";
            m.tool_call_id = call.id;
            m.content = R"({"error":"Cancelled"})";
            requests.push_back(std::move(m));
            continue;
        }
        // Events show vault secrets masked; the model gets the real result.
        emit(event::ToolStart{call.id, call.name, redactedToolArguments(call.name, call.arguments)});
        ToolOutcome outcome =
            executor ? executor->run(call.name, call.arguments)
                     : ToolOutcome::fromText(dumpJson(json{{"error", "Unknown tool: " + call.name}}));
        Message m;
        m.role = "tool";
        m.tool_call_id = call.id;
        m.content = outcome.text;
        std::string shown = redactedToolResult(call.name, outcome.text);
        // The outcome is rebuilt only when redaction changed the text; otherwise the executor's
        // outcome is passed on as it is.
        if (shown != outcome.text) outcome = ToolOutcome::fromText(std::move(shown));
        emit(event::ToolDone{call.id, call.name, std::move(outcome)});
        requests.push_back(std::move(m));
    }
}

// The assistant message is appended even when no tool was called, so the final answer is part of
// what handBack returns. The checkpoint fires only after tool turns.
bool AgentEngine::finishTurn(Turn& state, Requests& requests, bool responsesApi) {
    state.closeReasoning(*this);
    const bool hasCalls = !state.calls.empty();
    requests.list.push_back(state.assistantMessage());
    if (!hasCalls) {
        spdlog::info("[AgentEngine] No tool calls - done");
        return false;
    }
    if (responsesApi) {
        spdlog::info("[Tool] Executing {} tool call(s) from Responses API", state.calls.size());
    } else {
        spdlog::info("[Tool] Executing {} tool call(s)", state.calls.size());
    }
    runToolCalls(state.calls, requests.list);
    if (onCheckpoint) onCheckpoint(requests.conversation());
    return true;
}

bool AgentEngine::runChatCompletions(XAIClient& client, const std::string& modelId,
                                     std::vector<Message>& history, const ToolList& tools) {
    const std::string prompt = systemPrompt.empty() ? buildUnifiedPrompt(workspace) : systemPrompt;
    Requests requests(history, &prompt);
    // A minIndex of 0 fits the chat loop, because each request resends the whole list.
    requests.insertContext(buildDynamicContext(workspace), 0);
    ChatOptions options = requestOptions(modelId);

    // The size is measured after the context is inserted. For example, 500000 bytes exceeds the
    // limit, and the warning then estimates 500000 / 4 = 125000 tokens.
    const std::size_t bytes = contextBytes(requests.list);
    if (bytes > kContextWarnBytes) {
        emit(event::ContextWarning{
            "[Warning] Context may be getting long. Consider using summarize_and_new_chat to continue in a "
            "fresh session."});
        Message warning;
        warning.role = "system";
        warning.content = "[Context Warning] The conversation is getting very long (estimated " +
                          std::to_string(bytes / 4) +
                          " tokens). Consider using the `summarize_and_new_chat` tool to create a "
                          "new session with a condensed summary of the conversation so far.";
        requests.list.push_back(std::move(warning));
    }

    spdlog::info("[AgentEngine] Chat completions run (model={}, conv_id={})", modelId,
                 orNone(conversationId));

    const XAIClient::SerializedTools sendTools(tools.chat ? std::string_view(*tools.chat)
                                                          : std::string_view());
    int turn = 0;
    while (turn < kMaxTurns) {
        ++turn;
        spdlog::info("[AgentEngine] Turn {}", turn);
        if (stopRequested()) return false;
        Turn state;
        // A failed request returns before handBack, so the caller's history stays as it was.
        if (!client.chatStream(requests.list, options, sendTools, state.callbacks(*this))) {
            spdlog::error("[AgentEngine] Chat failed: {}", client.lastError());
            return false;
        }
        if (!finishTurn(state, requests, false)) break;
    }
    // This also logs when the twentieth turn needed no tools, since turn is 20 either way.
    if (turn == kMaxTurns) spdlog::warn("[AgentEngine] Reached max tool turns");

    requests.handBack(history);
    return true;
}

// Messages with any other role, including "system", yield no item, and reasoning_content is never
// sent. A content part of an unknown type becomes a null entry.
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
            // The function_call items come before the assistant's text item, and a message without
            // text adds only the calls.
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
                               const ToolList& tools) {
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

    Requests requests(history, nullptr);
    const bool multiAgent = modelId.find("multi-agent") != std::string::npos;
    const std::string instructions = systemPrompt.empty() ? buildUnifiedPrompt(workspace) : systemPrompt;

    std::string chainId;
    std::size_t sliceStart = 0;
    // The chain is skipped for multi-agent models, and the slice start is clamped to the list
    // size. Example: eight chained messages plus the new task give a list of 9 and a slice from 8.
    // The context then lands at 8, and the first request sends the context and the task.
    if (chainResponses && !lastResponseId.empty() && !multiAgent) {
        sliceStart =
            static_cast<std::size_t>(std::min<std::uint64_t>(chainedMessageCount, requests.list.size()));
        chainId = lastResponseId;
        spdlog::info("[AgentEngine] Responses chain: prev_id={} slice_from={}/{} msgs", chainId, sliceStart,
                     requests.list.size());
    }
    requests.insertContext(buildDynamicContext(workspace), sliceStart);

    // A multi-agent model gets the provider's own two search tools only.
    static const std::string kSearchTools = R"([{"type":"web_search"},{"type":"x_search"}])";
    const XAIClient::SerializedTools sendTools(
        multiAgent ? std::string_view(kSearchTools)
                   : (tools.responses ? std::string_view(*tools.responses) : std::string_view()));

    ChatOptions options = requestOptions(modelId);
    // Multi-agent models ignore maxTokens and the registry limit here; zero is sent instead.
    if (multiAgent) options.max_tokens = 0;
    options.reasoningEffort = reasoningEffort.empty() ? "high" : reasoningEffort;

    spdlog::info(
        "[AgentEngine] Using Responses API for model '{}' (effort={}, multi_agent={}, conv_id={}, "
        "prev_id={})",
        modelId, options.reasoningEffort, multiAgent, orNone(conversationId), orNone(chainId));

    static const std::string kNoInstructions;
    bool fellBack = false;
    bool turnLimit = false;
    int turn = 1;
    while (true) {
        spdlog::info("[AgentEngine] Responses turn {} (slice {} → {})", turn, sliceStart,
                     requests.list.size());
        std::vector<json> input = messagesToResponsesInput(
            std::span<const Message>(requests.list).subspan(std::min(sliceStart, requests.list.size())));
        options.previous_response_id = chainId;
        if (stopRequested()) return false;
        Turn state;
        // Instructions go out only when the request is not chained; a chained request sends the
        // empty static string.
        const std::string& sentInstructions = chainId.empty() ? instructions : kNoInstructions;
        if (!client.responsesStream(sentInstructions, input, options, sendTools, state.callbacks(*this))) {
            const std::string error = client.lastError();
            // The retry happens at most once per run and only for a chained request whose error
            // looks like a rejected id; any other failure ends the run.
            if (chainId.empty() || fellBack || !rejectsChainId(error)) {
                spdlog::error("[AgentEngine] Responses API failed: {}", error);
                return false;
            }
            spdlog::warn(
                "[AgentEngine] previous_response_id rejected ({}), falling back to full-history "
                "resend for this run",
                error);
            // The same turn is retried from slice 0: turn is not advanced, and the context already
            // in the list is now sent with everything else.
            chainId.clear();
            sliceStart = 0;
            lastResponseId.clear();
            chainedMessageCount = 0;
            fellBack = true;
            continue;
        }
        // A turn without a response id leaves the chain at the previous id.
        if (!state.responseId.empty()) {
            chainId = state.responseId;
            lastResponseId = state.responseId;
        }
        const bool hasCalls = finishTurn(state, requests, true);
        if (!hasCalls) {
            // The slice start is the assistant message's end: the next request
            // sends only what follows it.
            if (turn == kMaxTurns) {
                turnLimit = true;
            } else {
                // The context message is not counted because handBack removes it. Example: eleven
                // messages including the context give 10, the size of the history handed back, so
                // the next run sends only what the caller adds.
                chainedMessageCount = requests.list.size() - (requests.contextInserted ? 1 : 0);
            }
            break;
        }
        if (turn == kMaxTurns) {
            turnLimit = true;
            break;
        }
        // Each later request sends only the tool results of this turn.
        sliceStart = requests.list.size() - state.calls.size();
        ++turn;
    }
    // Hitting the limit clears the chain, so the next run resends the full conversation.
    if (turnLimit) {
        spdlog::warn("[AgentEngine] Reached max tool turns (Responses) — clearing chain state");
        lastResponseId.clear();
        chainedMessageCount = 0;
    }
    requests.handBack(history);
    // Set only after the new state is final, so the destructor leaves it in place.
    restore.committed = true;
    return true;
}

}  // namespace kelvox
