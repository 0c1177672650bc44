#include <cstdlib>

#include "security/VaultStorage.h"
#include "support/EchoServer.h"
#include "tools/ToolTestUtil.h"

namespace kelvox::test {
namespace {

constexpr const char* kKey = "key-Secret-123";

class ApiToolsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        ::setenv("KELVOX_VAULT_PASSPHRASE", "phrase", 1);
        ASSERT_TRUE(VaultStorage::store("phrase", "svc_key", "Svc", kKey));
    }

    // Registers `slug` at the echo server (base + `basePath`).
    void registerApi(const std::string& slug, const std::string& authType,
                     const json& authConfig = json::object(), const std::string& basePath = "",
                     const std::string& vaultKey = "svc_key") {
        json args = {{"slug", slug},
                     {"name", slug},
                     {"base_url", echo.baseUrl() + basePath},
                     {"auth_type", authType},
                     {"auth_config", authConfig}};
        if (!vaultKey.empty()) args["vault_key_name"] = vaultKey;
        ASSERT_EQ(callJson("setup_api", args)["status"], "ok");
    }

    EchoRequest lastRequest() {
        auto all = echo.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? EchoRequest{} : all.back();
    }

    EchoServer echo;
};

TEST_F(ApiToolsTest, SetupAndListRegistry) {
    EXPECT_EQ(call("list_api_registry", json::object()), R"({"apis":[],"count":0})");
    EXPECT_EQ(call("setup_api", {{"slug", "x"}}), R"({"error": "slug and base_url required"})");
    EXPECT_EQ(call("setup_api", {{"base_url", "https://a"}}), R"({"error": "slug and base_url required"})");

    // name and auth_type may be absent; no vault key gives the warning.
    json r = callJson("setup_api", {{"slug", "a"}, {"base_url", "https://a.example"}});
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["endpoints_count"], 0);
    EXPECT_EQ(r["note"], "API registered. Use call_api with slug 'a' to make requests.");
    EXPECT_TRUE(r.contains("warning"));

    struct Case {
        json endpoints;
        int count;
    };
    for (const Case& c : {Case{json{{"a", 1}, {"b", 2}, {"c", 3}}, 3}, Case{"one", 1},
                          Case{json::array({json::object(), json::object()}), 2}}) {
        json res = callJson("setup_api", {{"slug", "b"},
                                          {"base_url", "https://b.example"},
                                          {"vault_key_name", "k"},
                                          {"endpoints", c.endpoints}});
        EXPECT_EQ(res["endpoints_count"], c.count) << c.endpoints;
        EXPECT_FALSE(res.contains("warning"));
    }
    const auto created = VaultStorage::getApiRegistry("b")->created_at;
    json list = callJson("list_api_registry", json::object());
    ASSERT_EQ(list["count"], 2);
    EXPECT_EQ(list["apis"][1], (json{{"slug", "b"},
                                     {"name", ""},
                                     {"base_url", "https://b.example"},
                                     {"auth_type", ""},
                                     {"vault_key", "k"},
                                     {"status", "configured"},
                                     {"endpoints_count", 2}}));
    callJson("setup_api", {{"slug", "b"}, {"base_url", "https://b2.example"}});
    EXPECT_EQ(VaultStorage::getApiRegistry("b")->created_at, created);
    EXPECT_EQ(VaultStorage::getApiRegistry("b")->base_url, "https://b2.example");
}

