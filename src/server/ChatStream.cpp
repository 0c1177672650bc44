#include "server/ChatStream.h"

#include <type_traits>
#include <utility>

#include "core/Json.h"

namespace kelvox {

namespace {

constexpr std::size_t kToolResultCap = 4000;

json textEvent(const char* type, const std::string& text) {
    return json{{"type", type}, {"content", text}};
}

// A run that ended before (or without) an agent run counts no tokens.
json doneJson(const event::Done& e) {
    json done = {{"type", "done"},     {"success", e.success}, {"cancelled", e.cancelled},
                 {"session", e.session}, {"prompt_tokens", 0},   {"completion_tokens", 0}};
    if (!e.usage) return done;
    const Usage& u = *e.usage;
    done["prompt_tokens"] = u.prompt_tokens;
    done["completion_tokens"] = u.completion_tokens;
    done["cached_tokens"] = u.cached_tokens;
    done["reasoning_tokens"] = u.reasoning_tokens;
    done["cache_hit_percent"] = u.prompt_tokens ? u.cached_tokens * 100 / u.prompt_tokens : 0;
    return done;
}

}  // namespace

std::string capToolResult(const std::string& result) {
    if (result.size() <= kToolResultCap) return result;
    return utf8Truncate(result, kToolResultCap) + "...";
}

json usageEventJson(const Usage& u) {
    const std::uint64_t billable = u.cached_tokens < u.prompt_tokens ? u.prompt_tokens - u.cached_tokens : 0;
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
            } else if constexpr (std::is_same_v<T, event::SessionStart>) {
                return json{{"type", "session_init"}, {"session", e.session}};
            } else if constexpr (std::is_same_v<T, event::AskUser>) {
                return json{{"type", "ask_user"}, {"question", e.question}};
            } else if constexpr (std::is_same_v<T, event::RunError>) {
                return textEvent("content_delta", "*Error: " + e.message + "*");
            } else if constexpr (std::is_same_v<T, event::Done>) {
                return doneJson(e);
            } else {
                return json();  // ContextWarning
            }
        },
        event);
}

}  // namespace kelvox
