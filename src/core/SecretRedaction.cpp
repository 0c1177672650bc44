/*
 * Makes copies of tool-call text that are fit to show or store. The "value" member of vault_store
 * arguments and of vault_retrieve results becomes kRedacted. Then, for every tool, the current
 * values of the server's secret environment variables are replaced as well. redactedConversation
 * applies these per-call functions across a message list: it pairs each tool message with the call
 * name recorded under its id, and it copies the list only when something changed.
 */
#include "core/SecretRedaction.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "core/Json.h"
#include "core/ProcessRunner.h"

namespace kelvox {

namespace {

// `text` with the object member "value" masked; text that is not a JSON
// object holding it is kept, except that unreadable arguments of a call that
// carries a secret are masked whole.
std::string maskValue(const std::string& text, bool maskUnreadable) {
    json parsed = parseJsonBoundedOrDiscarded(text);
    // Both callers pass true, so text that is not JSON becomes kRedacted whole. Empty text stays
    // empty.
    if (parsed.is_discarded()) return maskUnreadable && !text.empty() ? kRedacted : text;
    if (!parsed.is_object() || !parsed.contains("value")) return text;
    parsed["value"] = kRedacted;
    return dumpJson(parsed);
}

void replaceAll(std::string& text, const std::string& what) {
    // The search resumes after the inserted kRedacted, so text inside a mask is never searched
    // again. For example, "abcabc" with "abc" becomes "[redacted][redacted]".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + std::strlen(kRedacted)))
        text.replace(at, what.size(), kRedacted);
}

}  // namespace

std::string maskSecret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    // The next search starts past the three-character "***" just written, so the mask itself is
    // not rescanned.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

std::string maskServerSecrets(const std::string& text) {
    std::string out = text;
    for (const char* name : kChildSecretVariables) {
        // The value is read on each call, so the masks follow the environment as it is now.
        const char* value = std::getenv(name);
        if (value == nullptr || std::strlen(value) < kMinMaskedSecretLength) continue;
        const std::string raw(value);
        const std::string quoted = dumpJson(json(raw));
        replaceAll(out, raw);
        // The JSON-escaped form without its quotes catches a secret that holds quotes or
        // backslashes in output that is itself JSON.
        replaceAll(out, quoted.substr(1, quoted.size() - 2));
    }
    return out;
}

std::string redactedToolArguments(const std::string& tool, const std::string& arguments) {
    return maskServerSecrets(tool == "vault_store" ? maskValue(arguments, true) : arguments);
}

std::string redactedToolResult(const std::string& tool, const std::string& result) {
    return maskServerSecrets(tool == "vault_retrieve" ? maskValue(result, true) : result);
}

std::optional<std::vector<Message>> redactedConversation(const std::vector<Message>& messages) {
    // This stays empty until the first change, and it then becomes a full copy of `messages`.
    // Indices i and c therefore address the same entries in the copy.
    std::optional<std::vector<Message>> out;
    // The map is filled while scanning, so a tool message matches only a call seen at or before
    // it. A repeated id keeps the latest name.
    std::map<std::string, std::string> callNames;  // tool call id -> tool name
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        for (std::size_t c = 0; c < m.tool_calls.size(); ++c) {
            const ToolCall& call = m.tool_calls[c];
            callNames[call.id] = call.name;
            const std::string masked = redactedToolArguments(call.name, call.arguments);
            if (masked == call.arguments) continue;
            if (!out) out = messages;
            (*out)[i].tool_calls[c].arguments = masked;
        }
        // A tool message is masked only when the call named by its id was found.
        if (m.role != "tool" || !m.tool_call_id) continue;
        auto name = callNames.find(*m.tool_call_id);
        if (name == callNames.end()) continue;
        const std::string masked = redactedToolResult(name->second, m.content);
        if (masked == m.content) continue;
        if (!out) out = messages;
        (*out)[i].content = masked;
    }
    return out;
}

}  // namespace kelvox
