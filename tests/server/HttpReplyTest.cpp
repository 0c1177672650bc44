/*
 * Checks the reply helpers through an echo route on a test server. A malformed body gets a 400
 * whose JSON body holds only the error text. Well-formed requests get a JSON reply whose keys are
 * written in sorted order and whose invalid byte is replaced. The token in the reply is whatever
 * follows the exact, case-sensitive "Bearer " prefix.
 */
#include <gtest/gtest.h>

#include "core/Json.h"
#include "server/HttpReply.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class HttpReplyTest : public test::KelvoxTest {};

TEST_F(HttpReplyTest, RepliesAreSortedValidJsonAndBearerTokensTakeTheExactPrefix) {
    test::RouteTestServer srv;
    srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        json body = parseRequestJson(req);
        if (body.is_discarded()) return sendError(res, 400, "invalid JSON");
        sendJson(res, json{{"z", 1}, {"a", std::string("bad \xff byte")}, {"token", bearerToken(req)}});
    });
    srv.start();
    auto client = srv.client();

    auto bad = client->Post("/echo", "{nope", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, R"({"error":"invalid JSON"})");

    struct Case { const char* header; const char* token; };
    // A lowercase "bearer" yields an empty token, and a second space stays in the token, so only
    // the exact seven-character prefix is stripped.
    for (const Case& c : {Case{"Bearer abc", "abc"}, Case{"Bearer ", ""}, Case{"bearer abc", ""},
                          Case{"Bearer  x", " x"}}) {
        auto res = client->Post("/echo", {{"Authorization", c.header}}, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        json body = json::parse(res->body);
        EXPECT_EQ(body["token"], c.token) << c.header;
        // The object is built with "z" first, yet "a" sits at offset 1, right after the opening
        // brace, so keys are serialized in sorted order.
        EXPECT_EQ(res->body.find("\"a\""), 1u);
        // The lone 0xFF byte is not valid UTF-8, and it comes back as the three-byte replacement
        // character rather than failing the reply.
        EXPECT_EQ(body["a"], "bad \xEF\xBF\xBD byte");
    }
}

}  // namespace
}  // namespace kelvox
