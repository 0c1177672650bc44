#include "support/TestReply.h"

namespace kelvox::test {

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Reply reply(const httplib::Result& result) {
    Reply out;
    if (!result) {
        out.status = -1;
        return out;
    }
    out.status = result->status;
    out.raw = result->body;
    out.headers = result->headers;
    out.body = parseJsonOrDiscarded(result->body);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

}  // namespace kelvox::test
