/*
 * Runs one streamed model request and gathers its text, and cuts the JSON object out of a model
 * answer; nothing is kept between calls.
 */
#include "server/routes/AgentRouteSupport.h"

#include "agent/XAIClient.h"
#include "core/Json.h"

namespace kelvox {

bool collectModelText(const std::string& apiKey, const std::string& chatUrl,
                      const std::vector<Message>& messages, const ChatOptions& options, std::string& text,
                      std::string* error) {
    XAIClient client(apiKey, chatUrl);
    XAIClient::StreamCallbacks callbacks;
    // Pieces are appended in arrival order, so `text` keeps whatever it held before the call.
    callbacks.onToken = [&text](const std::string& piece) { text += piece; };
    const bool ok = client.chatStream(messages, options, callbacks);
    // The error is copied on success too.
    if (error) *error = client.lastError();
    return ok;
}

std::string outerBraceSpan(const std::string& text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    // For "ok {\"a\":1} bye" first is 3 and last is 11, giving {"a":1}; when "}" comes before "{",
    // the text is returned unchanged.
    if (first == std::string::npos || last == std::string::npos || first >= last) return text;
    return text.substr(first, last - first + 1);
}

}  // namespace kelvox
