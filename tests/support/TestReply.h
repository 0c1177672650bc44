#pragma once
// What a test keeps of an HTTP reply: the status, the raw body, the body
// parsed as JSON (null when it is not JSON) and the headers.
#include <httplib.h>

#include <string>

#include "core/Json.h"

namespace kelvox::test {

struct Reply {
    int status = 0;  // -1 when the request got no reply
    std::string raw;
    json body;
    httplib::Headers headers;
    // The first value of a reply header (names match in any case); empty when absent.
    std::string header(const std::string& name) const;
};

// The reply of a client call; status -1 and nothing else when it got none.
Reply reply(const httplib::Result& result);

}  // namespace kelvox::test
