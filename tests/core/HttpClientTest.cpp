#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/HttpClient.h"

namespace kelvox {
namespace {

TEST(HttpClient, ReportsStatusBodyAndFailures) {
    httplib::Server server;
    server.Get("/get", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/get"); });
    server.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.get_header_value("Content-Type") + "|" + req.get_header_value("Authorization") +
                            "|" + req.body,
                        "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    HttpResult got = httpGet(base + "/get", "tok");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "auth=Bearer tok");
    EXPECT_EQ(httpGet(base + "/get", "").body, "auth=");
    EXPECT_EQ(httpGet(base + "/moved", "").status, 200);
    HttpResult missing = httpGet(base + "/missing", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nope");
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(got.ok());

    HttpResult posted = httpPostJson(base + "/post", R"({"a":1})", "key", 5);
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, R"(application/json|Bearer key|{"a":1})");
    EXPECT_EQ(httpPostJson(base + "/post", "{}", "", 5).body, "application/json||{}");

    closeIdleHttpConnections();
    server.stop();
    thread.join();
    HttpResult refused = httpGet(base + "/get", "");
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_EQ(httpPostJson(base + "/post", "{}", "", 2).status, 0);
    // Only http and https are spoken.
    EXPECT_EQ(httpGet("file:///etc/hostname", "").status, 0);
}

TEST(HttpClient, BoundsTheBodyAndReusesPooledConnections) {
    httplib::Server server;
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3000, 'x'), "text/plain");
    });
    server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    HttpRequest request;
    request.url = base + "/big";
    request.maxBodyBytes = 3000;
    EXPECT_EQ(httpRequest(request).body.size(), 3000u);
    request.maxBodyBytes = 2999;
    HttpResult refused = httpRequest(request);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "response body larger than 2999 bytes");
    EXPECT_LE(refused.body.size(), 2999u);

    // Pooled requests one after the other come from one client port; others open their own.
    request.url = base + "/port";
    request.reuseConnection = true;
    const std::string first = httpRequest(request).body;
    EXPECT_EQ(httpRequest(request).body, first);
    EXPECT_EQ(httpRequest(request).body, first);
    request.reuseConnection = false;
    EXPECT_NE(httpRequest(request).body, first);

    closeIdleHttpConnections();
    server.stop();
    thread.join();
}

}  // namespace
}  // namespace kelvox
