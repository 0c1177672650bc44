#include "server/routes/AgentRouteSupport.h"

#include "agent/XAIClient.h"
#include "core/Json.h"

namespace kelvox {

void requireObjectBody(const json& body) {
    if (!body.is_object()) throw BadRequestField("request body must be a JSON object");
}

std::string bodyString(const json& body, const char* key, std::string fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw BadRequestField(std::string(key) + " must be a string");
    return it->get<std::string>();
}

bool bodyBool(const json& body, const char* key, bool fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw BadRequestField(std::string(key) + " must be true or false");
    return it->get<bool>();
}

bool collectModelText(const std::string& apiKey, const std::string& chatUrl,
                      const std::vector<Message>& messages, const ChatOptions& options, std::string& text,
                      std::string* error) {
    XAIClient client(apiKey, chatUrl);
    XAIClient::StreamCallbacks callbacks;
    callbacks.onToken = [&text](const std::string& piece) { text += piece; };
    const bool ok = client.chatStream(messages, options, callbacks);
    if (error) *error = client.lastError();
    return ok;
}

std::string outerBraceSpan(const std::string& text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos || first >= last) return text;
    return text.substr(first, last - first + 1);
}

}  // namespace kelvox
