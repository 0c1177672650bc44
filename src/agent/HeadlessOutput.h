#pragma once
// Rendering of a headless run's events: the JSON-lines ("stream-json") event
// stream and the token summary of the "json" format.
//
// StreamJsonEmitter turns the engine's callbacks into event lines. Answer text
// is buffered so that "<thought>"/"</thought>" tags never reach an event: text
// outside a thought becomes content_delta, text inside thinking_delta, a
// closing tag thinking_done. Every line is one compact JSON object written
// whole under the emitter's lock, so callbacks may arrive on any thread.
// Release points never split a UTF-8 character; invalid bytes become U+FFFD.
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "agent/Conversation.h"

namespace kelvox {

class StreamJsonEmitter {
public:
    // Receives one event line including its "\n". Default: standard output,
    // flushed after every line.
    using Writer = std::function<void(const std::string& line)>;

    explicit StreamJsonEmitter(Writer writer = {});

    void onOutput(const std::string& piece);
    void onToolStart(const std::string& id, const std::string& name, const std::string& arguments);
    void onToolResult(const std::string& id, const std::string& name, bool success,
                      const std::string& result);
    void onUsage(const Usage& usage);
    // Writes out held text, then the done event.
    void finish(bool success);

private:
    void emitLocked(const nlohmann::json& event);
    void emitTextLocked(const char* type, std::string text);
    void processBuffer();
    void flushBuffer();

    std::mutex mutex_;  // guards every write and the two members below
    bool inThought_ = false;
    std::string buffer_;
    Writer writer_;
};

// Token totals of one headless run.
struct HeadlessTotals {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::uint64_t cached = 0;
    std::uint64_t reasoning = 0;
};

// The usage event of one usage report.
nlohmann::json usageEvent(const Usage& usage);
// The summary object of the "json" format; `session` is left out when empty.
nlohmann::json headlessSummary(const HeadlessTotals& totals, const std::string& session, bool success);

// Longest tool result sent whole in a tool_done event.
inline constexpr std::size_t kToolDoneResultMax = 4000;

}  // namespace kelvox
