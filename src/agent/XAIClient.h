#pragma once
// Streaming client of the xAI model API: chat completions and the responses
// API, both read as server-sent event streams.
//
// A request is synchronous: the caller's StreamCallbacks run on the calling
// thread, inside the transfer, in stream order, and never after the call
// returns. One instance serves one request at a time (it keeps lastError);
// separate instances may run in parallel. Nothing throws: a request returns
// false and leaves a readable lastError() when the key is missing, the
// transfer fails, the caller's cancel flag is set ("Cancelled"), the answer is
// not 2xx ("HTTP <code>: <detail>"), the stream ends before its end, or a
// callback throws. libcurl is initialised by newCurlHandle() (core/Endpoints.h).
//
// Hostile streams are bounded: a line over 32 MB, one tool call's arguments
// over 32 MB, or no byte for the idle time-out (5 minutes; comment lines
// count) fail the request; the whole transfer may take at most an hour. Tool
// calls without an id or a name, and malformed tool-call pieces, are dropped.
//
// Requests run on handles of the process-wide curl pool (core/HttpClient.h),
// so the turns of a run, and later runs, reuse one open connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/Conversation.h"

namespace kelvox {

class XAIClient {
public:
    // Any member may be empty. Without onReasoning, reasoning text reaches
    // onToken between "<thought>" and "</thought>".
    struct StreamCallbacks {
        std::function<void(const std::string& text)> onToken;
        std::function<void(const std::vector<ToolCall>& calls)> onToolCalls;  // once per turn, index order
        std::function<void(const Usage& usage)> onUsage;
        std::function<void()> onDone;
        std::function<void(const std::string& text)> onReasoning;
        std::function<void(const std::string& id)> onResponseId;  // responses API only
    };

    // A tool list already serialised as one JSON array text, such as
    // ToolRegistry::chatToolsJson(mode); it is copied into the request body
    // unchanged, so the text must be what dumpJson printed. The viewed text
    // must outlive the call. An empty text or "[]" sends no tools.
    struct SerializedTools {
        explicit SerializedTools(std::string_view arrayJson) : text(arrayJson) {}
        std::string_view text;
    };

    // `chatUrl` is used as given (normally xaiUrl("/v1/chat/completions"));
    // the responses address is xaiUrl("/v1/responses").
    XAIClient(const std::string& apiKey, const std::string& chatUrl);

    // One streamed chat-completions request with the given tool definitions
    // (chat-completions function form). True once the stream reached "[DONE]".
    bool chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                    const std::vector<nlohmann::json>& tools, const StreamCallbacks& callbacks);
    bool chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                    const StreamCallbacks& callbacks);
    // The same request with the tools pre-serialised; the body is byte for
    // byte the one the list form sends for the same definitions.
    bool chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                    const SerializedTools& tools, const StreamCallbacks& callbacks);

    // One streamed responses-API request: instructions, input items and tools
    // already in the responses form. True once the response completed.
    bool responsesStream(const std::string& instructions, const std::vector<nlohmann::json>& input,
                         const ChatOptions& options, const std::vector<nlohmann::json>& tools,
                         const StreamCallbacks& callbacks);
    // The same request with the responses-form tools pre-serialised (such as
    // ToolRegistry::responsesToolsJson(mode)).
    bool responsesStream(const std::string& instructions, const std::vector<nlohmann::json>& input,
                         const ChatOptions& options, const SerializedTools& tools,
                         const StreamCallbacks& callbacks);

    // The text of the last failure; emptied at the start of every request.
    const std::string& lastError() const { return lastError_; }

    // What a stream may do before the request fails. Process-wide, read at
    // the start of each request; tests set small ones and restore them.
    struct StreamLimits {
        std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};  // no byte for this long
        std::size_t maxLineBytes = 32u << 20;                            // one line of the stream
        std::size_t maxArgumentBytes = 32u << 20;                        // one tool call's arguments
    };
    static void setStreamLimits(const StreamLimits& limits);
    static StreamLimits streamLimits();

private:
    std::string apiKey_;
    std::string chatUrl_;
    std::string responsesUrl_;
    std::string lastError_;
};

}  // namespace kelvox
