/*
 * Tests the HTTP client against cpp-httplib servers that are bound to a free loopback port and
 * served on their own thread. The plain calls are checked for status, body, bearer header,
 * redirects, the body size limit and connection pooling. The streamed call is checked for
 * splitting lines across chunks, redirect rules, origin comparison and each way a held stream can
 * end. Each teardown closes idle pooled connections, then stops the server and joins its thread.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "core/HttpClient.h"

namespace kelvox {
namespace {

TEST(HttpClient, ReportsStatusBodyAndFailures) {
    httplib::Server server;
    server.Get("/get", [](const httplib::Request& req, httplib::Response& res) {
        // The handler echoes the Authorization header so the test can see exactly what token was
        // sent.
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
    // Binding to any port picks a free one. listen_after_bind blocks until stop, which is why it
    // runs on its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    HttpResult got = httpGet(base + "/get", "tok");
    EXPECT_EQ(got.status, 200);
    // The token tok is sent as Bearer tok, while an empty token sends no header and so echoes
    // nothing.
    EXPECT_EQ(got.body, "auth=Bearer tok");
    EXPECT_EQ(httpGet(base + "/get", "").body, "auth=");
    // The redirect to /get is followed, so the final status is 200 rather than 302.
    EXPECT_EQ(httpGet(base + "/moved", "").status, 200);
    HttpResult missing = httpGet(base + "/missing", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nope");
    // A 404 still returns its body, but ok() is false.
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(got.ok());

    HttpResult posted = httpPostJson(base + "/post", R"({"a":1})", "key", 5);
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body, R"(application/json|Bearer key|{"a":1})");
    EXPECT_EQ(httpPostJson(base + "/post", "{}", "", 5).body, "application/json||{}");

    closeIdleHttpConnections();
    server.stop();
    thread.join();
    // Once the server is stopped, a request fails with status 0 and a non-empty error instead of
    // throwing.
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
    // A limit equal to the body size still succeeds. One byte less fails with status 0 and a named
    // error, and any partial body kept stays within the limit.
    EXPECT_EQ(httpRequest(request).body.size(), 3000u);
    request.maxBodyBytes = 2999;
    HttpResult refused = httpRequest(request);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "response body larger than 2999 bytes");
    EXPECT_LE(refused.body.size(), 2999u);

    // Pooled requests one after the other come from one client port; others open their own.
    request.url = base + "/port";
    // /port echoes the client's source port, so an equal port across calls means the same TCP
    // connection was reused.
    request.reuseConnection = true;
    const std::string first = httpRequest(request).body;
    EXPECT_EQ(httpRequest(request).body, first);
    EXPECT_EQ(httpRequest(request).body, first);
    request.reuseConnection = false;
    // A request without pooling opens a new connection, and so comes from a different source port.
    EXPECT_NE(httpRequest(request).body, first);

    closeIdleHttpConnections();
    server.stop();
    thread.join();
}

// A loopback server for the streamed request: chunked lines, a stream that
// holds after its first line, redirects and an error answer.
class StreamServer {
public:
    StreamServer() {
        server_.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                // The pieces split lines across chunk boundaries: al+pha gives alpha, be+ta gives
                // beta, a lone newline gives an empty line, and gam+ma with no final newline must
                // still arrive as gamma when the stream ends.
                for (const char* piece : {"al", "pha\nbe", "ta\n\ngam", "ma"}) sink.write(piece, std::strlen(piece));
                sink.done();
                return true;
            });
        });
        server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                // The first call sends one line. Later calls wait up to 250 × 20 ms = 5 s unless
                // release_ is set, so the stream holds open after its first line.
                if (offset == 0) return sink.write("first\n", 6);
                for (int i = 0; i < 250 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sink.done();
                return true;
            });
        });
        server_.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
        });
        server_.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
            // A 303 answer to a POST, used by the case that expects the follow-up to become a GET.
            res.set_redirect("/auth", 303);
        });
        server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        server_.Get("/to-other-origin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://localhost:" + std::to_string(port_) + "/auth");
        });
        server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(R"({"error":{"message":"upstream broke"}})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StreamServer() {
        // Setting release_ first lets any held /held provider finish at once, instead of sleeping
        // out its 5 s before the server can stop.
        release_ = true;
        closeIdleHttpConnections();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    // Atomic because the server's thread reads it while the destructor writes it.
    std::atomic<bool> release_{false};
    std::thread thread_;
};

TEST(HttpStream, DeliversLinesAcrossChunksAndFollowsOnlyHttpRedirects) {
    StreamServer server;
    std::vector<std::string> lines;
    HttpStreamRequest request;
    request.url = server.url("/lines");
    request.onLine = [&lines](std::string_view line) { lines.emplace_back(line); };
    HttpStreamResult got = httpStream(request);
    EXPECT_TRUE(got.ok()) << got.error;
    // Lines arrive without their newline, and the empty line between beta and gamma is kept.
    EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));

    request.maxLineBytes = 4;
    lines.clear();
    // alpha is 5 bytes, so a 4-byte limit fails on the first line.
    EXPECT_EQ(httpStream(request).error, "Stream line longer than 4 bytes");

    struct Case {
        std::string method, url;
        std::vector<std::string> headers;
        int maxRedirects;
        std::int64_t status;
        std::string body;   // collected answer
        std::string error;  // empty: success
        // status is the last HTTP status seen, so redirect failures report 302, and answered stays
        // false when the redirect was refused.
        bool answered;      // an answer of any status arrived whole
    };
    const std::vector<Case> cases = {
        {"GET", "ftp://127.0.0.1/x", {}, 5, 0, "", "only http and https addresses are allowed", false},
        {"GET", "file:///etc/hostname", {}, 5, 0, "", "only http and https addresses are allowed", false},
        {"GET", server.url("/to-file"), {}, 5, 302, "", "redirect to a non-http address refused", false},
        // A POST answered with 303 continues as a GET on the same origin, key included.
        {"POST", server.url("/see-other"), {"Authorization: Bearer k"}, 5, 200, "auth=Bearer k", "", true},
        // Another origin never sees the key.
        {"GET", server.url("/to-other-origin"), {"Authorization: Bearer k"}, 5, 200, "auth=", "", true},
        {"GET", server.url("/to-other-origin"), {}, 0, 302, "", "HTTP 302: ", true},
        {"GET", server.url("/broken"), {}, 5, 500, R"({"error":{"message":"upstream broke"}})",
         "HTTP 500: upstream broke", true},
    };
    for (const Case& c : cases) {
        HttpStreamRequest call;
        call.method = c.method;
        call.url = c.url;
        call.headers = c.headers;
        call.maxRedirects = c.maxRedirects;
        const HttpStreamResult result = httpStream(call);
        EXPECT_EQ(result.status, c.status) << c.url;
        // Bodies of 302 answers are not compared.
        if (c.status != 302) EXPECT_EQ(result.body, c.body) << c.url;
        EXPECT_EQ(result.error, c.error) << c.url;
        EXPECT_EQ(result.answered, c.answered) << c.url;
    }
    // contentType comes from the answer's header, even when the status is an error.
    EXPECT_EQ(httpStream(HttpStreamRequest{.url = server.url("/broken")}).contentType, "application/json");
}

TEST(HttpStream, OriginsCompareSchemeHostAndPortOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://Example.ORG/a?b#c", "http://example.org:80"},
        {"HTTPS://user:pw@example.org:443/x", "https://example.org:443"},
        {"https://example.org:8443", "https://example.org:8443"},
        {"http://[::1]:9000/x", "http://[::1]:9000"},
        {"ftp://example.org/x", ""},
        {"/relative/path", ""},
        {"http://", ""},
    };
    // Scheme and host are lowercased; user info, path, query and fragment are dropped; and the
    // default port 80 or 443 is filled in. A non-http scheme or a missing host gives an empty
    // origin.
    for (const auto& [url, origin] : cases) EXPECT_EQ(urlOrigin(url), origin) << url;
}

TEST(HttpStream, CancelTimeLimitAndIdleTimeOutEndAHeldStreamPromptly) {
    StreamServer server;
    enum class End { Flag, Condition, Limit, Idle };
    struct Case {
        const char* name;
        End end;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cancel flag", End::Flag, "Cancelled"},
        {"cancel condition", End::Condition, "Cancelled"},
        {"time limit", End::Limit, "Timeout was reached"},
        {"idle", End::Idle, "Stream stalled: no data for 0.3 s"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> cancel{false};
        std::vector<std::string> lines;
        HttpStreamRequest request;
        request.url = server.url("/held");
        request.cancel = &cancel;
        // Ends the stream once onLine has stored a line, without touching the flag.
        if (c.end == End::Condition) request.cancelWhen = [&lines] { return !lines.empty(); };
        if (c.end == End::Limit) request.timeout = std::chrono::milliseconds(300);
        // Only the Idle case uses a short idle limit; 60 s keeps it from firing in the other
        // cases.
        request.idleTimeout = std::chrono::milliseconds(c.end == End::Idle ? 300 : 60000);
        request.onLine = [&](std::string_view line) {
            lines.emplace_back(line);
            if (c.end == End::Flag) cancel = true;
        };
        const auto start = std::chrono::steady_clock::now();
        const HttpStreamResult result = httpStream(request);
        // 2500 ms is well under the 5 s the server would hold, so the end must come from the
        // client side.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.cancelled, c.end == End::Flag || c.end == End::Condition) << c.name;
        EXPECT_EQ(result.idleTimedOut, c.end == End::Idle) << c.name;
        // The held answer never completes, so no case counts as answered, and each case gets
        // exactly the first line.
        EXPECT_FALSE(result.answered) << c.name;
        EXPECT_EQ(lines, std::vector<std::string>{"first"}) << c.name;
    }
}

}  // namespace
}  // namespace kelvox
