// XAIClient against the fake xAI server: request bodies byte for byte, stream
// reading for both request kinds, failures and cancellation, hostile streams,
// and connection reuse.
#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/XAIClient.h"
#include "core/Endpoints.h"
#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeTurn;
using test::FakeWrite;
using test::FakeXaiServer;

// One scripted reply that must fail the request with `error`.
struct FailureCase {
    // The test label, the scripted reply, whether the case calls responsesStream instead of
    // chatStream, and the exact lastError text expected.
    const char* name;
    FakeReply reply;
    bool responses;
    std::string error;
};

// Each test gets a fresh FakeXaiServer. TearDown also restores the default stream limits, because
// setStreamLimits is a static setting that would otherwise carry lowered limits into later tests.
class XAIClientTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        server = std::make_unique<FakeXaiServer>();
        server->exportBaseUrl();
    }
    void TearDown() override {
        server.reset();
        XAIClient::setStreamLimits({});
        KelvoxTest::TearDown();
    }
    // Builds a client aimed at the chat completions URL. The same client sends responses requests
    // to /v1/responses, as the golden tests check.
    XAIClient client(const std::string& key = "test-key") {
        return XAIClient(key, xaiUrl("/v1/chat/completions"));
    }
    // Runs each case and checks its error text; the stream never reports its
    // end, and with `noEvents` no callback runs at all.
    void expectFailures(std::vector<FailureCase>& cases, bool noEvents);
    std::unique_ptr<FakeXaiServer> server;
};

// Every callback appends one line, so a test compares the whole sequence.
struct StreamRecorder {
    // One line per callback, in call order: for example, "T:Hel" for a token or "C:c1|a|{...};"
    // for a batch of calls.
    std::vector<std::string> events;
    // Passing false leaves onReasoning unset, which makes the client route reasoning through
    // onToken, wrapped in thought tags.
    XAIClient::StreamCallbacks callbacks(bool withReasoning = true) {
        XAIClient::StreamCallbacks cb;
        cb.onToken = [this](const std::string& t) { events.push_back("T:" + t); };
        if (withReasoning) cb.onReasoning = [this](const std::string& t) { events.push_back("R:" + t); };
        cb.onToolCalls = [this](const std::vector<ToolCall>& calls) {
            std::string line = "C:";
            for (const auto& c : calls) line += c.id + "|" + c.name + "|" + c.arguments + ";";
            events.push_back(line);
        };
        cb.onUsage = [this](const Usage& u) {
            // Prompt, completion, cached and reasoning counts in that order, e.g.
            // "U:2000,10,1500,0".
            events.push_back("U:" + std::to_string(u.prompt_tokens) + "," +
                             std::to_string(u.completion_tokens) + "," + std::to_string(u.cached_tokens) +
                             "," + std::to_string(u.reasoning_tokens));
        };
        cb.onDone = [this] { events.push_back("D"); };
        cb.onResponseId = [this](const std::string& id) { events.push_back("I:" + id); };
        return cb;
    }
};

// Each part becomes a write with no delay before it.
std::vector<FakeWrite> writes(std::initializer_list<const char*> parts) {
    std::vector<FakeWrite> out;
    for (const char* p : parts) out.push_back({p, 0});
    return out;
}

// A stream that sends the text "first" and then holds the connection open
// (a long pause) without ending.
FakeReply heldStream(bool responses) {
    FakeTurn held;
    // done set to false ends the scripted turn without its end marker.
    held.text = {"first"};
    held.done = false;
    auto body = responses ? FakeXaiServer::responsesTurnWrites(held) : FakeXaiServer::chatTurnWrites(held);
    // An empty write after a delay of 60000, in the unit where 100 means 100 ms. It holds the
    // connection open for about a minute with nothing sent.
    body.push_back({"", 60000});
    return FakeReply::stream(body);
}

const json kChatTool = json::parse(R"({"type":"function","function":{"name":"read_file","description":"Read",
    "parameters":{"type":"object","properties":{},"required":[]}}})");

void XAIClientTest::expectFailures(std::vector<FailureCase>& cases, bool noEvents) {
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        server->push(tc.reply);
        StreamRecorder rec;
        auto c = client();
        // Empty instructions, input, options and tools are used, because only the reply matters
        // here.
        bool ok = tc.responses ? c.responsesStream("", {}, {}, {}, rec.callbacks())
                               : c.chatStream({}, {}, rec.callbacks());
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.lastError(), tc.error);
        // No case may report the end of the stream, even after partial events.
        EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "D"), 0);
        if (noEvents) EXPECT_TRUE(rec.events.empty());
    }
}

