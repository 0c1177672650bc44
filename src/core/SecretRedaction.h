#pragma once
// Masks vault secrets in what is shown or stored about tool calls: the
// "value" argument of vault_store and the "value" member of vault_retrieve's
// result become "[redacted]" in tool events and saved sessions. The model
// itself still gets the real result of the call it made.
//
// The exact values of the server's own secrets (the variables of
// kChildSecretVariables, when at least kMinMaskedSecretLength long) are
// masked the same way in the arguments and results of every tool, should
// one of them reach a tool's output.
#include <optional>
#include <string>
#include <vector>

#include "core/Conversation.h"

namespace kelvox {

inline constexpr const char* kRedacted = "[redacted]";
// Shorter values are not masked: they would blot out ordinary text.
inline constexpr std::size_t kMinMaskedSecretLength = 6;

// `text` with every occurrence of a server secret's value (as it stands, or
// as JSON string content) replaced by kRedacted.
std::string maskServerSecrets(const std::string& text);

// `text` with every occurrence of `secret` replaced by "***" (a server may
// echo the key it was sent); `text` itself when `secret` is empty.
std::string maskSecret(std::string text, const std::string& secret);

// The arguments text as it may be shown or stored (unchanged for other tools).
std::string redactedToolArguments(const std::string& tool, const std::string& arguments);
// The result text as it may be shown or stored (unchanged for other tools).
std::string redactedToolResult(const std::string& tool, const std::string& result);
// The conversation with the secrets of its vault calls masked (tool results
// matched to their calls by id); nothing when there is nothing to mask.
std::optional<std::vector<Message>> redactedConversation(const std::vector<Message>& messages);

}  // namespace kelvox
