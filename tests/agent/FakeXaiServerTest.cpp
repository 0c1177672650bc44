// The fake xAI server itself: matching, turn rendering, recording, and the
// standalone program.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox::test {
namespace {

using nlohmann::json;

// Needs only the common KelvoxTest setup; every test builds its own server.
class FakeXaiServerTest : public KelvoxTest {};

// Scripted replies are matched by path. An unpathed reply serves only model requests. Paths the
// fake knows but has no script for get built-in answers. Unknown paths get 404. Every request is
// recorded, including the ones that failed.
TEST_F(FakeXaiServerTest, MatchesRepliesByPathAndRecordsRequests) {
    FakeXaiServer server;
    server.push(FakeReply::json(200, {{"data", {{{"id", "m1"}}}}}, "/v1/models"));
    server.push(FakeReply::text(429, "slow down"));
    httplib::Client client("127.0.0.1", server.port());

    // The unpathed reply is for model requests only, so the model list takes its own.
    auto models = client.Get("/v1/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(json::parse(models->body)["data"][0]["id"], "m1");
    // The language-model list has no scripted reply, so the fake answers with an empty data array.
    auto empty = client.Get("/v1/language-models");
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::parse(empty->body), json::parse(R"({"data":[]})"));

    auto chat =
        client.Post("/v1/chat/completions", {{"Authorization", "Bearer k"}}, "{\"a\":1}", "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 429);
    EXPECT_EQ(chat->body, "slow down");
    // With the queue now empty, a model request is answered with 500.
    auto unscripted = client.Post("/v1/responses", "{}", "application/json");
    ASSERT_TRUE(unscripted);
    EXPECT_EQ(unscripted->status, 500);
    auto other = client.Get("/v1/elsewhere");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/v1/chat/completions");
    // The header is looked up in lowercase, although it was sent capitalized.
    EXPECT_EQ(requests[2].header("authorization"), "Bearer k");
    EXPECT_EQ(requests[2].body, "{\"a\":1}");
    EXPECT_EQ(server.pendingReplies(), 0u);
}

// The keep-alive client reuses one connection for all eight requests. The second client, with
// keep-alive left off, opens a new connection per request, so the count becomes 1 + 2 = 3 and the
// requests total 8 + 2 = 10.
TEST_F(FakeXaiServerTest, KeepsConnectionsAliveAndCountsThem) {
    FakeXaiServer server;
    {
        httplib::Client kept("127.0.0.1", server.port());
        kept.set_keep_alive(true);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(kept.Get("/v1/models"));
        EXPECT_EQ(server.connectionCount(), 1u);
    }
    httplib::Client closing("127.0.0.1", server.port());
    ASSERT_TRUE(closing.Get("/v1/models"));
    ASSERT_TRUE(closing.Get("/v1/models"));
    EXPECT_EQ(server.connectionCount(), 3u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_GT(requests[0].clientPort, 0);
}

// Two streamed turns and a model-list request go over one kept-alive connection, so their
// timestamps must follow one another in order.
TEST_F(FakeXaiServerTest, RecordsArrivalAndEndOfStreamedReplies) {
    FakeXaiServer server;
    server.pushTurn(textTurn({"a", "b"}));
    server.pushTurn(textTurn({"c"}));
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Post("/v1/chat/completions", "{}", "application/json"));
    ASSERT_TRUE(client.Post("/v1/chat/completions", "{}", "application/json"));
    ASSERT_TRUE(client.Get("/v1/models"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_GE(requests[0].receivedAt, before);
    // One connection is served in order: a reply ends before the next request is read.
    ASSERT_TRUE(requests[0].answeredAt && requests[1].answeredAt);
    EXPECT_LE(requests[0].receivedAt, *requests[0].answeredAt);
    EXPECT_LE(*requests[0].answeredAt, requests[1].receivedAt);
    EXPECT_LE(*requests[1].answeredAt, requests[2].receivedAt);
    EXPECT_FALSE(requests[2].answeredAt);  // sent whole, not streamed
}

// A turn is parsed from its script JSON form, then rendered three ways: as chat-completions SSE
// writes, as responses-API event writes and as a whole chat-completion object. Text and argument
// chunks stay separate in the chat stream but are joined in the responses stream and in the
// object.
TEST_F(FakeXaiServerTest, RendersTurnsForEachEndpoint) {
    json turnJson = json::parse(R"({
        "reasoning": "hm", "text": ["Hel", "lo"],
        "tool_calls": [{"id": "c1", "name": "read_file", "arguments": ["{\"p\"", ":1}"]}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 3}, "response_id": "resp_9"})");
    FakeTurn turn = FakeXaiServer::parseTurn(turnJson);

    std::string chat;
    for (const auto& w : FakeXaiServer::chatTurnWrites(turn)) chat += w.data;
    EXPECT_NE(chat.find(R"("reasoning_content":"hm")"), std::string::npos);
    EXPECT_NE(chat.find(R"("content":"Hel")"), std::string::npos);
    EXPECT_NE(chat.find(R"("arguments":":1}")"), std::string::npos);
    EXPECT_NE(chat.find(R"("prompt_tokens":7)"), std::string::npos);
    // The chat stream must end with the 14-character terminator "data: [DONE]" followed by a blank
    // line.
    EXPECT_EQ(chat.substr(chat.size() - 14), "data: [DONE]\n\n");

    std::string responses;
    for (const auto& w : FakeXaiServer::responsesTurnWrites(turn)) responses += w.data;
    EXPECT_NE(responses.find("event: response.output_text.delta\n"), std::string::npos);
    EXPECT_NE(responses.find(R"("call_id":"c1")"), std::string::npos);
    EXPECT_NE(responses.find(R"("arguments":"{\"p\":1}")"), std::string::npos);
    EXPECT_NE(responses.find(R"("id":"resp_9")"), std::string::npos);

    json whole = FakeXaiServer::chatTurnObject(turn);
    EXPECT_EQ(whole["choices"][0]["message"]["content"], "Hello");
    EXPECT_EQ(whole["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{\"p\":1}");

    // Over HTTP the same turn follows the request: non-streamed chat gives the object.
    FakeXaiServer server;
    server.pushTurn(turn);
    httplib::Client client("127.0.0.1", server.port());
    // The request body asks for no streaming, so the fake answers with the same object that
    // chatTurnObject builds.
    auto res = client.Post("/v1/chat/completions", R"({"stream":false})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), whole);
}

TEST_F(FakeXaiServerTest, RawWritesWithPausesAndStopWakesAHeldStream) {
    auto server = std::make_unique<FakeXaiServer>();
    // The third write sends nothing and pauses for a minute, holding the stream open. stop must
    // wake that pause, and the bound below checks it.
    server->push(FakeReply::stream({{"data: {\"a\"", 0}, {":1}\r\n\r\n", 20}, {"", 60000}}));
    std::string received;
    std::thread reader([&] {
        CURL* curl = curl_easy_init();
        std::string url = server->baseUrl() + "/v1/chat/completions";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        // The unary plus turns the captureless lambda into a plain function pointer, which curl's
        // variadic setopt needs as a write callback.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
                static_cast<std::string*>(out)->append(data, n);
                return n;
            });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    // Timing starts only once the request has arrived, so the measured span covers the held stream
    // and the stop.
    ASSERT_TRUE(server->waitForRequests(1));
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->stop();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The client must have received exactly the first two writes, joined, and nothing from the
    // held third one.
    EXPECT_EQ(received, "data: {\"a\":1}\r\n\r\n");
}

TEST_F(FakeXaiServerTest, AnswersTheImageAndVideoApisWithItsOwnFiles) {
    FakeXaiServer server({}, FakeServerOptions{60, 0, 2});
    server.push(FakeReply::json(500, {{"error", "busy"}}, "/v1/images/edits"));
    httplib::Client client("127.0.0.1", server.port());
    // A file address of the fake, fetched as the tools would.
    auto fetch = [&](const std::string& url) {
        EXPECT_EQ(url.rfind(server.baseUrl() + "/media/", 0), 0u) << url;
        auto res = client.Get(url.substr(server.baseUrl().size()));
        EXPECT_TRUE(res && res->status == 200);
        EXPECT_EQ(res->body, FakeXaiServer::mediaBytes(url.substr(url.rfind('/') + 1)));
    };

    // Asking for n = 2 images must yield two data items, each with a fetchable URL.
    auto images = client.Post("/v1/images/generations", R"({"prompt":"p","n":2})", "application/json");
    ASSERT_TRUE(images);
    json data = json::parse(images->body)["data"];
    ASSERT_EQ(data.size(), 2u);
    for (const auto& item : data) fetch(item["url"]);
    // A scripted reply for the path comes first; the next one is built in.
    EXPECT_EQ(client.Post("/v1/images/edits", "{}", "application/json")->status, 500);
    EXPECT_EQ(json::parse(client.Post("/v1/images/edits", "{}", "application/json")->body)["data"].size(),
              1u);

    // Each video endpoint returns a request_id. The test expects two pending polls before a done
    // status that carries a fetchable video URL.
    for (const char* path : {"/v1/videos/generations", "/v1/videos/edits", "/v1/videos/extensions"}) {
        SCOPED_TRACE(path);
        auto submit = client.Post(path, R"({"prompt":"p"})", "application/json");
        ASSERT_TRUE(submit);
        const std::string id = json::parse(submit->body)["request_id"];
        for (int poll = 0; poll < 2; ++poll)
            EXPECT_EQ(json::parse(client.Get("/v1/videos/" + id)->body), json({{"status", "pending"}}));
        json done = json::parse(client.Get("/v1/videos/" + id)->body);
        EXPECT_EQ(done["status"], "done");
        fetch(done["video"]["url"]);
    }
    EXPECT_EQ(client.Get("/v1/videos/unknown")->status, 404);
}

// A non-array script and a write that is neither a string nor an object must throw. A JSON body is
// serialized into a single write, and a Content-Type of application/json is added next to the
// scripted headers. A write may be a bare string, an object with data and pause_ms, or a pause
// alone.
TEST_F(FakeXaiServerTest, ScriptErrorsAreReported) {
    EXPECT_THROW(FakeXaiServer::parseScript(json::parse(R"({"replies": 3})")), std::runtime_error);
    EXPECT_THROW(FakeXaiServer::parseScript(json::parse(R"([{"writes": [5]}])")), std::runtime_error);
    auto replies = FakeXaiServer::parseScript(json::parse(
        R"([{"path": "/v1/models", "status": 500, "body": {"error": "x"}, "headers": {"X-A": "1"}},
            {"writes": ["a", {"data": "b", "pause_ms": 5}, {"pause_ms": 7}], "abort": true}])"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 500);
    EXPECT_EQ(replies[0].writes[0].data, R"({"error":"x"})");
    EXPECT_EQ(replies[0].headers.at("X-A"), "1");
    EXPECT_EQ(replies[0].headers.at("Content-Type"), "application/json");
    ASSERT_EQ(replies[1].writes.size(), 3u);
    EXPECT_EQ(replies[1].writes[1].pauseMs, 5);
    EXPECT_TRUE(replies[1].abort);
}

TEST_F(FakeXaiServerTest, StandaloneProgramServesScriptAndLogsRequests) {
    std::string script = std::string(KELVOX_TEST_DATA) + "/fake_xai/example.json";
    std::string log = root + "/requests.jsonl";
    std::string program = KELVOX_TEST_PROGRAM_fake_xai;
    std::string portFile = root + "/port";
    // Killed and reaped by the guard if an assertion below fails.
    ChildProcess child = startProcess(program, {script, "--requests", log}, {}, portFile);
    std::string port;
    // The loop waits for a whole line, since the port file may be read before the child has
    // finished writing the number. It gives up after 200 × 25 ms.
    for (int i = 0; i < 200 && port.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        port = readTextFile(portFile);
    }
    ASSERT_NE(port.find('\n'), std::string::npos);
    httplib::Client client("127.0.0.1", std::stoi(port));
    auto res = client.Post("/v1/chat/completions", R"({"stream":true})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(R"("name":"list_directory")"), std::string::npos);

    std::string logged;
    // The request log is written by the child after answering, so it is polled the same way until
    // it has content.
    for (int i = 0; i < 200 && logged.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        logged = readTextFile(log);
    }
    // The log holds one JSON object per line; only the first line, the chat request, is checked.
    json line = json::parse(logged.substr(0, logged.find('\n')));
    EXPECT_EQ(line["path"], "/v1/chat/completions");
    EXPECT_EQ(line["body"], R"({"stream":true})");

    // The standalone program must stop on SIGTERM and exit with status 0.
    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kelvox::test
