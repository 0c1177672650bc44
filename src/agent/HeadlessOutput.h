#pragma once
// Renderers of a headless run's events (core/AgentEvent.h).
//
// TextRenderer ("text" and "json" formats): the answer streams to standard
// output, reasoning wrapped in "<thought>" ... "</thought>"; tool lines, tool
// results in their display form and warnings go to standard error; the Done
// event ends the answer with "\n" and reports a failure as "Error: ...".
//
// StreamJsonRenderer ("stream-json"): one compact JSON object per event and
// line (content_delta, thinking_delta, thinking_done, tool_start, tool_done,
// usage, done), keys in ascending order, flushed after every line. Text and
// reasoning come from their own events, so a literal tag in the answer is
// answer text. Invalid UTF-8 becomes U+FFFD.
//
// Both write each line whole under their own lock, so events may arrive on
// any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/AgentEvent.h"

namespace kelvox {

// Receives a piece of output. Defaults write to standard output or error and flush.
using OutputWriter = std::function<void(const std::string& text)>;

class TextRenderer {
public:
    // `verbose` picks the long display form of tool results.
    explicit TextRenderer(bool verbose, OutputWriter out = {}, OutputWriter err = {});
    void operator()(const AgentEvent& event);

private:
    std::mutex mutex_;  // guards every write and reasoningOpen_
    bool verbose_;
    bool reasoningOpen_ = false;
    OutputWriter out_;
    OutputWriter err_;
};

class StreamJsonRenderer {
public:
    explicit StreamJsonRenderer(OutputWriter writer = {});
    void operator()(const AgentEvent& event);

private:
    std::mutex mutex_;  // one whole line per write
    OutputWriter writer_;
};

// The JSON-lines form of one event; null for events this form does not show.
nlohmann::json streamJsonEvent(const AgentEvent& event);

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
