/*
 * Wraps the client of a RouteTestServer so route tests can send GET, DELETE, POST and PUT with an
 * optional bearer token and get a Reply back. The json overloads serialize with dumpJson and hand
 * off to the raw ones, which also let a test send malformed bodies. Every call goes through wrap,
 * which copies status, body and headers from the result.
 */
#pragma once
// Short request helpers for route tests: each call returns the status, the
// raw body, the body parsed as JSON (null when it is not JSON) and the reply
// headers. A failed connection fails the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "core/Json.h"
#include "support/RouteTestServer.h"

namespace kelvox::test {

struct Reply {
    int status = 0;
    std::string raw;
    json body;
    httplib::Headers headers;
    // Returns the first value stored under name, or an empty string when the reply has no such
    // header.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class RouteCalls {
public:
    explicit RouteCalls(RouteTestServer& srv) : srv_(srv) {}

    Reply get(const std::string& path, const std::string& token = {}) {
        return wrap(srv_.client()->Get(path, headers(token)));
    }
    Reply del(const std::string& path, const std::string& token = {}) {
        return wrap(srv_.client()->Delete(path, headers(token)));
    }
    Reply post(const std::string& path, const json& body, const std::string& token = {}) {
        return postRaw(path, dumpJson(body), token);
    }
    Reply postRaw(const std::string& path, const std::string& body, const std::string& token = {}) {
        return wrap(srv_.client()->Post(path, headers(token), body, "application/json"));
    }
    Reply put(const std::string& path, const json& body, const std::string& token = {}) {
        return putRaw(path, dumpJson(body), token);
    }
    Reply putRaw(const std::string& path, const std::string& body, const std::string& token = {}) {
        return wrap(srv_.client()->Put(path, headers(token), body, "application/json"));
    }

private:
    static httplib::Headers headers(const std::string& token) {
        httplib::Headers h;
        // An empty token sends no Authorization header, so callers pass {} for an unauthenticated
        // request.
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return h;
    }
    static Reply wrap(const httplib::Result& result) {
        Reply reply;
        EXPECT_TRUE(result) << "request failed: " << httplib::to_string(result.error());
        // After a failed request the Reply keeps status 0 and a null body, so follow-on checks
        // fail instead of crashing.
        if (!result) return reply;
        reply.status = result->status;
        reply.raw = result->body;
        reply.headers = result->headers;
        reply.body = parseJsonOrDiscarded(result->body);
        if (reply.body.is_discarded()) reply.body = nullptr;
        return reply;
    }

    // Held by reference, so the RouteTestServer must outlive this object.
    RouteTestServer& srv_;
};

}  // namespace kelvox::test
