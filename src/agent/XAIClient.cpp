/*
 * Sends streamed requests to a chat-completions endpoint or a responses-API endpoint and turns the
 * server-sent lines into callbacks. Each public method clears lastError_ and refuses to start
 * without an API key. It then builds the JSON body, either with tools as json values or with
 * pre-serialised tool text spliced into the printed body, and passes it to streamChat or
 * streamResponses. Those read the shared stream limits under a mutex, create a TurnAccumulator for
 * one turn's reasoning, content, tool-call pieces and usage, and call runTransfer. runTransfer
 * feeds each answer line to a parser and reports success only when the stream reached its end
 * marker or completion event.
 */
#include "agent/XAIClient.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/SecretRedaction.h"

namespace kelvox {

namespace {

// Caps the whole transfer at one hour; the idle timeout comes from the stream limits instead.
constexpr long kTransferTimeoutSeconds = 3600;
constexpr std::size_t kErrorBodyLimit = 64 * 1024;  // bytes of an error answer kept
// Larger indices are treated as malformed, so the calls map holds at most this many entries.
constexpr std::uint64_t kMaxToolCallIndex = 1024;   // tool-call and output indices are below this

// The limits of XAIClient::setStreamLimits. `gLimitsMutex` guards `gLimits`.
std::mutex gLimitsMutex;
// Process-wide, so it affects every client. It holds default values until setStreamLimits runs,
// and later changes reach only transfers started afterwards.
XAIClient::StreamLimits gLimits;

// Returns a copy so a transfer keeps one consistent set even if the limits change while it runs.
XAIClient::StreamLimits currentLimits() {
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    return gLimits;
}

// "32 MB", "1000 bytes": a limit as lastError shows it.
std::string sizeText(std::size_t bytes) {
    // Exact multiples of 1 MiB print as MB: 33554432 gives "32 MB" and 1000 gives "1000 bytes";
    // zero also takes the MB branch.
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

// A hostile stream went past one of the limits above; fails the request.
struct StreamLimitError : HttpStreamStop {
    using HttpStreamStop::HttpStreamStop;
};

// Copy of `text` without leading and trailing space, tab, CR and LF.
std::string trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    // A text made only of blanks yields an empty string.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string_view trimLeadingBlanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// ---- request bodies --------------------------------------------------------

json messageJson(const Message& m) {
    // Tool messages always carry tool_call_id, which is empty when unset. An assistant message
    // with calls sends content and reasoning only when non-empty, plus each call as a "function"
    // with its arguments string. An assistant with reasoning but no calls always sends content,
    // even when empty. Other roles send content_parts, when there are any, as an array of typed
    // parts. Images get detail "high", and unknown part types carry only their type.
    json out = {{"role", m.role}};
    if (m.role == "tool") {
        out["tool_call_id"] = m.tool_call_id.value_or("");
        out["content"] = m.content;
    } else if (m.role == "assistant" && !m.tool_calls.empty()) {
        if (!m.content.empty()) out["content"] = m.content;
        if (!m.reasoning_content.empty()) out["reasoning_content"] = m.reasoning_content;
        json calls = json::array();
        for (const auto& c : m.tool_calls)
            calls.push_back({{"id", c.id},
                             {"type", "function"},
                             {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        out["tool_calls"] = std::move(calls);
    } else if (m.role == "assistant" && !m.reasoning_content.empty()) {
        out["content"] = m.content;
        out["reasoning_content"] = m.reasoning_content;
    } else if (m.content_parts.empty()) {
        out["content"] = m.content;
    } else {
        json parts = json::array();
        for (const auto& p : m.content_parts) {
            json part = {{"type", p.type}};
            if (p.type == "text") {
                part["text"] = p.text;
            } else if (p.type == "image_url") {
                part["image_url"] = {{"url", p.url}, {"detail", "high"}};
            }
            parts.push_back(std::move(part));
        }
        out["content"] = std::move(parts);
    }
    return out;
}

// The chat-completions body without its tools.
json chatBody(const std::vector<Message>& messages, const ChatOptions& options) {
    json body = json::object();
    body["model"] = options.model;
    // max_tokens is always sent, even when 0, unlike the responses body.
    body["max_tokens"] = options.max_tokens;
    body["stream"] = options.stream;
    // Asks the server to include usage only when streaming, which is where the usage chunk is
    // read.
    if (options.stream) body["stream_options"] = {{"include_usage", true}};
    json list = json::array();
    for (const auto& m : messages) list.push_back(messageJson(m));
    body["messages"] = std::move(list);
    return body;
}

// The responses-API body without its tools.
json responsesBody(const std::string& instructions, const std::vector<json>& input,
                   const ChatOptions& options) {
    json body = json::object();
    body["model"] = options.model;
    body["stream"] = options.stream;
    if (!instructions.empty()) body["instructions"] = instructions;
    body["input"] = json(input);
    if (!options.reasoningEffort.empty()) body["reasoning"] = {{"effort", options.reasoningEffort}};
    if (options.max_tokens != 0) body["max_output_tokens"] = options.max_tokens;
    // The conversation id becomes prompt_cache_key here; the chat path sends it as a header
    // instead.
    if (!options.conversationId.empty()) body["prompt_cache_key"] = options.conversationId;
    if (!options.previous_response_id.empty()) body["previous_response_id"] = options.previous_response_id;
    return body;
}

bool noTools(std::string_view toolsJson) {
    std::string stripped = trim(toolsJson);
    // Whitespace-only text and "[]" both count as no tools, so neither "tools" nor "tool_choice"
    // is added.
    return stripped.empty() || stripped == "[]";
}

// `body` printed with the serialised tools spliced in. Members print in key
// order and "tool_choice" and "tools" sort after every other member of both
// bodies, so appending them gives the bytes dumpJson gives with them inside.
std::string withSplicedTools(const json& body, std::string_view toolsJson, bool toolChoice) {
    std::string text = dumpJson(body);
    if (noTools(toolsJson)) return text;
    // For example, {"model":"m","stream":true} becomes
    // {"model":"m","stream":true,"tool_choice":"auto","tools":[...]}.
    text.pop_back();  // the closing brace
    if (toolChoice) text += R"(,"tool_choice":"auto")";
    text += R"(,"tools":)";
    // The tools text is inserted as given when it is valid UTF-8; otherwise a sanitised copy is
    // used.
    text += isValidUtf8(toolsJson) ? std::string(toolsJson) : sanitizeUtf8(toolsJson);
    text += '}';
    return text;
}

// Compact JSON text; invalid UTF-8 anywhere becomes U+FFFD instead of throwing.
std::string buildRequestBody(const std::vector<Message>& messages, const ChatOptions& options,
                             const std::vector<json>& tools) {
    json body = chatBody(messages, options);
    if (!tools.empty()) {
        // "tool_choice" is set to "auto" only when tools are given; the responses body never gets
        // it.
        body["tools"] = tools;
        body["tool_choice"] = "auto";
    }
    return dumpJson(body);
}

std::string buildResponsesBody(const std::string& instructions, const std::vector<json>& input,
                               const ChatOptions& options, const std::vector<json>& tools) {
    json body = responsesBody(instructions, input, options);
    if (!tools.empty()) body["tools"] = tools;
    return dumpJson(body);
}

// ---- usage -----------------------------------------------------------------

// usage[outer][key] when usage[outer] is an object holding key.
bool nestedCount(const json& usage, const char* outer, const char* key, std::uint64_t& out) {
    auto it = usage.find(outer);
    if (it == usage.end() || !it->is_object() || !it->contains(key)) return false;
    // A present member that is not a whole number makes get throw a json exception. The chunk and
    // event handlers catch it and drop the whole chunk or event.
    out = it->at(key).get<std::uint64_t>();
    return true;
}

bool count(const json& usage, const char* key, std::uint64_t& out) {
    if (!usage.contains(key)) return false;
    out = usage.at(key).get<std::uint64_t>();
    return true;
}

Usage chatUsage(const json& u) {
    Usage usage;
    // The chat field name wins, and the responses-style name is read only when the chat name is
    // absent.
    count(u, "prompt_tokens", usage.prompt_tokens) || count(u, "input_tokens", usage.prompt_tokens);
    count(u, "completion_tokens", usage.completion_tokens) ||
        count(u, "output_tokens", usage.completion_tokens);
    // Top-level reasoning tokens, or those under output_tokens_details, are added into
    // completion_tokens: output 100 plus reasoning 40 gives 140. Those under
    // completion_tokens_details are only recorded.
    if (count(u, "reasoning_tokens", usage.reasoning_tokens) ||
        nestedCount(u, "output_tokens_details", "reasoning_tokens", usage.reasoning_tokens)) {
        usage.completion_tokens += usage.reasoning_tokens;
    } else {
        nestedCount(u, "completion_tokens_details", "reasoning_tokens", usage.reasoning_tokens);
    }
    nestedCount(u, "prompt_tokens_details", "cached_tokens", usage.cached_tokens) ||
        nestedCount(u, "input_tokens_details", "cached_tokens", usage.cached_tokens);
    return usage;
}

// Unlike chatUsage, reasoning tokens are never added into completion_tokens here.
Usage responsesUsage(const json& u) {
    Usage usage;
    count(u, "input_tokens", usage.prompt_tokens);
    count(u, "output_tokens", usage.completion_tokens);
    nestedCount(u, "output_tokens_details", "reasoning_tokens", usage.reasoning_tokens);
    nestedCount(u, "input_tokens_details", "cached_tokens", usage.cached_tokens) ||
        nestedCount(u, "prompt_tokens_details", "cached_tokens", usage.cached_tokens);
    return usage;
}

void logCacheUse(const Usage& usage, const char* suffix) {
    // Logs only when something was cached or the prompt exceeded 1000 tokens.
    if (usage.cached_tokens == 0 && usage.prompt_tokens <= 1000) return;
    // The ratio is truncated: 1500 cached of 2000 prompt tokens gives 75, and an empty prompt
    // gives 0.
    int ratio = usage.prompt_tokens == 0 ? 0
                                         : static_cast<int>(static_cast<double>(usage.cached_tokens) /
                                                            static_cast<double>(usage.prompt_tokens) * 100.0);
    spdlog::info("[cache] prompt={} cached={} ratio={}%{}", usage.prompt_tokens, usage.cached_tokens, ratio,
                 suffix);
}

// ---- one turn --------------------------------------------------------------

// What one streamed turn has produced so far, and the callbacks it feeds.
struct TurnAccumulator {
    TurnAccumulator(const XAIClient::StreamCallbacks& cb, std::size_t maxArgumentBytes)
        : callbacks(cb), maxArgumentBytes(maxArgumentBytes) {}

    // A std::map, so deliverCalls hands calls over in ascending index order whatever order the
    // pieces arrived in.
    std::map<std::uint64_t, ToolCall> calls;  // by tool-call (or output) index
    // A reference to the caller's callbacks; the accumulator lives only for one streamChat or
    // streamResponses call.
    const XAIClient::StreamCallbacks& callbacks;
    bool thinkingOpen = false;
    bool finished = false;  // the end marker (or the response's completion) arrived
    std::size_t maxArgumentBytes;

    // Goes to onReasoning when it is set. Otherwise the text joins the token stream after a single
    // "<thought>" that opens each run of reasoning.
    void reasoning(const std::string& text) {
        if (callbacks.onReasoning) {
            callbacks.onReasoning(text);
        } else if (callbacks.onToken) {
            if (!thinkingOpen) {
                thinkingOpen = true;
                callbacks.onToken("<thought>");
            }
            callbacks.onToken(text);
        }
    }
    void closeThought() {
        if (thinkingOpen && callbacks.onToken) {
            thinkingOpen = false;
            callbacks.onToken("</thought>");
        }
    }
    // Closing an open thought first keeps visible text out of the thought tags.
    void content(const std::string& text) {
        closeThought();
        if (callbacks.onToken) callbacks.onToken(text);
    }
    void checkArgumentSize(std::size_t size) const {
        if (size > maxArgumentBytes)
            throw StreamLimitError("Tool call arguments longer than " + sizeText(maxArgumentBytes));
    }
    void appendArguments(ToolCall& call, const std::string& piece) {
        // The size is checked before appending, so arguments never grow past the limit. The throw
        // from inside the line callback stops the transfer.
        checkArgumentSize(call.arguments.size() + piece.size());
        call.arguments += piece;
    }
    void replaceArguments(ToolCall& call, std::string whole) {
        checkArgumentSize(whole.size());
        call.arguments = std::move(whole);
    }
    // Hands the collected calls over once, in index order. A call that never
    // got an id or a name cannot be run or answered, so it is dropped.
    void deliverCalls() {
        if (!callbacks.onToolCalls || calls.empty()) return;
        std::vector<ToolCall> list;
        list.reserve(calls.size());
        for (auto& [index, call] : calls) {
            if (call.id.empty() || call.name.empty()) {
                spdlog::warn("XAIClient: dropped tool call {} without {}", index,
                             call.id.empty() ? "id" : "name");
                continue;
            }
            list.push_back(std::move(call));
        }
        // Clearing after delivery means a second end marker in the same turn delivers nothing.
        calls.clear();
        if (!list.empty()) callbacks.onToolCalls(list);
    }
};

// The index in member `key` of a tool-call piece or event: 0 when absent, the
// number when it is a whole number below kMaxToolCallIndex, else nothing
// (negative, fractional, huge or not a number: the piece is malformed).
std::optional<std::uint64_t> pieceIndex(const json& piece, const char* key) {
    auto it = piece.find(key);
    // A piece without an index counts as index 0. A negative value, a float such as 3.0, or 1024
    // and above all give nothing.
    if (it == piece.end()) return 0;
    if (it->is_number_unsigned()) {
        auto index = it->get<std::uint64_t>();
        if (index < kMaxToolCallIndex) return index;
    } else if (it->is_number_integer()) {
        auto index = it->get<std::int64_t>();
        if (index >= 0 && static_cast<std::uint64_t>(index) < kMaxToolCallIndex)
            return static_cast<std::uint64_t>(index);
    }
    return std::nullopt;
}

// A member that, when present, must be a string; false when it is another kind.
bool optionalString(const json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// One element of a chat delta's "tool_calls". Malformed pieces (not an
// object, a bad index, members of the wrong kind) are skipped whole.
void addChatToolPiece(TurnAccumulator& acc, const json& piece) {
    if (!piece.is_object()) return;
    auto index = pieceIndex(piece, "index");
    if (!index) return;
    std::optional<std::string> id, name, arguments;
    if (!optionalString(piece, "id", id)) return;
    auto function = piece.find("function");
    if (function != piece.end() && function->is_object()) {
        if (!optionalString(*function, "name", name) || !optionalString(*function, "arguments", arguments))
            return;
    }
    // A present id replaces the old one. An empty name is ignored so a later piece cannot blank
    // it. Argument fragments are appended in arrival order.
    ToolCall& call = acc.calls[*index];
    if (id) call.id = std::move(*id);
    if (name && !name->empty()) call.name = std::move(*name);
    if (arguments) acc.appendArguments(call, *arguments);
}

void handleChatChunk(TurnAccumulator& acc, const std::string& payload) {
    try {
        json chunk = parseJsonBounded(payload);
        if (!chunk.is_object()) return;
        auto choices = chunk.find("choices");
        if (choices != chunk.end() && !choices->is_null() && !choices->empty()) {
            // Only the first choice is read; a choices value that is not an array makes at throw,
            // and the chunk is dropped.
            const json& choice = choices->at(0);
            auto delta = choice.is_object() ? choice.find("delta") : choice.end();
            if (choice.is_object() && delta != choice.end() && delta->is_object()) {
                auto reasoning = delta->find("reasoning_content");
                if (reasoning != delta->end() && reasoning->is_string() &&
                    !reasoning->get_ref<const std::string&>().empty())
                    acc.reasoning(reasoning->get_ref<const std::string&>());
                auto content = delta->find("content");
                if (content != delta->end() && content->is_string() &&
                    !content->get_ref<const std::string&>().empty())
                    acc.content(content->get_ref<const std::string&>());
                auto toolCalls = delta->find("tool_calls");
                // Tool-call pieces are not collected at all when there is no onToolCalls callback.
                if (toolCalls != delta->end() && acc.callbacks.onToolCalls) {
                    for (const auto& piece : *toolCalls) addChatToolPiece(acc, piece);
                }
            }
        }
        auto usage = chunk.find("usage");
        if (usage != chunk.end() && acc.callbacks.onUsage) {
            Usage counts;
            // Usage that is not an object still reaches onUsage, with all counts zero.
            if (usage->is_object()) {
                counts = chatUsage(*usage);
                logCacheUse(counts, "");
            }
            acc.callbacks.onUsage(counts);
        }
    } catch (const json::exception& e) {
        spdlog::debug("XAIClient: JSON parse error in SSE chunk: {}", e.what());
    }
}

void handleChatLine(TurnAccumulator& acc, std::string_view raw) {
    std::string line = trim(raw);
    // Anything not starting with "data:" after trimming, such as blank lines, comments or event
    // fields, is ignored.
    if (line.size() < 5 || !startsWith(line, "data:")) return;
    std::string payload = trim(std::string_view(line).substr(5));
    // The end marker closes any thought and delivers the calls before finished is set and onDone
    // runs.
    if (payload == "[DONE]") {
        acc.closeThought();
        acc.deliverCalls();
        acc.finished = true;
        if (acc.callbacks.onDone) acc.callbacks.onDone();
    } else if (!payload.empty()) {
        handleChatChunk(acc, payload);
    }
}

void handleResponsesEvent(TurnAccumulator& acc, const std::string& data) {
    const auto& cb = acc.callbacks;
    // "[DONE]" ends the turn just as a completion event does.
    if (data == "[DONE]") {
        acc.deliverCalls();
        acc.closeThought();
        acc.finished = true;
        if (cb.onDone) cb.onDone();
        return;
    }
    try {
        json event = parseJsonBounded(data);
        std::string type = event.value("type", "");
        // The call at the event's output index; a malformed index drops the event.
        auto indexed = [&]() -> ToolCall& {
            auto index = pieceIndex(event, "output_index");
            if (!index) throw json::other_error::create(501, "malformed output_index", nullptr);
            return acc.calls[*index];
        };
        if (type == "response.output_text.delta") {
            std::string text = event.value("delta", "");
            if (!text.empty() && cb.onToken) acc.content(text);
        } else if (type == "response.reasoning.delta" || type == "response.reasoning_summary_text.delta") {
            std::string text = event.value("delta", "");
            if (!text.empty()) acc.reasoning(text);
        } else if (type == "response.output_item.added") {
            auto item = event.find("item");
            // Only "function_call" items become calls, with the call id taken from "call_id". A
            // non-string member makes get throw, so the event is dropped.
            if (item != event.end() && item->is_object() && item->value("type", "") == "function_call") {
                ToolCall& call = indexed();
                if (item->contains("call_id")) call.id = item->at("call_id").get<std::string>();
                if (item->contains("name")) call.name = item->at("name").get<std::string>();
            }
        } else if (type == "response.function_call_arguments.delta") {
            std::string delta = event.value("delta", "");
            acc.appendArguments(indexed(), delta);
        } else if (type == "response.function_call_arguments.done") {
            // The done event replaces the streamed fragments with the final whole arguments
            // string, and checks the limit again.
            ToolCall& call = indexed();
            if (event.contains("call_id")) call.id = event.at("call_id").get<std::string>();
            if (event.contains("name")) call.name = event.at("name").get<std::string>();
            if (event.contains("arguments"))
                acc.replaceArguments(call, event.at("arguments").get<std::string>());
        } else if (type == "response.completed" || type == "response.done") {
            // Calls are delivered before onResponseId and onUsage run.
            acc.closeThought();
            acc.deliverCalls();
            acc.finished = true;
            auto response = event.find("response");
            if (response != event.end() && response->is_object()) {
                auto id = response->find("id");
                if (id != response->end() && id->is_string() && cb.onResponseId)
                    cb.onResponseId(id->get<std::string>());
                auto usage = response->find("usage");
                if (usage != response->end() && cb.onUsage) {
                    if (!usage->is_object()) {
                        spdlog::debug("XAIClient::responsesStream: JSON parse error: usage is not an object");
                    } else {
                        Usage counts = responsesUsage(*usage);
                        logCacheUse(counts, " (responses)");
                        cb.onUsage(counts);
                    }
                }
            }
        }
    } catch (const json::exception& e) {
        spdlog::debug("XAIClient::responsesStream: JSON parse error: {}", e.what());
    }
}

// ---- the transfer ----------------------------------------------------------

// Runs one streamed POST of `body` to `url`, each line of the answer to
// `onLine`, and maps the outcome to true or lastError.
bool runTransfer(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                 const std::string& apiKey, const ChatOptions& options, const XAIClient::StreamLimits& limits,
                 std::function<void(std::string_view)> onLine, const std::function<bool()>& finished,
                 const char* logTag, const char* unfinishedText, std::string& lastError) {
    HttpStreamRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.timeout = std::chrono::seconds(kTransferTimeoutSeconds);
    request.idleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.idleTimeout);
    request.cancel = options.cancelFlag;
    // Redirects are refused. The body itself is unbounded and only single lines are capped, while
    // an error answer keeps at most 64 KiB.
    request.maxRedirects = 0;
    request.onLine = std::move(onLine);
    request.maxLineBytes = limits.maxLineBytes;
    request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    request.maxErrorBodyBytes = kErrorBodyLimit;
    const HttpStreamResult result = httpStream(request);
    // Cancellation is checked first and overrides any other error.
    if (result.cancelled) {
        lastError = "Cancelled";
        return false;
    }
    if (!result.ok()) {
        // The API key is masked in the transport error before it is stored and logged.
        lastError = maskSecret(result.error, apiKey);
    } else if (!finished()) {
        lastError = unfinishedText;
    } else {
        return true;
    }
    spdlog::error("{}: {}", logTag, lastError);
    return false;
}

// One streamed chat-completions request of `body`.
bool streamChat(const std::string& url, const std::string& apiKey, const std::string& body,
                const ChatOptions& options, const XAIClient::StreamCallbacks& callbacks,
                std::string& lastError) {
    std::vector<std::string> headers = {"Content-Type: application/json", "Authorization: Bearer " + apiKey};
    // The chat endpoint gets the conversation id as a header.
    if (!options.conversationId.empty()) headers.push_back("x-veda-conv-id: " + options.conversationId);

    const XAIClient::StreamLimits limits = currentLimits();
    TurnAccumulator acc(callbacks, limits.maxArgumentBytes);
    return runTransfer(
        url, body, headers, apiKey, options, limits, [&acc](std::string_view line) { handleChatLine(acc, line); },
        [&acc] { return acc.finished; }, "XAIClient", "Stream ended before [DONE]", lastError);
}

// One streamed responses-API request of `body`.
bool streamResponses(const std::string& url, const std::string& apiKey, const std::string& body,
                     const ChatOptions& options, const XAIClient::StreamCallbacks& callbacks,
                     std::string& lastError) {
    std::vector<std::string> headers = {"Content-Type: application/json", "Authorization: Bearer " + apiKey};

    const XAIClient::StreamLimits limits = currentLimits();
    TurnAccumulator acc(callbacks, limits.maxArgumentBytes);
    std::string eventName;  // the last "event:" field; events are told apart by their "type"
    const auto onLine = [&acc, &eventName](std::string_view line) {
        // One trailing CR is stripped, so CRLF streams parse the same as LF ones; data with
        // nothing after "data:" is skipped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        if (startsWith(line, "event:")) {
            eventName = std::string(trimLeadingBlanks(line.substr(6)));
        } else if (startsWith(line, "data:")) {
            std::string_view data = trimLeadingBlanks(line.substr(5));
            if (!data.empty()) handleResponsesEvent(acc, std::string(data));
        }
    };
    return runTransfer(
        url, body, headers, apiKey, options, limits, onLine, [&acc] { return acc.finished; },
        "XAIClient::responsesStream", "Stream ended before the response completed", lastError);
}

}  // namespace

// The responses URL is fixed through xaiUrl and does not follow chatUrl.
XAIClient::XAIClient(const std::string& apiKey, const std::string& chatUrl)
    : apiKey_(apiKey), chatUrl_(chatUrl), responsesUrl_(xaiUrl("/v1/responses")) {}

void XAIClient::setStreamLimits(const StreamLimits& limits) {
    std::lock_guard<std::mutex> lock(gLimitsMutex);
    gLimits = limits;
}

// Returns a copy of the shared limits.
XAIClient::StreamLimits XAIClient::streamLimits() {
    return currentLimits();
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const StreamCallbacks& callbacks) {
    // Delegates with an empty tool list, so the body carries neither tools nor tool_choice.
    return chatStream(messages, options, std::vector<json>{}, callbacks);
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const std::vector<json>& tools, const StreamCallbacks& callbacks) {
    // Cleared first so lastError_ only ever describes this call. The key check happens before any
    // body is built.
    lastError_.clear();
    if (apiKey_.empty()) {
        lastError_ = "XAI_API_KEY not set";
        return false;
    }
    return streamChat(chatUrl_, apiKey_, buildRequestBody(messages, options, tools), options, callbacks,
                      lastError_);
}

bool XAIClient::chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                           const SerializedTools& tools, const StreamCallbacks& callbacks) {
    lastError_.clear();
    if (apiKey_.empty()) {
        lastError_ = "XAI_API_KEY not set";
        return false;
    }
    // The spliced body gets "tool_choice":"auto" whenever the serialised tools are not empty.
    return streamChat(chatUrl_, apiKey_, withSplicedTools(chatBody(messages, options), tools.text, true),
                      options, callbacks, lastError_);
}

bool XAIClient::responsesStream(const std::string& instructions, const std::vector<json>& input,
                                const ChatOptions& options, const std::vector<json>& tools,
                                const StreamCallbacks& callbacks) {
    lastError_.clear();
    if (apiKey_.empty()) {
        lastError_ = "XAI_API_KEY not set";
        return false;
    }
    return streamResponses(responsesUrl_, apiKey_, buildResponsesBody(instructions, input, options, tools),
                           options, callbacks, lastError_);
}

bool XAIClient::responsesStream(const std::string& instructions, const std::vector<json>& input,
                                const ChatOptions& options, const SerializedTools& tools,
                                const StreamCallbacks& callbacks) {
    lastError_.clear();
    if (apiKey_.empty()) {
        lastError_ = "XAI_API_KEY not set";
        return false;
    }
    // The responses body never gets tool_choice, so false is passed here.
    return streamResponses(responsesUrl_, apiKey_,
                           withSplicedTools(responsesBody(instructions, input, options), tools.text, false),
                           options, callbacks, lastError_);
}

}  // namespace kelvox
