/*
 * Turns the agent's event stream into headless output in two forms: TextRenderer writes readable
 * text, with model text on standard output and tool progress and errors on standard error, while
 * StreamJsonRenderer writes one JSON object per line. Both take an optional writer so output can
 * be redirected; without one each write goes to the stream and is flushed at once. Each renderer
 * holds a mutex, so events from several threads do not interleave inside one write. usageEvent and
 * headlessSummary build the token-count objects for the stream and for the final JSON summary.
 */
#include "agent/HeadlessOutput.h"

#include <cstdio>
#include <variant>

#include "agent/ToolResultDisplay.h"
#include "core/Json.h"

namespace kelvox {

namespace {

// Flushing after every write lets streamed text appear as it arrives.
void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void writeStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Arguments as the model wrote them: the parsed value when the text is JSON,
// else the raw text as a string.
json argumentsValue(const std::string& arguments) {
    // `{"path":"a"}` becomes an object in the output, while text that is not JSON, such as `ls
    // -l`, stays a plain string.
    json args = parseJsonOrDiscarded(arguments);
    if (args.is_discarded()) return arguments;
    return args;
}

json textEvent(const char* type, const std::string& text) {
    return json{{"type", type}, {"content", text}};
}

// Joins the lambdas into one visitor; std::visit then needs an overload for every event
// alternative, so a new event type does not compile until it is handled here.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// An empty writer is replaced by the default that writes and flushes the stream.
TextRenderer::TextRenderer(bool verbose, OutputWriter out, OutputWriter err)
    : verbose_(verbose),
      out_(out ? std::move(out) : OutputWriter(writeStdout)),
      err_(err ? std::move(err) : OutputWriter(writeStderr)) {}

void TextRenderer::operator()(const AgentEvent& ev) {
    // The lock covers the whole event, so reasoningOpen_ and the pieces written for it stay
    // consistent.
    std::lock_guard<std::mutex> lock(mutex_);
    std::visit(Overloaded{
                   [&](const event::TextDelta& e) { out_(e.text); },
                   [&](const event::ReasoningDelta& e) {
                       // Consecutive reasoning deltas share one <thought> tag pair; a
                       // ReasoningDone without open reasoning writes nothing.
                       if (!reasoningOpen_) out_("<thought>");
                       reasoningOpen_ = true;
                       out_(e.text);
                   },
                   [&](const event::ReasoningDone&) {
                       if (reasoningOpen_) out_("</thought>");
                       reasoningOpen_ = false;
                   },
                   [&](const event::ToolStart& e) { err_("[Tool] " + e.name + " ...\n"); },
                   [&](const event::ToolDone& e) {
                       err_(formatToolResultForDisplay(e.name, e.outcome, verbose_) + "\n");
                   },
                   [&](const event::UsageReport&) {},
                   [&](const event::ContextWarning& e) { err_(e.line + "\n"); },
                   [&](const event::Done& e) {
                       // The newline ends the model's text; a failure's error text follows on
                       // standard error.
                       out_("\n");
                       if (!e.success) err_("Error: " + e.error + "\n");
                   },
                   // A headless run reports its error with its "done".
                   [&](const event::SessionStart&) {},
                   [&](const event::AskUser&) {},
                   [&](const event::RunError&) {},
               },
               ev);
}

// Events with no stream form give a null json value, which StreamJsonRenderer skips.
json streamJsonEvent(const AgentEvent& ev) {
    return std::visit(Overloaded{
                          [](const event::TextDelta& e) { return textEvent("content_delta", e.text); },
                          [](const event::ReasoningDelta& e) { return textEvent("thinking_delta", e.text); },
                          [](const event::ReasoningDone&) {
                              return json{{"type", "thinking_done"}};
                          },
                          [](const event::ToolStart& e) {
                              return json{{"type", "tool_start"},
                                          {"tool_call_id", e.id},
                                          {"name", e.name},
                                          {"arguments", argumentsValue(e.arguments)}};
                          },
                          [](const event::ToolDone& e) {
                              const std::string& result = e.outcome.text;
                              // A result longer than kToolDoneResultMax is cut with utf8Truncate
                              // and marked by a trailing "...".
                              std::string shown = result.size() <= kToolDoneResultMax
                                                      ? result
                                                      : utf8Truncate(result, kToolDoneResultMax) + "...";
                              return json{{"type", "tool_done"},
                                          {"tool_call_id", e.id},
                                          {"name", e.name},
                                          {"success", e.outcome.success},
                                          {"result", std::move(shown)}};
                          },
                          [](const event::UsageReport& e) { return usageEvent(e.usage); },
                          [](const event::ContextWarning&) { return json(); },
                          [](const event::Done& e) {
                              // The stream's done event carries only the success flag, not the
                              // error text.
                              return json{{"type", "done"}, {"success", e.success}};
                          },
                          [](const event::SessionStart&) { return json(); },
                          [](const event::AskUser&) { return json(); },
                          [](const event::RunError&) { return json(); },
                      },
                      ev);
}

StreamJsonRenderer::StreamJsonRenderer(OutputWriter writer)
    : writer_(writer ? std::move(writer) : OutputWriter(writeStdout)) {}

void StreamJsonRenderer::operator()(const AgentEvent& ev) {
    json line = streamJsonEvent(ev);
    // Null values are events without a stream form; nothing is written for them.
    if (line.is_null()) return;
    // The line is serialized before taking the lock, so the lock is held only for the write
    // itself.
    const std::string text = dumpJson(line) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    writer_(text);
}

json usageEvent(const Usage& usage) {
    json event{{"type", "usage"},
               {"prompt_tokens", usage.prompt_tokens},
               {"completion_tokens", usage.completion_tokens},
               {"cached_tokens", usage.cached_tokens},
               {"reasoning_tokens", usage.reasoning_tokens},
               {"billable_prompt_tokens",
                usage.cached_tokens < usage.prompt_tokens ? usage.prompt_tokens - usage.cached_tokens : 0}};
    // With no prompt tokens the rate is left out, which avoids dividing by zero.
    if (usage.prompt_tokens > 0) {
        event["cache_hit_rate"] =
            static_cast<double>(usage.cached_tokens) / static_cast<double>(usage.prompt_tokens);
    }
    return event;
}

json headlessSummary(const HeadlessTotals& totals, const std::string& session, bool success) {
    // The percentage uses integer division: cached 333 of prompt 1000 gives 33, and a prompt of 0
    // gives 0; total_tokens adds prompt and completion only.
    json summary{{"billable_prompt_tokens",
                  totals.cached < totals.prompt ? totals.prompt - totals.cached : std::uint64_t{0}},
                 {"cache_hit_percent", totals.prompt == 0
                                           ? std::int64_t{0}
                                           : static_cast<std::int64_t>(totals.cached * 100 / totals.prompt)},
                 {"cached_tokens", totals.cached},
                 {"completion_tokens", totals.completion},
                 {"prompt_tokens", totals.prompt},
                 {"reasoning_tokens", totals.reasoning},
                 {"success", success},
                 {"total_tokens", totals.prompt + totals.completion}};
    // The session key appears only for a named session.
    if (!session.empty()) summary["session"] = session;
    return summary;
}

}  // namespace kelvox