TEST_F(ApiToolsTest, EachAuthTypeAttachesTheKeyItsWay) {
    struct Case {
        std::string authType;
        json config;
        std::string header;    // header expected to carry the credential
        std::string expected;  // its value
        std::string query;     // expected raw query of the request
    };
    const std::string key = kKey;
    const Case cases[] = {
        {"bearer", json::object(), "Authorization", "Bearer " + key, "a=1"},
        {"bearer", {{"token_prefix", "Token"}}, "Authorization", "Token " + key, "a=1"},
        {"api_key_header", json::object(), "X-API-Key", key, "a=1"},
        {"api_key_header", {{"header_name", "X-Custom"}}, "X-Custom", key, "a=1"},
        {"api_key_query", json::object(), "", "", "a=1&api_key=" + key},
        {"api_key_query", {{"query_param", "k ey"}}, "", "", "a=1&k%20ey=" + key},
        // "user:password" keys go out as HTTP basic credentials.
        {"basic", json::object(), "Authorization", "Basic a2V5LVNlY3JldC0xMjM=", "a=1"},
        {"custom", json::object(), "", "", "a=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authType + " " + c.config.dump());
        registerApi("svc", c.authType, c.config);
        echo.push({"", 200, "{}"});  // not the echo, which would repeat the key
        const std::string text = call("call_api", {{"slug", "svc"}, {"path", "/v1/items?a=1"}});
        EXPECT_EQ(text.find(key), std::string::npos) << "the key leaked into the result";
        json r = parseJsonOrDiscarded(text);
        EXPECT_EQ(r["status_code"], 200) << text;
        EXPECT_EQ(r["url"], echo.baseUrl() + "/v1/items?a=1");
        EchoRequest req = lastRequest();
        EXPECT_EQ(req.target, "/v1/items?" + c.query);
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        if (!c.header.empty()) {
            EXPECT_EQ(req.header(c.header), c.expected);
        } else {
            EXPECT_FALSE(req.hasHeader("Authorization"));
            EXPECT_FALSE(req.hasHeader("X-API-Key"));
        }
    }
}

TEST_F(ApiToolsTest, AddressQueryAndHeaders) {
    registerApi("slash", "bearer", json::object(), "/api/");
    callJson("call_api", {{"slug", "slash"}, {"path", "/v1/x"}});
    EXPECT_EQ(lastRequest().target, "/api/v1/x");

    registerApi("noslash", "bearer", json::object(), "/api");
    json r = callJson("call_api", {{"slug", "noslash"},
                                   {"path", "v1"},
                                   {"query_params", {{"q", "a b&c=d"}, {"flag", true}, {"n", 5}}},
                                   {"headers", {{"X-Trace", "t1"}, {"X-Num", 7}}}});
    EXPECT_EQ(r["url"], echo.baseUrl() + "/apiv1?flag=true&n=5&q=a%20b%26c%3Dd");
    EchoRequest req = lastRequest();
    EXPECT_EQ(req.target, "/apiv1?flag=true&n=5&q=a%20b%26c%3Dd");
    EXPECT_EQ(req.header("X-Trace"), "t1");
    EXPECT_EQ(req.header("X-Num"), "7");
}

TEST_F(ApiToolsTest, MethodsAndBodies) {
    registerApi("svc", "bearer");
    struct Case {
        std::string method;
        bool withBody;
        std::string sent;
        std::string body;
    };
    const Case cases[] = {
        {"post", true, "POST", R"({"a":1})"},
        {"POST", false, "POST", ""},
        {"put", true, "PUT", R"({"a":1})"},
        {"patch", true, "PATCH", R"({"a":1})"},
        {"DELETE", true, "DELETE", ""},
        {"OPTIONS", true, "GET", ""},
        {"get", true, "GET", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        json args = {{"slug", "svc"}, {"path", "/m"}, {"method", c.method}};
        if (c.withBody) args["body"] = {{"a", 1}};
        json r = callJson("call_api", args);
        std::string upper = c.method;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(r["method"], upper);
        EchoRequest req = lastRequest();
        EXPECT_EQ(req.method, c.sent);
        EXPECT_EQ(req.body, c.body);
    }
}

TEST_F(ApiToolsTest, ResponseForms) {
    registerApi("svc", "bearer");
    const std::string big(5000, 'j');
    echo.push({"", 200, json{{"text", big}}.dump()});
    json r = callJson("call_api", {{"slug", "svc"}, {"path", "/a"}});
    EXPECT_EQ(r["response"]["text"], big);  // JSON comes back whole

    echo.push({"", 200, std::string(4001, 'h'), "text/html"});
    r = callJson("call_api", {{"slug", "svc"}, {"path", "/a"}});
    EXPECT_EQ(r["response"], std::string(4000, 'h') + "... (truncated)");

    echo.push({"", 200, std::string(4000, 'h'), "text/html"});
    r = callJson("call_api", {{"slug", "svc"}, {"path", "/a"}});
    EXPECT_EQ(r["response"], std::string(4000, 'h'));

    // A status is reported, never judged; bad bytes do not break the result.
    echo.push({"", 404, "missing \xff", "text/plain"});
    r = callJson("call_api", {{"slug", "svc"}, {"path", "/a"}});
    EXPECT_EQ(r["status_code"], 404);
    EXPECT_EQ(r["response"], "missing \xEF\xBF\xBD");
}

TEST_F(ApiToolsTest, AddressesThatLeaveTheRegisteredHostAreRefused) {
    registerApi("svc", "api_key_header");
    for (const std::string path :
         {"@evil.example/x", "//evil.example/x", "\\evil.example", ".evil.example/x", ":1/x", "evil"}) {
        SCOPED_TRACE(path);
        const json r = callJson("call_api", {{"slug", "svc"}, {"path", path}});
        ASSERT_TRUE(r.contains("error"));
        EXPECT_NE(r["error"].get<std::string>().find("path must stay on the registered API's host"),
                  std::string::npos);
    }
    // CR or LF in a header could smuggle another header or request.
    EXPECT_EQ(
        call("call_api", {{"slug", "svc"}, {"path", "/x"}, {"headers", {{"X-A", "v\r\nX-Injected: 1"}}}}),
        R"({"error": "header names and values may not contain line breaks"})");
    EXPECT_TRUE(echo.requests().empty());
}

TEST_F(ApiToolsTest, RedirectsAreFollowedOnlyOnTheSameOrigin) {
    registerApi("svc", "bearer");
    echo.push({"/start", 302, "", "text/plain", {{"Location", "/final"}}});
    echo.push({"/final", 200, R"({"done":true})"});
    json r = callJson("call_api", {{"slug", "svc"}, {"path", "/start"}});
    EXPECT_EQ(r["response"], (json{{"done", true}}));
    ASSERT_EQ(echo.requests().size(), 2u);
    EXPECT_EQ(echo.requests()[1].header("Authorization"), std::string("Bearer ") + kKey);

    EchoServer other;
    echo.push({"/away", 302, "", "text/plain", {{"Location", other.baseUrl() + "/steal"}}});
    r = callJson("call_api", {{"slug", "svc"}, {"path", "/away"}});
    EXPECT_EQ(r["status_code"], 302);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(ApiToolsTest, Failures) {
    EXPECT_EQ(call("call_api", {{"slug", "svc"}}), R"({"error": "slug and path required"})");
    EXPECT_EQ(call("call_api", {{"slug", "nope"}, {"path", "/"}}),
              R"({"error": "API not found in registry: nope"})");

    registerApi("nokey", "bearer", json::object(), "", "missing_key");
    EXPECT_EQ(call("call_api", {{"slug", "nokey"}, {"path", "/"}}),
              R"({"error": "Could not decrypt vault key: missing_key"})");

    // No vault key named: called without credentials.
    registerApi("open", "bearer", json::object(), "", "");
    callJson("call_api", {{"slug", "open"}, {"path", "/"}});
    EXPECT_FALSE(lastRequest().hasHeader("Authorization"));

    registerApi("svc", "bearer");
    ::unsetenv("KELVOX_VAULT_PASSPHRASE");
    EXPECT_EQ(call("call_api", {{"slug", "svc"}, {"path", "/"}}),
              R"({"error": "vault pass phrase not configured"})");

    ASSERT_EQ(callJson("setup_api", {{"slug", "down"}, {"base_url", "http://127.0.0.1:1"}})["status"], "ok");
    const json r = callJson("call_api", {{"slug", "down"}, {"path", "/"}});
    EXPECT_EQ(r["error"].get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r;
}

}  // namespace
}  // namespace kelvox::test
