/*
 * Checks how JsonBody reads a request body. errorOf parses a body with JsonBody::parse, passes it
 * to a reader lambda, checks that any HttpError has status 400, and returns its message, or an
 * empty string when every read passes. The table runs one reader over five field kinds, so each
 * row fails on the first field that has the wrong type or range. The second test covers successful
 * reads, defaults for absent keys and a blank body.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "server/HttpError.h"
#include "server/RequestBody.h"

namespace kelvox {
namespace {

// The reader's message for `body`, or "" when it reads without error.
template <typename Read>
std::string errorOf(const std::string& body, Read read) {
    // Only the body is set. An exception other than HttpError is not caught here, so it escapes
    // errorOf and fails the test.
    httplib::Request req;
    req.body = body;
    try {
        read(JsonBody::parse(req));
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        return e.what();
    }
    return "";
}

TEST(RequestBodyTest, WrongTypesAnswerTheirOwnMessage) {
    struct Case {
        const char* body;
        std::string expected;
    };
    auto readAll = [](const JsonBody& b) {
        b.optString("name");
        b.boolean("flag", false);
        b.integer("count", 0, 1, 10);
        b.strings("tags");
        b.optObject("config");
    };
    // Reads run in readAll's order, and each row gets exactly one field wrong. 2.5 is refused as
    // not an integer, but 3.0 in the last row is accepted. The largest unsigned 64-bit value is
    // reported as out of range, not as a wrong type. A null name counts as absent for optString.
    const Case cases[] = {
        {"{", "invalid JSON"},
        {"[1]", "request body must be a JSON object"},
        {"\"x\"", "request body must be a JSON object"},
        {R"({"name":5})", "name must be a string"},
        {R"({"flag":"yes"})", "flag must be a boolean"},
        {R"({"count":"3"})", "count must be an integer"},
        {R"({"count":2.5})", "count must be an integer"},
        {R"({"count":11})", "count must be between 1 and 10"},
        {R"({"count":18446744073709551615})", "count must be between 1 and 10"},
        {R"({"tags":"a"})", "tags must be a list of strings"},
        {R"({"tags":["a",1]})", "tags must be a list of strings"},
        {R"({"config":[]})", "config must be an object"},
        {R"({"name":null,"flag":true,"count":3.0,"tags":["a"],"config":{}})", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.body, readAll), c.expected) << c.body;
}

TEST(RequestBodyTest, ReadsValuesAndFallbacks) {
    httplib::Request req;
    req.body = R"({"name":"n","count":4,"tags":["x","y"]})";
    JsonBody body = JsonBody::parse(req);
    EXPECT_EQ(body.string("name"), "n");
    EXPECT_EQ(body.stringOr("other", "d"), "d");
    EXPECT_EQ(body.integer("count", 0, 0, 9), 4);
    EXPECT_EQ(body.integer("missing", 7, 0, 9), 7);
    EXPECT_EQ(body.strings("tags"), (std::vector<std::string>{"x", "y"}));
    EXPECT_THROW(body.string("missing"), HttpError);

    // A whitespace-only body gives parseOrEmpty an object with no keys instead of a failure.
    req.body = "  ";
    EXPECT_FALSE(JsonBody::parseOrEmpty(req).has("anything"));
}

}  // namespace
}  // namespace kelvox
