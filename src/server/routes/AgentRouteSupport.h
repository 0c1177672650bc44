#pragma once
// Helpers shared by the tool routes and the system routes: one model call
// that collects the answer text, and the span of a model answer that holds
// its JSON object.
//
// Stateless; any thread may call them.
#include <string>
#include <vector>

#include "core/Conversation.h"
#include "core/JsonFwd.h"

namespace kelvox {

// One streamed chat-completions request without tools; every text piece
// (reasoning too, between "<thought>" and "</thought>") is appended to
// `text`. Returns what XAIClient::chatStream returns; `error` gets the
// client's last error.
bool collectModelText(const std::string& apiKey, const std::string& chatUrl,
                      const std::vector<Message>& messages, const ChatOptions& options, std::string& text,
                      std::string* error = nullptr);

// The text from the first "{" to the last "}" when the first comes before
// the last; otherwise the whole text.
std::string outerBraceSpan(const std::string& text);

}  // namespace kelvox
