#pragma once
// Helpers shared by the tool routes and the system routes: strict readers of
// request-body members (a member of the wrong JSON type is the client's
// fault and is answered 400), one model call that collects the answer text,
// and the span of a model answer that holds its JSON object.
//
// Stateless; any thread may call them.
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Conversation.h"
#include "core/JsonFwd.h"
#include "server/HttpReply.h"

namespace kelvox {

// A request body or member of the wrong shape; its text is the reply's error.
class BadRequestField : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws BadRequestField unless `body` is a JSON object.
void requireObjectBody(const json& body);
// Member `key` of the object `body`: the fallback when absent or null,
// BadRequestField when of another type.
std::string bodyString(const json& body, const char* key, std::string fallback = {});
bool bodyBool(const json& body, const char* key, bool fallback);

// Wraps a handler so that a BadRequestField it throws becomes 400 {"error"}.
template <typename Handler>
httplib::Server::Handler answeringBadFields(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const BadRequestField& e) {
            sendError(res, 400, e.what());
        }
    };
}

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