TEST_F(XAIClientTest, ChatRequestsMatchGoldenBodiesAndHeaders) {
    // The content "ignored" is replaced by the parts array, because parts are present.
    Message parts{"user",
                  "ignored",
                  std::nullopt,
                  {},
                  {{"text", "look", ""}, {"image_url", "", "data:image/png;base64,AA"}, {"audio", "x", "y"}},
                  ""};
    std::vector<ToolCall> calls = {{"call_1", "read_file", R"({"path":"a"})"}};
    // One message of each form: system; parts; assistant with text, reasoning and calls; assistant
    // with calls only; tool with and without an id; assistant with reasoning only; plain text; and
    // text with an invalid byte.
    std::vector<Message> everyForm = {
        {"system", "sys", std::nullopt, {}, {}, ""},
        parts,
        {"assistant", "I'll look", std::nullopt, calls, {}, "why"},
        {"assistant", "", std::nullopt, calls, {}, ""},
        {"tool", "ok", std::string("call_1"), {}, {{"text", "t", ""}}, ""},
        {"tool", "", std::nullopt, {}, {}, ""},
        {"assistant", "", std::nullopt, {}, {}, "r"},
        {"assistant", "done", std::nullopt, {}, {}, ""},
        {"user", "h\xc3\xa9llo \xff", std::nullopt, {}, {}, ""},
    };
    ChatOptions streaming;
    streaming.model = "veda-4-1-reasoning";
    streaming.conversationId = "conv-1";
    ChatOptions plain;
    plain.model = "m";
    plain.max_tokens = 0;
    plain.stream = false;

    struct Case {
        std::vector<Message> messages;
        ChatOptions options;
        std::vector<json> tools;
        std::string body;
    };
    // In the first body the parts become typed entries: an image gets detail "high" and the audio
    // part keeps only its type. A tool message's own parts are ignored, and a missing tool_call_id
    // becomes "". Empty content is dropped only beside tool calls, and the 0xFF byte becomes
    // U+FFFD. Default options give max_tokens 65536 and stream_options, and tools add tool_choice
    // "auto". The plain options keep max_tokens 0 and, with stream false, drop stream_options.
    std::vector<Case> cases = {
        {everyForm,
         streaming,
         {kChatTool},
         R"({"max_tokens":65536,"messages":[{"content":"sys","role":"system"},)"
         R"({"content":[{"text":"look","type":"text"},{"image_url":{"detail":"high","url":"data:image/png;base64,AA"},"type":"image_url"},{"type":"audio"}],"role":"user"},)"
         R"({"content":"I'll look","reasoning_content":"why","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"call_1","type":"function"}]},)"
         R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"call_1","type":"function"}]},)"
         R"({"content":"ok","role":"tool","tool_call_id":"call_1"},)"
         R"({"content":"","role":"tool","tool_call_id":""},)"
         R"({"content":"","reasoning_content":"r","role":"assistant"},)"
         R"({"content":"done","role":"assistant"},)"
         "{\"content\":\"h\xc3\xa9llo \xef\xbf\xbd\",\"role\":\"user\"}],"
         R"("model":"veda-4-1-reasoning","stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto",)"
         R"("tools":[{"function":{"description":"Read","name":"read_file","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"}]})"},
        {{{"user", "hi", std::nullopt, {}, {}, ""}},
         plain,
         {},
         R"({"max_tokens":0,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        server->push(FakeReply::stream(writes({"data: [DONE]\n\n"})));
        auto c = client("sk-test");
        // A bare [DONE] completes a chat stream, so only the request itself is under test.
        ASSERT_TRUE(c.chatStream(cases[i].messages, cases[i].options, cases[i].tools, {})) << c.lastError();
        auto request = server->requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // The conversation header is sent only for a non-empty conversationId. header() returns ""
        // when the header is absent, so the next check holds in both cases.
        EXPECT_EQ(request.hasHeader("x-veda-conv-id"), !cases[i].options.conversationId.empty());
        EXPECT_EQ(request.header("x-veda-conv-id"), cases[i].options.conversationId);
        EXPECT_EQ(request.body, cases[i].body);
    }
}

