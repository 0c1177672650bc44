#pragma once
// Masks vault secrets in what is shown or stored about tool calls: the
// "value" argument of vault_store and the "value" member of vault_retrieve's
// result become "[redacted]" in tool events and saved sessions. The model
// itself still gets the real result of the call it made.
#include <optional>
#include <string>
#include <vector>

#include "core/Conversation.h"

namespace kelvox {

inline constexpr const char* kRedacted = "[redacted]";

// The arguments text as it may be shown or stored (unchanged for other tools).
std::string redactedToolArguments(const std::string& tool, const std::string& arguments);
// The result text as it may be shown or stored (unchanged for other tools).
std::string redactedToolResult(const std::string& tool, const std::string& result);
// The conversation with the secrets of its vault calls masked (tool results
// matched to their calls by id); nothing when there is nothing to mask.
std::optional<std::vector<Message>> redactedConversation(const std::vector<Message>& messages);

}  // namespace kelvox
