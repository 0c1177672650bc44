/*
 * Carries chat events from a run thread to the thread writing the HTTP response, and turns agent
 * events into the JSON the browser receives. emit formats an event as a server-sent-events frame
 * and queues it. next waits briefly for a frame or the end. close marks the end, which next
 * reports only after every queued frame is handed out. abandon drops queued frames and makes later
 * emits do nothing.
 */
#include "server/ChatStream.h"

#include <type_traits>
#include <utility>

#include "core/Json.h"

namespace kelvox {

namespace {

// Counted in bytes of the result string.
constexpr std::size_t kToolResultCap = 4000;

json textEvent(const char* type, const std::string& text) {
    return json{{"type", type}, {"content", text}};
}

}  // namespace

void ChatEventQueue::emit(const json& event) { emitRaw(sseFrame(event)); }

void ChatEventQueue::emitRaw(std::string frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After close or abandon, new frames are silently discarded.
    if (abandoned_ || closed_) return;
    chunks_.push_back(std::move(frame));
    ready_.notify_one();
}

void ChatEventQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
}

void ChatEventQueue::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    // Sets no closed_ and notifies nobody; a reader still waiting returns only when its timeout
    // expires.
    chunks_.clear();
}

ChatEventQueue::Chunk ChatEventQueue::next(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Queued data is returned before End even after close. On a timeout with nothing queued, the
    // chunk stays as default-constructed.
    ready_.wait_for(lock, wait, [&] { return !chunks_.empty() || closed_; });
    Chunk chunk;
    if (!chunks_.empty()) {
        chunk.kind = Chunk::Kind::Data;
        chunk.data = std::move(chunks_.front());
        chunks_.pop_front();
    } else if (closed_) {
        chunk.kind = Chunk::Kind::End;
    }
    return chunk;
}

bool ChatEventQueue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool ChatEventQueue::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

std::string sseFrame(const json& event) {
    // The blank line after the data line ends one server-sent event.
    return "data: " + dumpJson(event) + "\n\n";
}

std::string capToolResult(const std::string& result) {
    if (result.size() <= kToolResultCap) return result;
    // Results of 4000 bytes or fewer pass unchanged; longer ones are shortened with utf8Truncate
    // to kToolResultCap and marked with "...".
    return utf8Truncate(result, kToolResultCap) + "...";
}

json usageEventJson(const Usage& u) {
    // The guard keeps the value from going below zero. With 1000 prompt and 250 cached tokens,
    // billable is 750 and the hit rate is 0.25.
    const std::uint64_t billable = u.cached_tokens < u.prompt_tokens ? u.prompt_tokens - u.cached_tokens : 0;
    // A zero prompt count gives a rate of 0 instead of a division by zero.
    const double hitRate = u.prompt_tokens > 0
                               ? static_cast<double>(u.cached_tokens) / static_cast<double>(u.prompt_tokens)
                               : 0.0;
    return json{{"type", "usage"},
                {"prompt_tokens", u.prompt_tokens},
                {"completion_tokens", u.completion_tokens},
                {"cached_tokens", u.cached_tokens},
                {"reasoning_tokens", u.reasoning_tokens},
                {"billable_prompt_tokens", billable},
                {"cache_hit_rate", hitRate},
                {"billing", "xai_direct"}};
}

json chatEventJson(const AgentEvent& event) {
    return std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::TextDelta>) {
                return textEvent("content_delta", e.text);
            } else if constexpr (std::is_same_v<T, event::ReasoningDelta>) {
                return textEvent("thinking_delta", e.text);
            } else if constexpr (std::is_same_v<T, event::ReasoningDone>) {
                return json{{"type", "thinking_done"}};
            } else if constexpr (std::is_same_v<T, event::ToolStart>) {
                json args = parseJsonBoundedOrDiscarded(e.arguments);
                // Arguments that do not parse within the bound are sent as their raw string.
                if (args.is_discarded()) args = e.arguments;
                return json{{"type", "tool_start"},
                            {"tool_call_id", e.id},
                            {"name", e.name},
                            {"arguments", std::move(args)}};
            } else if constexpr (std::is_same_v<T, event::ToolDone>) {
                return json{{"type", "tool_done"},
                            {"tool_call_id", e.id},
                            {"name", e.name},
                            {"success", e.outcome.success},
                            {"result", capToolResult(e.outcome.text)}};
            } else if constexpr (std::is_same_v<T, event::UsageReport>) {
                return usageEventJson(e.usage);
            } else {
                // These events yield a null JSON value.
                return json();  // ContextWarning, Done
            }
        },
        event);
}

}  // namespace kelvox