TEST_F(XAIClientTest, ResponsesRequestsMatchGoldenBodiesAndHeaders) {
    ChatOptions full;
    full.model = "veda-multi-agent";
    full.max_tokens = 1000;
    full.reasoningEffort = "high";
    full.conversationId = "conv-9";
    full.previous_response_id = "resp_1";
    ChatOptions bare;
    bare.model = "m";
    bare.max_tokens = 0;
    json tool = json::parse(R"({"type":"function","name":"read_file","description":"Read",
        "parameters":{"type":"object","properties":{},"required":[]}})");
    std::vector<json> input = {
        json::parse(R"({"role":"user","content":"hi"})"),
        json::parse(R"({"type":"function_call_output","call_id":"c1","output":"ok"})")};

    struct Case {
        std::string instructions;
        std::vector<json> input;
        ChatOptions options;
        std::vector<json> tools;
        std::string body;
    };
    // The responses body renames max_tokens to max_output_tokens and omits it when it is 0.
    // conversationId goes into prompt_cache_key instead of a header, and reasoningEffort is sent
    // as reasoning.effort. Empty instructions are omitted, while an empty input array is kept.
    std::vector<Case> cases = {
        {"Be brief",
         input,
         full,
         {tool},
         R"({"input":[{"content":"hi","role":"user"},{"call_id":"c1","output":"ok","type":"function_call_output"}],)"
         R"("instructions":"Be brief","max_output_tokens":1000,"model":"veda-multi-agent","previous_response_id":"resp_1",)"
         R"("prompt_cache_key":"conv-9","reasoning":{"effort":"high"},"stream":true,)"
         R"("tools":[{"description":"Read","name":"read_file","parameters":{"properties":{},"required":[],"type":"object"},"type":"function"}]})"},
        {"", {}, bare, {}, R"({"input":[],"model":"m","stream":true})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A default FakeTurn is enough for the request to complete.
        server->pushTurn(FakeTurn{});
        auto c = client();
        ASSERT_TRUE(
            c.responsesStream(cases[i].instructions, cases[i].input, cases[i].options, cases[i].tools, {}))
            << c.lastError();
        auto request = server->requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/responses");
        EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
        EXPECT_FALSE(request.hasHeader("x-veda-conv-id"));
        EXPECT_EQ(request.body, cases[i].body);
    }
}

TEST_F(XAIClientTest, ChatStreamDeliversPiecesInStreamOrder) {
    // A line split over writes, CRLF, comments, event lines, a data line without
    // a blank, tool-call pieces out of index order and one without an index.
    server->push(FakeReply::stream(writes({
        ": keep-alive\n",
        "event: message\n",
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"plan\"}}]}\r\n\r\n",
        "data: {\"choices\":[{\"delta\":{\"con",
        "tent\":\"Hel\"}}]}\n\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"function\":{\"name\":\"b\","
        "\"arguments\":\"\"}}]}}]}\n\n",
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c1\",\"function\":{\"name\":\"a\",\"arguments\":"
        "\"{\\\"x\\\"\"}}]}}]}\n\n",
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"{}\"}}]}}]}"
        "\n\n",
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"\",\"arguments\":\":"
        "1}\"}}]}}]}\n\n",
        "data: not json\n\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n",
        "data: [DONE]   \n\n",
    })));
    StreamRecorder rec;
    auto c = client();
    ASSERT_TRUE(c.chatStream({{"user", "hi", std::nullopt, {}, {}, ""}}, {}, {kChatTool}, rec.callbacks()))
        << c.lastError();
    // Reasoning and text arrive as they stream, and the "not json" line is skipped. Usage comes
    // before the calls, which are delivered once at the end, ordered by index. The piece without
    // an index joined index 0: c1 took its name from it and its arguments from both pieces, and
    // the later empty name did not replace "a".
    EXPECT_EQ(rec.events, (std::vector<std::string>{"R:plan", "T:Hel", "T:lo", "U:12,5,0,0",
                                                    "C:c1|a|{\"x\":1};c2|b|{};", "D"}));
    EXPECT_EQ(c.lastError(), "");
}

TEST_F(XAIClientTest, ThoughtTagsWrapReasoningWhenOnlyOnTokenIsSet) {
    // Chat: reasoning, content, reasoning again, end; responses: the same shape.
    FakeTurn chatTurn;
    chatTurn.reasoning = {"a", "b"};
    chatTurn.text = {"x"};
    server->pushTurn(chatTurn);
    // A second chat stream carries reasoning only, so the closing tag must also come at the end of
    // the stream.
    server->push(FakeReply::stream(
        writes({"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n\n", "data: [DONE]\n\n"})));
    FakeTurn responsesTurn;
    responsesTurn.reasoning = {"a"};
    responsesTurn.text = {"x", "y"};
    server->pushTurn(responsesTurn);

    StreamRecorder chat, tail, responses;
    auto c = client();
    ASSERT_TRUE(c.chatStream({}, {}, chat.callbacks(false)));
    ASSERT_TRUE(c.chatStream({}, {}, tail.callbacks(false)));
    ASSERT_TRUE(c.responsesStream("", {}, {}, {}, responses.callbacks(false)));
    // The opening tag comes before the first reasoning piece and the closing tag before the first
    // text, so both reasoning pieces share one pair of tags.
    EXPECT_EQ(chat.events,
              (std::vector<std::string>{"T:<thought>", "T:a", "T:b", "T:</thought>", "T:x", "D"}));
    EXPECT_EQ(tail.events, (std::vector<std::string>{"T:<thought>", "T:r", "T:</thought>", "D"}));
    // The responses stream reports its response id after the text.
    EXPECT_EQ(responses.events, (std::vector<std::string>{"T:<thought>", "T:a", "T:</thought>", "T:x", "T:y",
                                                          "I:resp_fake", "D"}));
}

