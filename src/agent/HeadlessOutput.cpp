#include "agent/HeadlessOutput.h"

#include <cstdio>

#include "core/Json.h"

namespace kelvox {

namespace {

constexpr std::string_view kOpenTag = "<thought>";
constexpr std::string_view kCloseTag = "</thought>";

// Bytes of `buffer` that may be released while keeping its last `keep` bytes:
// never more than size - keep, stepped back to a character start.
std::size_t releasable(const std::string& buffer, std::size_t keep) {
    if (buffer.size() <= keep) return 0;
    std::size_t cut = buffer.size() - keep;
    while (cut > 0 && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

void writeStdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

StreamJsonEmitter::StreamJsonEmitter(Writer writer)
    : writer_(writer ? std::move(writer) : Writer(writeStdout)) {}

void StreamJsonEmitter::emitLocked(const json& event) {
    writer_(dumpJson(event) + "\n");
}

void StreamJsonEmitter::emitTextLocked(const char* type, std::string text) {
    if (text.empty()) return;
    emitLocked(json{{"type", type}, {"content", std::move(text)}});
}

void StreamJsonEmitter::processBuffer() {
    while (!buffer_.empty()) {
        const std::string_view tag = inThought_ ? kCloseTag : kOpenTag;
        const char* type = inThought_ ? "thinking_delta" : "content_delta";
        if (buffer_.size() < tag.size()) return;
        std::size_t p = buffer_.find(tag);
        if (p == std::string::npos) {
            std::size_t n = releasable(buffer_, tag.size() - 1);
            emitTextLocked(type, buffer_.substr(0, n));
            buffer_.erase(0, n);
            return;
        }
        emitTextLocked(type, buffer_.substr(0, p));
        if (inThought_) emitLocked(json{{"type", "thinking_done"}});
        inThought_ = !inThought_;
        buffer_.erase(0, p + tag.size());
    }
}

void StreamJsonEmitter::flushBuffer() {
    if (buffer_.empty()) return;
    if (inThought_) {
        emitTextLocked("thinking_delta", std::move(buffer_));
        emitLocked(json{{"type", "thinking_done"}});
        inThought_ = false;
    } else {
        emitTextLocked("content_delta", std::move(buffer_));
    }
    buffer_.clear();
}

void StreamJsonEmitter::onOutput(const std::string& piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_ += piece;
    processBuffer();
}

void StreamJsonEmitter::onToolStart(const std::string& id, const std::string& name,
                                    const std::string& arguments) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flushBuffer();
    }
    json args = parseJsonOrDiscarded(arguments);
    if (args.is_discarded()) args = arguments;
    json event{{"type", "tool_start"}, {"tool_call_id", id}, {"name", name}, {"arguments", std::move(args)}};
    std::lock_guard<std::mutex> lock(mutex_);
    emitLocked(event);
}

void StreamJsonEmitter::onToolResult(const std::string& id, const std::string& name, bool success,
                                     const std::string& result) {
    std::string shown =
        result.size() <= kToolDoneResultMax ? result : utf8Truncate(result, kToolDoneResultMax) + "...";
    json event{{"type", "tool_done"},
               {"tool_call_id", id},
               {"name", name},
               {"success", success},
               {"result", std::move(shown)}};
    std::lock_guard<std::mutex> lock(mutex_);
    emitLocked(event);
}

void StreamJsonEmitter::onUsage(const Usage& usage) {
    json event = usageEvent(usage);
    std::lock_guard<std::mutex> lock(mutex_);
    emitLocked(event);
}

void StreamJsonEmitter::finish(bool success) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushBuffer();
    emitLocked(json{{"type", "done"}, {"success", success}});
}

json usageEvent(const Usage& usage) {
    json event{{"type", "usage"},
               {"prompt_tokens", usage.prompt_tokens},
               {"completion_tokens", usage.completion_tokens},
               {"cached_tokens", usage.cached_tokens},
               {"reasoning_tokens", usage.reasoning_tokens},
               {"billable_prompt_tokens",
                usage.cached_tokens < usage.prompt_tokens ? usage.prompt_tokens - usage.cached_tokens : 0}};
    if (usage.prompt_tokens > 0) {
        event["cache_hit_rate"] =
            static_cast<double>(usage.cached_tokens) / static_cast<double>(usage.prompt_tokens);
    }
    return event;
}

json headlessSummary(const HeadlessTotals& totals, const std::string& session, bool success) {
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
    if (!session.empty()) summary["session"] = session;
    return summary;
}

}  // namespace kelvox
