#pragma once
// The one error a route handler throws to answer a client: its status and
// the text of the reply {"error": message}. The server's exception fail-safe
// turns it into that reply (and logs nothing for 4xx); any other exception
// that escapes a handler becomes 500 {"error":"internal error"} with the
// detail in the log only. Never put a secret or an absolute path of the
// server's into the message.
#include <stdexcept>
#include <string>

namespace kelvox {

class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace kelvox