TEST_F(XAIClientTest, ChatUsageMapping) {
    struct Case {
        const char* usage;
        const char* expected;
    };
    // The mapping, shown by example. Cached tokens come from prompt_tokens_details or
    // input_tokens_details, and input_tokens counts as prompt tokens. With
    // completion_tokens_details the reasoning 4 is not added, so completion stays 10. With
    // output_tokens_details it is added, giving 10 + 4 = 14, and with a top-level
    // reasoning_tokens, 1 + 3 = 4. A null usage gives all zeros.
    const Case cases[] = {
        {"null", "U:0,0,0,0"},
        {R"({"prompt_tokens":2000,"completion_tokens":10,"prompt_tokens_details":{"cached_tokens":1500}})",
         "U:2000,10,1500,0"},
        {R"({"completion_tokens":10,"completion_tokens_details":{"reasoning_tokens":4}})", "U:0,10,0,4"},
        {R"({"output_tokens":10,"output_tokens_details":{"reasoning_tokens":4}})", "U:0,14,0,4"},
        {R"({"input_tokens":7,"completion_tokens":1,"reasoning_tokens":3,"input_tokens_details":{"cached_tokens":2}})",
         "U:7,4,2,3"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.usage);
        // The usage line and the end marker travel in one write.
        server->push(
            FakeReply::stream({{std::string("data: {\"usage\":") + tc.usage + "}\n\ndata: [DONE]\n\n", 0}}));
        StreamRecorder rec;
        auto c = client();
        ASSERT_TRUE(c.chatStream({}, {}, rec.callbacks()));
        EXPECT_EQ(rec.events, (std::vector<std::string>{tc.expected, "D"}));
    }
}

TEST_F(XAIClientTest, ResponsesStreamAssemblesCallsAndCompletesOnce) {
    server->push(FakeReply::stream(writes({
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n",
        "event: response.output_text.delta\n\n",
        "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"Hi\"}\n\n",
        "data: [1,2]\n\n",
        // Call at output index 3 announced first; the call at index 1 arrives later.
        "data: "
        "{\"type\":\"response.output_item.added\",\"output_index\":3,\"item\":{\"type\":\"function_call\","
        "\"id\":\"fc\",\"call_id\":\"c3\",\"name\":\"grep\"}}\n",
        "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":3,\"delta\":\"{}\"}\n",
        "data: "
        "{\"type\":\"response.output_item.added\",\"output_index\":1,\"item\":{\"type\":\"function_call\","
        "\"call_id\":\"c1\",\"name\":\"read\"}}\n",
        "data: "
        "{\"type\":\"response.function_call_arguments.delta\",\"output_index\":1,\"delta\":\"{\\\"p\\\"\"}\n",
        "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":1,\"delta\":\":\"}\n",
        "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":1,\"delta\":\"1}\"}\n",
        "data: "
        "{\"type\":\"response.function_call_arguments.done\",\"output_index\":1,\"arguments\":\"{\\\"p\\\":1}"
        "\"}\n",
        "data: "
        "{\"type\":\"response.completed\",\"response\":{\"id\":\"resp_7\",\"usage\":{\"input_tokens\":2000,"
        "\"output_tokens\":50,"
        "\"output_tokens_details\":{\"reasoning_tokens\":20},\"input_tokens_details\":{\"cached_tokens\":"
        "1500}}}}\n",
        "data: [DONE]\n",
    })));
    StreamRecorder rec;
    auto c = client();
    ASSERT_TRUE(c.responsesStream("", {}, {}, {}, rec.callbacks())) << c.lastError();
    // Only the text delta produces a token; the array data line and the bare event line are
    // skipped. Calls come out ordered by output index: c1 comes before c3 although it was
    // announced later, and its three argument deltas join to {"p":1}. The id from
    // response.completed replaces r1 from response.created. The usage follows it: 2000 prompt, 50
    // completion, 1500 cached and 20 reasoning tokens.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"T:Hi", "C:c1|read|{\"p\":1};c3|grep|{};", "I:resp_7",
                                                    "U:2000,50,1500,20", "D"}));
}

