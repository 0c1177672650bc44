/*
 * Checks bindRoutes, which registers a list of method, path and handler rows on an httplib server.
 * A handler may be a plain function, one that also takes the ServerContext, or a member function
 * called on a shared object passed with the rows. HttpError and body-reading failures thrown by a
 * handler become JSON error replies with their status. A member row without an object of its class
 * is rejected with logic_error when the routes are bound, not when a request arrives.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/Json.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class RouteTableTest : public test::KelvoxTest {};

// A route object with state of its own, as the auth and settings routes have.
class Counter {
public:
    // count_ lives in the one shared Counter, so successive calls see 1 and then 2.
    void bump(const httplib::Request&, httplib::Response& res) { sendJson(res, json{{"count", ++count_}}); }

private:
    int count_ = 0;
};
class Other {
public:
    void any(const httplib::Request&, httplib::Response&) {}
};

void specific(const httplib::Request&, httplib::Response& res) {
    sendJson(res, json{{"route", "specific"}});
}
void general(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the (.+) capture from the path. port reports whether the context's actualPort
    // holds a value above 0.
    sendJson(res, json{{"route", "general"}, {"port", ctx.actualPort->load() > 0}, {"id", req.matches[1].str()}});
}
void echoName(const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    const std::string name = body.string("name");
    if (name == "taken") throw HttpError(409, "name taken");
    sendJson(res, json{{"name", name}});
}

TEST_F(RouteTableTest, RowsBindInOrderWithTheirContextOrObjectAndHandlerErrorsBecomeReplies) {
    test::RouteTestServer srv([](httplib::Server& server, ServerContext ctx) {
        // Rows register in order, so /items/special is matched before the /items/(.+) pattern,
        // which would also match it.
        bindRoutes(server, ctx,
                   {
                       {Method::Get, "/items/special", specific},
                       {Method::Get, "/items/(.+)", general},
                       {Method::Put, "/items", echoName},
                   });
        bindRoutes(server, ctx, {{Method::Post, "/count", &Counter::bump}}, std::make_shared<Counter>());
    });
    EXPECT_EQ(srv.get("/items/special").body, (json{{"route", "specific"}}));
    EXPECT_EQ(srv.get("/items/7").body, (json{{"route", "general"}, {"port", true}, {"id", "7"}}));
    EXPECT_EQ(srv.post("/count", json::object()).body, (json{{"count", 1}}));
    EXPECT_EQ(srv.post("/count", json::object()).body, (json{{"count", 2}}));

    struct Case {
        const char* body;
        int status;
        json reply;
    };
    // A thrown HttpError keeps its own status and message. JsonBody failures answer 400 with the
    // reader's message, such as the missing-field text for "{}".
    for (const Case& c : {Case{R"({"name":"a"})", 200, {{"name", "a"}}},
                          Case{R"({"name":"taken"})", 409, {{"error", "name taken"}}},
                          Case{R"({"name":1})", 400, {{"error", "name must be a string"}}},
                          Case{"{}", 400, {{"error", "name is required"}}},
                          Case{"{", 400, {{"error", "invalid JSON"}}}}) {
        const test::Reply r = srv.putRaw("/items", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
}

TEST_F(RouteTableTest, AMemberRowWithoutItsObjectIsRefusedAtSetUp) {
    httplib::Server server;
    // Both a missing object and an object of another class fail at bind time.
    EXPECT_THROW(bindRoutes(server, ServerContext{}, {{Method::Get, "/x", &Counter::bump}}), std::logic_error);
    EXPECT_THROW(bindRoutes(server, ServerContext{}, {{Method::Get, "/x", &Counter::bump}},
                            std::make_shared<Other>()),
                 std::logic_error);
}

}  // namespace
}  // namespace kelvox
