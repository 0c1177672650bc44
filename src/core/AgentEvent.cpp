/*
 * Builds a tool call's outcome from its result text: repairs invalid UTF-8, parses once, and flags
 * failure only for an object with "error".
 */
#include "core/AgentEvent.h"

#include "core/Json.h"

namespace kelvox {

ToolOutcome ToolOutcome::fromText(std::string text) {
    ToolOutcome outcome;
    if (!isValidUtf8(text)) text = sanitizeUtf8(text);
    json parsed = parseJsonOrDiscarded(text);
    // A JSON array, a scalar or non-JSON text counts as success.
    outcome.success = !(parsed.is_object() && parsed.contains("error"));
    if (!parsed.is_discarded()) outcome.value = std::make_shared<const json>(std::move(parsed));
    outcome.text = std::move(text);
    return outcome;
}

}  // namespace kelvox