TEST_F(XAIClientTest, FailuresAreReportedWithReadableErrors) {
    FakeTurn unfinished;
    unfinished.text = {"partial"};
    unfinished.done = false;
    FakeReply aborted =
        FakeReply::stream(writes({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}));
    aborted.abort = true;
    // The message comes from error.message or from a string error, and a key echoed back is
    // replaced by ***. A text body has its trailing newlines trimmed and is cut to 500 characters,
    // so 600 'e's show as 500. A stream that stops early fails with a message naming the missing
    // end. A dropped connection reports curl's text for CURLE_PARTIAL_FILE.
    std::vector<FailureCase> cases = {
        {"401 JSON error object", FakeReply::json(401, {{"error", {{"message", "Incorrect API key"}}}}),
         false, "HTTP 401: Incorrect API key"},
        {"401 JSON error object, responses",
         FakeReply::json(401, {{"error", {{"message", "Incorrect API key"}}}}), true,
         "HTTP 401: Incorrect API key"},
        {"401 echoing the key", FakeReply::json(401, {{"error", "bad key test-key given"}}), false,
         "HTTP 401: bad key *** given"},
        {"429 error string", FakeReply::json(429, {{"error", "rate limited"}}), true,
         "HTTP 429: rate limited"},
        {"500 text body", FakeReply::text(500, "upstream broke\nat line 2\n"), false,
         "HTTP 500: upstream broke\nat line 2"},
        {"502 long text", FakeReply::text(502, std::string(600, 'e')), true,
         "HTTP 502: " + std::string(500, 'e')},
        {"chat without end marker", FakeReply::fromTurn(unfinished), false, "Stream ended before [DONE]"},
        {"responses without completion", FakeReply::fromTurn(unfinished), true,
         "Stream ended before the response completed"},
        {"connection dropped", aborted, false, curl_easy_strerror(CURLE_PARTIAL_FILE)},
    };
    expectFailures(cases, false);
}

TEST_F(XAIClientTest, EmptyKeyAndThrowingCallbacksFailWithoutEscaping) {
    auto keyless = client("");
    // An empty key fails both request kinds before anything is sent, which the empty request log
    // confirms.
    EXPECT_FALSE(keyless.chatStream({}, {}, {}));
    EXPECT_EQ(keyless.lastError(), "XAI_API_KEY not set");
    EXPECT_FALSE(keyless.responsesStream("", {}, {}, {}, {}));
    EXPECT_EQ(keyless.lastError(), "XAI_API_KEY not set");
    EXPECT_TRUE(server->requests().empty());

    FakeTurn turn;
    turn.text = {"boom"};
    // Two replies: one for each request kind below.
    server->pushTurn(turn);
    server->pushTurn(turn);
    XAIClient::StreamCallbacks throwing;
    // The exception is caught inside the client and surfaces only as false and a prefixed
    // lastError.
    throwing.onToken = [](const std::string&) { throw std::runtime_error("sink closed"); };
    auto c = client();
    EXPECT_FALSE(c.chatStream({}, {}, throwing));
    EXPECT_EQ(c.lastError(), "Stream callback failed: sink closed");
    EXPECT_FALSE(c.responsesStream("", {}, {}, {}, throwing));
    EXPECT_EQ(c.lastError(), "Stream callback failed: sink closed");
}

TEST_F(XAIClientTest, CancelConcurrencyEndsAHeldStreamPromptly) {
    for (bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "responses" : "chat");
        server->push(heldStream(responses));
        std::atomic<bool> cancel{false};
        std::atomic<bool> sawText{false};
        XAIClient::StreamCallbacks cb;
        cb.onToken = [&](const std::string&) { sawText = true; };
        ChatOptions options;
        options.cancelFlag = &cancel;
        // The canceller waits for the first token, at most 2000 × 5 ms = 10 s, then 100 ms more.
        // It sets the flag while the server is still holding the stream.
        std::thread canceller([&] {
            // Bounded: a stream that never delivers text is cancelled anyway.
            for (int i = 0; i < 2000 && !sawText; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        auto c = client();
        auto start = std::chrono::steady_clock::now();
        bool ok = responses ? c.responsesStream("", {}, options, {}, cb) : c.chatStream({}, options, cb);
        canceller.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.lastError(), "Cancelled");
        // The held stream would last about a minute, so ending within 5 s shows the request ends
        // on the flag rather than on the stream.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // A flag set before the request: nothing is delivered.
    server->pushTurn(FakeTurn{});
    std::atomic<bool> cancel{true};
    ChatOptions options;
    options.cancelFlag = &cancel;
    StreamRecorder rec;
    auto c = client();
    EXPECT_FALSE(c.chatStream({}, options, rec.callbacks()));
    EXPECT_EQ(c.lastError(), "Cancelled");
    // With the flag already set, the request fails before any callback runs, including the done
    // callback.
    EXPECT_TRUE(rec.events.empty());
}

}  // namespace
}  // namespace kelvox

