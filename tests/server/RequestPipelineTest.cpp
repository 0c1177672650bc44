/*
 * Runs the request pipeline end to end against a live RouteTestServer. It covers the pre-routing
 * handler (preflights, the sign-in gate and the local/same-origin checks), the JSON error
 * handlers, the exact-route table, gzip for API replies, and the response logger that writes
 * failures to LogBuffer. SetUp wraps stub routes in these pieces before starting the server, and
 * closeGate shuts the gate by adding a password account and a session. Logging happens after each
 * reply is written, so log checks either poll or use one kept-alive connection, where the next
 * request is read only once the logger has run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/StopToken.h"
#include "security/MasterKeyManager.h"
#include "server/ExactRoutes.h"
#include "server/HttpReply.h"
#include "server/RequestPipeline.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// A route test server with the whole pipeline and a handful of routes that
// answer "served" with 200, one that throws, and one that answers 500.
class RequestPipelineTest : public test::KelvoxTest {
protected:
    // LogBuffer is cleared first so each test counts only the entries its own requests produce.
    void SetUp() override {
        KelvoxTest::SetUp();
        LogBuffer::instance().clear();
        httplib::Server& server = srv.server();
        installPreRoutingHandler(server, &srv.keyManager, "127.0.0.1", &exact);
        installErrorHandlers(server);
        auto served = [](const httplib::Request&, httplib::Response& res) { sendJson(res, json{{"ok", true}}); };
        // Every stub path is registered for both GET and POST and answers 200 with {"ok":true}.
        // Any other status a test sees on these paths therefore comes from the pipeline.
        for (const char* path : {"/api/thing", "/api/health", "/api/auth/status", "/api/auth/status/x",
                                 "/api/auth/login", "/api/auth/accounts", "/api/auth/me", "/api/relay/poll",
                                 "/api/relay/clients", "/api/mesh/sync", "/api/apps/shop/db/query",
                                 "/api/apps/shop/main/query", "/api/apps/shop/db", "/api/apps/shop/files",
                                 "/page"}) {
            server.Get(path, served);
            server.Post(path, served);
        }
        // This text must never reach the reply or the log; later tests search for it.
        server.Get("/api/boom", [](const httplib::Request&, httplib::Response&) -> void {
            throw std::runtime_error("secret detail 42");
        });
        // Answers 500 through sendError without throwing, so the logger sees a failure status that
        // no exception caused.
        server.Post("/api/fail", [](const httplib::Request&, httplib::Response& res) { sendError(res, 500, "x"); });
        // A pattern registered first would answer the polled path, but the
        // exact table is asked before the pattern list.
        server.Get("/api/pol.*", [](const httplib::Request&, httplib::Response& res) {
            sendJson(res, json{{"by", "pattern"}});
        });
        registerExactGet(server, &exact, "/api/polled", [](const httplib::Request&, httplib::Response& res) {
            sendJson(res, json{{"by", "exact"}});
        });
        // Each reply is exactly its size in bytes, because the wrapper {"text":"..."} adds 11
        // characters; /api/reply1000 carries 989 letters. This puts one reply below the 1400-byte
        // gzip threshold and one exactly at it.
        for (std::size_t size : {1000, 1400, 20000}) {
            server.Get("/api/reply" + std::to_string(size), [size](const httplib::Request&, httplib::Response& res) {
                sendJson(res, json{{"text", std::string(size - 11, 'a')}});
            });
        }
        // A text/html page outside /api/ that is larger than the threshold, so the Brotli row of
        // the gzip test reaches the library's own compression.
        server.Get("/page/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(20000, 'p'), "text/html");
        });
        // Registered before the catch-all page route, so an unknown /api/ path gets the JSON 404
        // rather than the page body. The catch-all is GET only, so other methods on page paths
        // find no route.
        registerApiNotFound(server);
        server.Get("/.+", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/html"); });
        installResponseLogger(server);
        srv.start();
    }

    // Status of a GET with the given headers.
    int status(const std::string& path, const httplib::Headers& headers = {}) {
        // Returns -1 when no response arrived, so a dropped connection fails the equality check
        // instead of dereferencing an empty result.
        auto res = srv.client()->Get(path.c_str(), headers);
        return res ? res->status : -1;
    }

    void closeGate() {
        // An administrator with a password is what closes the gate. The session made for it is the
        // bearer value the tests use to get past the closed gate.
        ASSERT_TRUE(MasterKeyManager::createAccount("admin", "admin-password", true));
        token = srv.keyManager.createSession("admin");
        ASSERT_FALSE(token.empty());
    }

    // Declared before srv, so srv is destroyed first. The pre-routing handler keeps a pointer to
    // this table.
    ExactRoutes exact;  // outlives the server
    test::RouteTestServer srv;
    std::string token;
};

// Paths with no route also get the 204, so the answer comes from the pre-routing handler, not from
// a route, and the closed gate does not stop it.
TEST_F(RequestPipelineTest, PreflightAnswers204WithCorsHeadersOnAnyPathEvenWhenClosed) {
    closeGate();
    for (const char* path : {"/api/thing", "/anything", "/api/nowhere"}) {
        auto res = srv.client()->Options(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 204) << path;
        EXPECT_EQ(res->body, "");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    }
    EXPECT_EQ(LogBuffer::instance().size(), 0u);
}

TEST_F(RequestPipelineTest, ClosedGateDemandsTheExactBearerFormExceptOnExactExemptPaths) {
    closeGate();
    struct Case {
        std::string path;
        std::string authorization;
        int status;
    };
    // The rows show that exemptions match whole paths, that the scheme word is case-sensitive and
    // takes exactly one space, that an unknown session is refused like a missing one, and that app
    // token paths need no bearer.
    const Case cases[] = {
        {"/api/thing", "", 401},
        {"/api/thing", "Bearer " + token, 200},
        {"/api/thing", "Bearer ", 401},
        {"/api/thing", "Bearer", 401},
        {"/api/thing", "bearer " + token, 401},
        {"/api/thing", "Bearer  " + token, 401},  // nothing trimmed
        {"/api/thing", "Bearer not-a-session", 401},
        {"/api/health", "", 200},
        {"/api/auth/status", "", 200},
        {"/api/auth/status/x", "", 401},  // exact, not a prefix
        {"/api/auth/me", "", 401},
        {"/api/auth/login", "", 200},
        {"/api/auth/accounts", "", 200},
        {"/api/relay/poll", "", 200},
        {"/api/relay/clients", "", 401},
        {"/api/mesh/sync", "", 401},
        {"/api/apps/shop/db/query", "", 200},
        {"/api/apps/shop/main/query", "", 200},
        {"/api/apps/shop/db", "", 401},
        {"/api/apps/shop/files", "", 401},
        {"/page", "", 200},  // never gated
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        // An empty authorization sends no header at all. This differs from the "Bearer " row,
        // where the header exists but the token is empty.
        if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
        auto res = srv.client()->Get(c.path.c_str(), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.path << " [" << c.authorization << "]";
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        // Every refusal carries this same body, whether the header was missing, malformed or named
        // an unknown session.
        if (c.status == 401) {
            EXPECT_EQ(res->body, R"({"error":"authentication required"})");
        }
    }
    // A refusal is a warn event of category "http"; the further ones of this
    // peer within the minute are folded into a count. The logger runs after
    // the reply is written, so the last ones may still be on their way.
    auto countRefusals = [] {
        int refusals = 0;
        for (const json& e : LogBuffer::instance().getEntries(100, 0)) {
            if (e["details"].value("status", 0) == 401) {
                ++refusals;
                EXPECT_EQ(e["level"], "warn");
                EXPECT_EQ(e["category"], "http");
            }
        }
        return refusals;
    };
    // Polls up to ten seconds for the first refusal to be logged, then waits 200 ms more so any
    // extra entries would have arrived. The twelve refusals in the table must still leave a single
    // entry.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countRefusals() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countRefusals(), 1);
}

TEST_F(RequestPipelineTest, OpenGateServesOnlyLocalSameOriginCallers) {
    // An account without a password keeps the gate open.
    ASSERT_TRUE(MasterKeyManager::createAccount("admin", "", true));
    // The server's own origin, built from the loopback address and the port it actually got.
    const std::string own = "http://127.0.0.1:" + std::to_string(srv.port());
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // With the gate open, a request passes only when its Host is local and any Origin is the
    // server's own. /api/health and /api/auth/status skip the Host check, but health still checks
    // Origin. App token paths skip both checks, and pages are not checked at all.
    const Case cases[] = {
        {"/api/thing", {}, 200},
        {"/api/thing", {{"Origin", own}}, 200},
        {"/api/thing", {{"Host", "localhost:1234"}}, 200},
        {"/api/thing", {{"Host", "[::1]:1234"}}, 200},
        {"/api/thing", {{"Origin", "http://evil.example"}}, 403},
        {"/api/thing", {{"Origin", "null"}}, 403},
        {"/api/thing", {{"Host", "evil.example:80"}}, 403},  // DNS rebinding
        {"/api/auth/accounts", {{"Host", "evil.example"}}, 403},
        {"/api/health", {{"Host", "evil.example"}}, 200},
        {"/api/auth/status", {{"Host", "evil.example"}}, 200},
        {"/api/health", {{"Origin", "http://evil.example"}}, 403},
        {"/api/apps/shop/db/query", {{"Origin", "null"}, {"Host", "evil.example"}}, 200},
        {"/page", {{"Origin", "http://evil.example"}, {"Host", "evil.example"}}, 200},
    };
    for (const Case& c : cases) {
        auto res = srv.client()->Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(res);
        // Only the first header value is printed, which is enough to tell the rows apart in a
        // failure message.
        EXPECT_EQ(res->status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
        if (c.status == 403) {
            json body = json::parse(res->body);
            // A row may fail either the Host check or the Origin check, so either message is
            // accepted here. The request after the loop pins which message a bad Host gets.
            EXPECT_TRUE(body["error"] == std::string(kOpenGateRefusal) ||
                        body["error"] == std::string(kCrossOriginRefusal))
                << res->body;
        }
    }
    auto refused = srv.client()->Get("/api/thing", {{"Host", "evil.example"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, json({{"error", std::string(kOpenGateRefusal)}}).dump());
}

TEST_F(RequestPipelineTest, LocalCallerChecksCoverAddressesAndHostHeaders) {
    for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopbackAddress(address)) << address;
    for (const char* address : {"10.0.0.1", "::ffff:10.0.0.1", "128.0.0.1", "", "localhost", "::2"})
        EXPECT_FALSE(isLoopbackAddress(address)) << address;

    struct Case {
        const char* host;
        const char* bound;
        bool local;
    };
    for (const Case& c : {Case{"localhost", "0.0.0.0", true}, Case{"LOCALHOST:8080", "0.0.0.0", true},
                          Case{"127.0.0.1:80", "0.0.0.0", true}, Case{"[::1]:80", "::", true},
                          Case{"192.168.1.5:8080", "192.168.1.5", true}, Case{"0.0.0.0:8080", "0.0.0.0", false},
                          Case{"evil.example", "0.0.0.0", false}, Case{"", "0.0.0.0", false},
                          Case{"localhost.evil.example", "0.0.0.0", false}})
        EXPECT_EQ(isLocalHostHeader(c.host, c.bound), c.local) << c.host << " bound " << c.bound;

    // isAppTokenPath wants /api/apps/, one non-empty segment, then exactly db/query, db/execute,
    // db/schema, db/export or main/query, with nothing after.
    for (const char* path : {"/api/apps/a/db/query", "/api/apps/a/db/execute", "/api/apps/a/db/schema",
                             "/api/apps/a/db/export", "/api/apps/a/main/query"})
        EXPECT_TRUE(isAppTokenPath(path)) << path;
    for (const char* path : {"/api/apps//db/query", "/api/apps/a/db", "/api/apps/a/db/query/x", "/api/apps/a/agent",
                             "/api/apps/a/b/db/query", "/api/apps/"})
        EXPECT_FALSE(isAppTokenPath(path)) << path;
}

// The escaped runtime_error becomes a fixed internal error body. The library's EXCEPTION_WHAT
// header stays empty so the message does not leak, and the CORS header is still set on the error
// reply.
TEST_F(RequestPipelineTest, EscapedExceptionsAndUnknownApiPathsAnswerJson) {
    auto boom = srv.client()->Get("/api/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, R"({"error":"internal error"})");
    EXPECT_EQ(boom->get_header_value("EXCEPTION_WHAT"), "");
    EXPECT_EQ(boom->get_header_value("Access-Control-Allow-Origin"), "*");

    // Sent through send() so PUT and DELETE, which have no stub on this path, are covered too.
    // Every method gets the same JSON 404.
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/api/nowhere";
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        ASSERT_TRUE(srv.client()->send(req, res, error));
        EXPECT_EQ(res.status, 404) << method;
        EXPECT_EQ(res.body, R"({"error":"not found"})") << method;
    }
    // Outside /api/ the page routes keep their own answers.
    auto page = srv.client()->Get("/somewhere");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "page");
}

TEST_F(RequestPipelineTest, ResponseLoggerRecordsFailuresByStatusAndPath) {
    // One kept-alive connection: its requests are served in turn, and the
    // logger of each has run before the next is read.
    auto client = srv.client();
    client->set_keep_alive(true);
    client->Get("/api/boom");                         // 500: error
    client->Post("/api/fail", "{}", "text/plain");    // 500: error
    client->Post("/api/nowhere", "{}", "text/plain"); // 404 on /api/: warn
    client->Get("/ui/missing.css");                   // page route, 200: nothing
    client->Put("/ui/missing.css", "", "text/plain"); // 404 under /ui/: nothing
    client->Put("/apps/x/y", "", "text/plain");       // 404 elsewhere: nothing
    // The catch-all page route answers this with 200, so it adds no entry. It only makes sure the
    // logger of the PUT before it has finished before the entries are read.
    client->Get("/favicon.ico");
    json entries = LogBuffer::instance().getEntries(100, 0);
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    // Newest first.
    EXPECT_EQ(entries[0]["message"], "POST /api/nowhere -> HTTP 404");
    EXPECT_EQ(entries[0]["level"], "warn");
    EXPECT_EQ(entries[1]["message"], "POST /api/fail -> HTTP 500");
    EXPECT_EQ(entries[1]["level"], "error");
    // Details hold method, path and status only. The search below checks that the exception's text
    // never reaches the log.
    EXPECT_EQ(entries[1]["details"], (json{{"method", "POST"}, {"path", "/api/fail"}, {"status", 500}}));
    EXPECT_EQ(entries[2]["message"], "GET /api/boom -> HTTP 500");
    EXPECT_EQ(entries[2]["category"], "http");
    EXPECT_EQ(entries.dump().find("secret detail"), std::string::npos);
}

// Refusals are folded per peer. The first 401 is logged, later ones from the same client inside
// the window only raise a count, and that count is written with the first refusal after the
// window.
TEST_F(RequestPipelineTest, RepeatedRefusalsOfOnePeerAreFoldedAndPathsCut) {
    closeGate();
    auto client = srv.client();
    client->set_keep_alive(true);
    // 2005 characters long, so the logged path has to be cut.
    const std::string longPath = "/api/" + std::string(2000, 'p');
    client->Get(longPath.c_str());  // 401: recorded, its path cut
    for (int i = 0; i < 50; ++i) client->Get("/api/thing");  // 401 again: counted only
    client->Get("/api/thing", {{"Authorization", "Bearer " + token}});
    client->Get("/api/nowhere", {{"Authorization", "Bearer " + token}});  // 404: a status of its own
    // The logger runs after a reply is written; the next request on the same
    // connection is read only once it has.
    client->Get("/api/thing", {{"Authorization", "Bearer " + token}});
    json entries = LogBuffer::instance().getEntries(100, 0);
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[0]["message"], "GET /api/nowhere -> HTTP 404");
    // The cut keeps 256 characters: the five of /api/ and 251 letters.
    const std::string cut = "/api/" + std::string(251, 'p');
    EXPECT_EQ(entries[1]["message"], "GET " + cut + " -> HTTP 401");
    EXPECT_EQ(entries[1]["details"], (json{{"method", "GET"}, {"path", cut}, {"status", 401}}));

    // Once the window has passed, the next refusal is recorded with the count.
    setLoopTimeScaleForTesting(600);  // the minute becomes 100 ms
    // With the scale, 60000 ms divided by 600 gives a 100 ms window. Sleeping 150 ms puts the next
    // refusal past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto after = client->Get("/api/thing");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
    client->Get("/api/thing", {{"Authorization", "Bearer " + token}});  // the logger above has run
    setLoopTimeScaleForTesting(0);
    entries = LogBuffer::instance().getEntries(100, 0);
    ASSERT_EQ(entries.size(), 3u) << entries.dump();
    // folded is 50: the /api/thing refusals that were only counted after the long-path one was
    // logged. The logged refusal itself is not in the count.
    EXPECT_EQ(entries[0]["details"], (json{{"folded", 50}, {"method", "GET"}, {"path", "/api/thing"}, {"status", 401}}));
}

// With the gate closed, the login path still needs no bearer. The 200 rows therefore come from the
// stub, and the 403 rows depend on the Origin alone.
TEST_F(RequestPipelineTest, SignInFromAForeignPageIsRefusedWhateverTheGate) {
    const std::string own = "http://127.0.0.1:" + std::to_string(srv.port());
    for (const bool closed : {false, true}) {
        if (closed) closeGate();
        for (const auto& [origin, expected] : std::vector<std::pair<std::string, int>>{
                 {"https://attacker.example", 403}, {"null", 403}, {own, 200}, {"", 200}}) {
            httplib::Headers headers;
            if (!origin.empty()) headers.emplace("Origin", origin);
            auto res = srv.client()->Post("/api/auth/login", headers, "{}", "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, expected) << origin << (closed ? " closed" : " open");
            if (expected == 403) {
                EXPECT_EQ(res->body, R"({"error":"cross-origin sign-in refused"})");
            }
        }
    }
}

// GET and HEAD both reach the exact route, and only GET's body is compared since HEAD has none. A
// path the table lacks goes to the pattern. POST on the exact path finds no route and gets the
// JSON 404. Once the gate closes, the exact route needs a bearer like any other API path.
TEST_F(RequestPipelineTest, ExactRoutesAnswerBeforePatternsAndBehindTheGate) {
    for (const char* method : {"GET", "HEAD"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/api/polled";
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        ASSERT_TRUE(srv.client()->send(req, res, error));
        EXPECT_EQ(res.status, 200) << method;
        if (req.method == "GET") EXPECT_EQ(res.body, R"({"by":"exact"})");
    }
    auto other = srv.client()->Get("/api/pollster");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, R"({"by":"pattern"})");
    EXPECT_EQ(srv.client()->Post("/api/polled", "{}", "application/json")->status, 404);

    closeGate();
    EXPECT_EQ(status("/api/polled"), 401);
    EXPECT_EQ(status("/api/polled", {{"Authorization", "Bearer " + token}}), 200);
}

// API replies never use Brotli; gzip only from 1400 bytes on and only for a
// client that takes it. Pages keep the library's own handling.
TEST_F(RequestPipelineTest, ApiRepliesAreGzippedOnlyWhenLargeAndAccepted) {
    // The rows cover the 1400-byte boundary and case-insensitive, q-weighted parsing where q=0
    // forbids gzip even with spaces around the separators. They also show that * counts as
    // accepting gzip and that br alone leaves an API reply uncompressed.
    const struct {
        const char* path;
        const char* acceptEncoding;
        const char* expectedEncoding;
    } cases[] = {
        {"/api/reply1000", "gzip, deflate, br", ""},
        {"/api/reply1400", "gzip, deflate, br", "gzip"},
        {"/api/reply20000", "br, gzip", "gzip"},
        {"/api/reply20000", "GZIP;q=0.5", "gzip"},
        {"/api/reply20000", "*", "gzip"},
        {"/api/reply20000", "br", ""},
        {"/api/reply20000", "gzip;q=0, br", ""},
        {"/api/reply20000", "br , gzip ; q=0", ""},
        {"/api/reply20000", "", ""},
        {"/page/big", "br", "br"},
    };
    auto client = srv.client();
    // Keeps the raw bytes so the test sees Content-Encoding and the compressed body as sent.
    client->set_decompress(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + c.acceptEncoding);
        httplib::Headers headers;
        // The row with an empty value sends no Accept-Encoding header at all.
        if (*c.acceptEncoding) headers.emplace("Accept-Encoding", c.acceptEncoding);
        auto res = client->Get(c.path, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), c.expectedEncoding);
        // Content-Length must equal the bytes received, whether the body is compressed or not.
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
        if (std::string(c.expectedEncoding) == "gzip") {
            EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
            // A gzip stream starts with these two magic bytes, so the body is really compressed
            // and not only labelled as such.
            EXPECT_EQ(res->body.substr(0, 2), "\x1f\x8b");
        }
    }
    // What the client unpacks is the reply as sent.
    auto unpacked = srv.client()->Get("/api/reply20000", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(unpacked);
    // This client decompresses by default, so the body is the original JSON: 19989 letters plus
    // the 11-character wrapper make 20000 bytes.
    EXPECT_EQ(unpacked->body, (json{{"text", std::string(19989, 'a')}}.dump()));
}

}  // namespace
}  // namespace kelvox
