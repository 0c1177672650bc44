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

    server.stop();
    thread.join();
    HttpResult refused = httpGet(base + "/get", "");
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_EQ(httpPostJson(base + "/post", "{}", "", 2).status, 0);
    // Only http and https are spoken.
    EXPECT_EQ(httpGet("file:///etc/hostname", "").status, 0);
}

}  // namespace
}  // namespace kelvox