namespace kelvox {
namespace {

TEST_F(XAIClientTest, SplicedToolTextsGiveTheListFormsBytes) {
    // Reset the tool catalogue to its starting state before its lists are read.
    ToolRegistry::resetForTesting();
    const std::vector<Message> messages = {{"user", "hi", std::nullopt, {}, {}, ""}};
    ChatOptions options;
    options.model = "m";
    options.conversationId = "conv-1";
    auto c = client();
    auto lastBody = [&] { return server->requests().back().body; };

    // The golden body of one tool, and no tools for an empty text or "[]".
    const std::string oneTool = dumpJson(json::array({kChatTool}));
    const std::string head =
        R"({"max_tokens":65536,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
        R"("stream_options":{"include_usage":true})";
    struct Case {
        std::string tools;
        std::string body;
    };
    // SerializedTools splices already-serialized tool text into the body. The single-tool text
    // gives the same bytes as the vector<json> golden body, while "" and "[]" add neither tools
    // nor tool_choice.
    const Case cases[] = {
        {oneTool,
         head + R"(,"tool_choice":"auto","tools":[{"function":{"description":"Read","name":"read_file",)"
                R"("parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"}]})"},
        {"[]", head + "}"},
        {"", head + "}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.tools);
        server->push(FakeReply::stream(writes({"data: [DONE]\n\n"})));
        ASSERT_TRUE(c.chatStream(messages, options, XAIClient::SerializedTools(tc.tools), {}))
            << c.lastError();
        EXPECT_EQ(lastBody(), tc.body);
    }

    // The catalogue's printed lists give the bodies of its lists, in every mode.
    for (Mode mode : {Mode::Question, Mode::Plan, Mode::Agent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The body sent with these JSON values is the reference that the spliced text must match.
        const std::vector<json> tools = ToolRegistry::getToolsForMode(mode);
        // Two replies for the two chat requests that follow.
        for (int i = 0; i < 2; ++i) server->push(FakeReply::stream(writes({"data: [DONE]\n\n"})));
        ASSERT_TRUE(c.chatStream(messages, options, tools, {}));
        const std::string listed = lastBody();
        // chatToolsJson yields the mode's tool list as text. Spliced in, it must produce exactly
        // the body the vector form produced.
        ASSERT_TRUE(c.chatStream(messages, options,
                                 XAIClient::SerializedTools(*ToolRegistry::chatToolsJson(mode)), {}));
        EXPECT_EQ(lastBody(), listed);

        // toResponsesApiFormat converts the chat-form list into the responses form, which serves
        // as the reference for responsesToolsJson.
        const std::vector<json> responsesTools = ToolRegistry::toResponsesApiFormat(tools);
        server->pushTurn(FakeTurn{});
        server->pushTurn(FakeTurn{});
        ASSERT_TRUE(c.responsesStream("Be brief", {json{{"role", "user"}, {"content", "hi"}}}, options,
                                      responsesTools, {}));
        const std::string responsesListed = lastBody();
        ASSERT_TRUE(c.responsesStream("Be brief", {json{{"role", "user"}, {"content", "hi"}}}, options,
                                      XAIClient::SerializedTools(*ToolRegistry::responsesToolsJson(mode)),
                                      {}));
        EXPECT_EQ(lastBody(), responsesListed);
        // The tools key follows another key, and its list opens with a web_search entry that has
        // only its type.
        EXPECT_NE(responsesListed.find(R"(,"tools":[{"type":"web_search"})"), std::string::npos);
    }
}

TEST_F(XAIClientTest, MalformedToolCallsAreDropped) {
    // Chat: only the piece at index 2 with its id, name and arguments is a call.
    server->push(FakeReply::stream(writes({
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":["
        "\"x\",5,null,"
        "{\"index\":-1,\"id\":\"neg\",\"function\":{\"name\":\"n\",\"arguments\":\"{}\"}},"
        "{\"index\":1.5,\"id\":\"frac\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}},"
        "{\"index\":18446744073709551615,\"id\":\"huge\",\"function\":{\"name\":\"h\"}},"
        "{\"index\":100000,\"id\":\"big\",\"function\":{\"name\":\"b\"}},"
        "{\"index\":\"2\",\"id\":\"str\",\"function\":{\"name\":\"s\"}},"
        "{\"index\":3,\"id\":\"noname\",\"function\":{\"arguments\":\"{}\"}},"
        "{\"index\":4,\"function\":{\"name\":\"noid\",\"arguments\":\"{}\"}},"
        "{\"index\":5,\"id\":\"c5\",\"function\":\"read_file\"},"
        "{\"index\":2,\"id\":\"good\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"a\\\":\"}},"
        "{\"index\":2,\"id\":7}"
        "]}}]}\n\n",
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{\"arguments\":\"1}\"}}]}}]}"
        "\n\n",
        "data: [DONE]\n\n",
    })));
    // Responses: only the call at output index 3 has both a call id and a name.
    server->push(FakeReply::stream(writes({
        "data: {\"type\":\"response.output_item.added\",\"output_index\":1,"
        "\"item\":{\"type\":\"function_call\",\"name\":\"a\"}}\n",
        "data: {\"type\":\"response.output_item.added\",\"output_index\":2,"
        "\"item\":{\"type\":\"function_call\",\"call_id\":\"c2\"}}\n",
        "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":5,\"delta\":\"{}\"}\n",
        "data: {\"type\":\"response.output_item.added\",\"output_index\":-1,"
        "\"item\":{\"type\":\"function_call\",\"call_id\":\"cn\",\"name\":\"n\"}}\n",
        "data: {\"type\":\"response.output_item.added\",\"output_index\":2.5,"
        "\"item\":{\"type\":\"function_call\",\"call_id\":\"cf\",\"name\":\"f\"}}\n",
        "data: {\"type\":\"response.output_item.added\",\"output_index\":3,"
        "\"item\":{\"type\":\"function_call\",\"call_id\":\"c3\",\"name\":\"grep\"}}\n",
        "data: "
        "{\"type\":\"response.function_call_arguments.done\",\"output_index\":3,\"arguments\":\"{}\"}\n",
        "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n",
        "data: [DONE]\n",
    })));
    StreamRecorder chat, responses;
    auto c = client();
    ASSERT_TRUE(c.chatStream({}, {}, chat.callbacks())) << c.lastError();
    ASSERT_TRUE(c.responsesStream("", {}, {}, {}, responses.callbacks())) << c.lastError();
    // The dropped pieces are the non-objects, the negative, fractional, string and oversized
    // indexes (100000 included), a missing name or id, and a function that is not an object. The
    // later piece at index 2 with a numeric id neither drops nor renames "good", and good's
    // arguments join the next piece: {"a": plus 1} gives {"a":1}.
    EXPECT_EQ(chat.events, (std::vector<std::string>{"C:good|read_file|{\"a\":1};", "D"}));
    // Responses calls without a name or a call id, arguments for an unannounced index, and
    // negative or fractional indexes are all dropped.
    EXPECT_EQ(responses.events, (std::vector<std::string>{"C:c3|grep|{};", "I:r", "D"}));
}

TEST_F(XAIClientTest, HostileStreamsFailWithinBounds) {
    const XAIClient::StreamLimits defaults;
    // The defaults are 32u << 20 = 33554432 bytes, both for one line and for one call's arguments,
    // and five minutes of silence.
    EXPECT_EQ(defaults.maxLineBytes, 32u << 20);
    EXPECT_EQ(defaults.maxArgumentBytes, 32u << 20);
    EXPECT_EQ(defaults.idleTimeout, std::chrono::minutes(5));
    XAIClient::StreamLimits limits;
    limits.maxLineBytes = 64 * 1024;
    limits.maxArgumentBytes = 40 * 1024;
    // Lowered limits make the failures cheap to trigger; TearDown restores the defaults.
    XAIClient::setStreamLimits(limits);

    // A line that never ends, sent in small pieces, and one long line in one piece.
    std::vector<FakeWrite> endless = {{"data: {\"choices\":[{\"delta\":{\"content\":\"", 0}};
    // The prefix plus 100 writes of 1000 bytes, with no newline, passes 65536 bytes partway
    // through.
    for (int i = 0; i < 100; ++i) endless.push_back({std::string(1000, 'a'), 1});
    // 70 * 1024 = 71680 bytes in one write, past 65536 before any newline.
    const std::string longLine = "data: \"" + std::string(70 * 1024, 'a') + "\"\n\ndata: [DONE]\n\n";
    // Each piece is a short line; together they pass the argument limit.
    FakeTurn bigArguments;
    // Five argument pieces of 10 * 1024 bytes make 51200 bytes in all, past 40960, although each
    // line stays under 65536.
    bigArguments.toolCalls.push_back(
        {"c1", "write_file", std::vector<std::string>(5, std::string(10 * 1024, 'x')), -1});
    std::vector<FailureCase> cases = {
        {"an endless line, chat", FakeReply::stream(endless), false, "Stream line longer than 65536 bytes"},
        {"an endless line, responses", FakeReply::stream(endless), true,
         "Stream line longer than 65536 bytes"},
        {"a long line in one piece", FakeReply::stream({{longLine, 0}}), false,
         "Stream line longer than 65536 bytes"},
        {"arguments past the limit, chat", FakeReply::fromTurn(bigArguments), false,
         "Tool call arguments longer than 40960 bytes"},
        {"arguments past the limit, responses", FakeReply::fromTurn(bigArguments), true,
         "Tool call arguments longer than 40960 bytes"},
    };
    // With true, no callback at all may run before the limit fails the request.
    expectFailures(cases, true);
}

TEST_F(XAIClientTest, ASilentStreamFailsWhileKeepAlivesHoldItOpen) {
    XAIClient::StreamLimits limits;
    // 300 ms of silence fails a stream.
    limits.idleTimeout = std::chrono::milliseconds(300);
    XAIClient::setStreamLimits(limits);
    // Comment lines every 100 ms for over a second keep the stream alive.
    std::vector<FakeWrite> alive = {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0}};
    // Twelve keep-alives 100 ms apart and the end marker after another 100 ms take about 1.3 s,
    // yet no gap reaches 300 ms.
    for (int i = 0; i < 12; ++i) alive.push_back({": keep-alive\n\n", 100});
    alive.push_back({"data: [DONE]\n\n", 100});
    server->push(FakeReply::stream(alive));
    // Silence after the first piece (the server holds the stream until it stops).
    for (bool responses : {false, true}) {
        server->push(heldStream(responses));
    }

    StreamRecorder rec;
    auto c = client();
    ASSERT_TRUE(c.chatStream({}, {}, rec.callbacks())) << c.lastError();
    // Comment lines produce no events, and they keep the stream from counting as silent.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"T:a", "D"}));
    for (bool responses : {false, true}) {
        SCOPED_TRACE(responses ? "responses" : "chat");
        auto start = std::chrono::steady_clock::now();
        bool ok = responses ? c.responsesStream("", {}, {}, {}, {}) : c.chatStream({}, {}, {});
        EXPECT_FALSE(ok);
        // The message gives the limit in seconds, 300 ms as 0.3 s. The 30 s bound is far below the
        // held stream's minute.
        EXPECT_EQ(c.lastError(), "Stream stalled: no data for 0.3 s");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

TEST_F(XAIClientTest, TurnsAndRunsReuseOneConnection) {
    // Four runs of five turns, a new client per run, both request kinds.
    for (int i = 0; i < 20; ++i)
        server->pushTurn(i % 5 == 4 ? test::textTurn({"done"}) : test::toolTurn("c", "read_file", "{}"));
    for (int run = 0; run < 4; ++run) {
        auto c = client();
        for (int turn = 0; turn < 5; ++turn) {
            StreamRecorder rec;
            // Odd runs use the responses API and even runs use chat.
            bool ok = run % 2 ? c.responsesStream("", {}, {}, {}, rec.callbacks())
                              : c.chatStream({}, {}, rec.callbacks());
            ASSERT_TRUE(ok) << c.lastError();
            EXPECT_EQ(rec.events.front(), turn == 4 ? "T:done" : "C:c|read_file|{};");
        }
    }
    EXPECT_EQ(server->requests().size(), 20u);
    // Twenty requests from four separate clients use at most two connections, so connections are
    // shared beyond the client that opened them.
    EXPECT_LE(server->connectionCount(), 2u);
}

TEST_F(XAIClientTest, AConnectionTheServerClosedIsReplaced) {
    test::FakeServerOptions options;
    // The server closes connections that stay idle for one second.
    options.keepAliveSeconds = 1;
    server = std::make_unique<FakeXaiServer>(std::vector<test::FakeReply>{}, options);
    server->exportBaseUrl();
    server->pushTurn(test::textTurn({"one"}));
    server->pushTurn(test::textTurn({"two"}));
    auto c = client();
    StreamRecorder first, second;
    ASSERT_TRUE(c.chatStream({}, {}, first.callbacks())) << c.lastError();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the server closes the idle connection
    ASSERT_TRUE(c.chatStream({}, {}, second.callbacks())) << c.lastError();
    EXPECT_EQ(second.events, (std::vector<std::string>{"T:two", "D"}));
    // The second request goes out on a new connection instead of failing on the closed one.
    EXPECT_EQ(server->connectionCount(), 2u);
}

TEST_F(XAIClientTest, ParallelRequestsConcurrency) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 5;
    // The clients run in parallel; the server takes one connection at a time
    // (its HTTP library is not instrumented for the thread sanitizer).
    test::FakeServerOptions serial;
    serial.threads = 1;
    serial.keepAliveSeconds = 0;
    server = std::make_unique<FakeXaiServer>(std::vector<test::FakeReply>{}, serial);
    server->exportBaseUrl();
    // 4 × 5 = 20 replies, each streaming "o" then "k".
    for (int i = 0; i < kThreads * kRequests; ++i) server->pushTurn(test::textTurn({"o", "k"}));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread builds its own client; only the server is shared.
            auto c = client();
            for (int i = 0; i < kRequests; ++i) {
                std::string text;
                XAIClient::StreamCallbacks cb;
                cb.onToken = [&](const std::string& piece) { text += piece; };
                // Request kinds alternate by (t + i) % 2, so both kinds run at once across the
                // threads.
                bool ok = (t + i) % 2 ? c.responsesStream("", {}, {}, {}, cb) : c.chatStream({}, {}, cb);
                // A request counts as failed unless it succeeded and its tokens joined to exactly
                // "ok".
                if (!ok || text != "ok") ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace kelvox
