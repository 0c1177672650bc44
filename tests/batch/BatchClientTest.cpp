// The batch API client against the fake batch API: the wire format (paths,
// encoded ids, bodies, bearer key), how replies are read, every failure text,
// and the normalisation of users' request items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/BatchClient.h"
#include "core/Json.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::FakeReply;

// SetUp exports the fake's base URL after the base setup. The empty-input cases of
// deriveBatchBaseUrl later resolve to the fake's /v1.
class BatchClientTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake.exportBaseUrl();
    }
    // Each call builds a fresh client on the fake's /v1 base, with "test-key" unless another key
    // is given.
    BatchClient client(const std::string& key = "test-key") {
        return BatchClient(key, fake.baseUrl() + "/v1");
    }
    // The fake's batch side, used to queue ids, script the next reply of a call kind and read back
    // every request it got.
    test::FakeBatchApi& api() { return fake.batchApi(); }

    test::FakeXaiServer fake;
};

TEST_F(BatchClientTest, SpeaksTheWireFormatFromCreateToResults) {
    // The queued id holds "/", ":" and a blank, so the recorded paths show how the client encodes
    // it.
    api().queueIds({"team/a:b 1"});
    // Trailing slashes of the base are dropped.
    BatchClient c("test-key", fake.baseUrl() + "/v1//");
    // The base ends in "//", yet the first recorded target is exactly "POST /v1/batches".
    const std::string id = c.create("nightly");
    ASSERT_EQ(id, "team/a:b 1") << c.lastError();
    // Items built by both helpers are held by the fake exactly as sent.
    const std::vector<json> requests = {BatchClient::makeChatRequest("r1", {{"model", "m"}}),
                                        BatchClient::makeResponsesRequest("r2", {{"model", "m"}})};
    ASSERT_TRUE(c.addRequests(id, requests)) << c.lastError();
    EXPECT_EQ(api().heldRequests(id), json(requests));

    // The fake answers the first read as processing with two pending and the second as complete,
    // so the two gets differ.
    std::optional<BatchClient::BatchState> first = c.get(id);
    ASSERT_TRUE(first) << c.lastError();
    EXPECT_EQ(first->state, "processing");
    EXPECT_EQ(first->numPending, 2);
    std::optional<BatchClient::BatchState> done = c.get(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "complete");
    EXPECT_EQ(done->numSuccess, 2);
    EXPECT_EQ(done->costUsdTicks, 2000);
    EXPECT_EQ(done->expiresAt, 1900000000);

    // With limit 1, the first page holds r1 and the token "page-1". Passing that token back gives
    // r2 and an empty token, which ends the paging.
    BatchClient::ResultsPage page = c.listResults(id, 1, "");
    ASSERT_EQ(page.results.size(), 1u);
    EXPECT_EQ(page.paginationToken, "page-1");
    const BatchClient::BatchResult& r = page.results[0];
    EXPECT_EQ(r.batchRequestId, "r1");
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(r.promptTokens, 10u);
    EXPECT_EQ(r.completionTokens, 5u);
    EXPECT_EQ(r.cachedTokens, 2u);
    EXPECT_EQ(r.reasoningTokens, 3u);
    EXPECT_EQ(r.costUsdTicks, 1000);
    page = c.listResults(id, 1, page.paginationToken);
    ASSERT_EQ(page.results.size(), 1u);
    EXPECT_EQ(page.results[0].batchRequestId, "r2");
    EXPECT_EQ(page.paginationToken, "");

    // Cancel still succeeds on a batch the fake reports as complete, and the list still shows it
    // complete.
    EXPECT_TRUE(c.cancel(id));
    BatchClient::BatchListPage listed = c.list(10, "");
    ASSERT_EQ(listed.batches.size(), 1u);
    EXPECT_EQ(listed.batches[0].batchId, id);
    EXPECT_EQ(listed.batches[0].state, "complete");

    // Paths: the id encoded (also "/", ":" and the blank), the cancel suffix
    // literal, the page token in the query; the key on every request.
    std::vector<std::string> targets;
    // Every recorded request, in order, carries the bearer key.
    for (const auto& q : api().requests()) {
        targets.push_back(q.method + " " + q.target);
        EXPECT_EQ(q.authorization, "Bearer test-key");
    }
    // The id percent-encoded: "/" as %2F, ":" as %3A, the blank as %20.
    const std::string enc = "team%2Fa%3Ab%201";
    // An empty page token is left out of the query. ":cancel" is appended after the encoded id
    // without encoding.
    EXPECT_EQ(targets,
              (std::vector<std::string>{"POST /v1/batches", "POST /v1/batches/" + enc + "/requests",
                                        "GET /v1/batches/" + enc, "GET /v1/batches/" + enc,
                                        "GET /v1/batches/" + enc + "/results?limit=1",
                                        "GET /v1/batches/" + enc + "/results?limit=1&pagination_token=page-1",
                                        "POST /v1/batches/" + enc + ":cancel", "GET /v1/batches?limit=10"}));
    // Request 0 is the create, whose body holds only the name. Request 6 is the cancel, sent with
    // an empty body.
    EXPECT_EQ(api().requests()[0].body, R"({"name":"nightly"})");
    EXPECT_EQ(api().requests()[6].body, "");

    // The other id form of the create reply.
    api().setIdKey("id");
    EXPECT_EQ(c.create("second"), "batch_1");
}

TEST_F(BatchClientTest, EveryFailureIsReportedWithItsReason) {
    const std::string longText(1000, 'x');
    struct Case {
        const char* what;
        FakeReply reply;
        std::string error;
    };
    // lastError is "HTTP <status>", followed by ": " and the text from error.message, a string
    // error, or the raw body. Nothing is appended for an empty body or a JSON body with no error
    // member. Raw text is cut to 256 characters.
    std::vector<Case> cases = {
        {"error object", FakeReply::json(400, {{"error", {{"message", "bad model"}}}}),
         "HTTP 400: bad model"},
        {"error text", FakeReply::json(400, {{"error", "bad model"}}), "HTTP 400: bad model"},
        {"not JSON", FakeReply::text(400, "oops"), "HTTP 400: oops"},
        {"empty", FakeReply::text(400, ""), "HTTP 400"},
        {"no error member", FakeReply::json(400, json::object()), "HTTP 400"},
        {"long text", FakeReply::text(400, longText), "HTTP 400: " + longText.substr(0, 256)},
        {"server error", FakeReply::json(500, {{"error", {{"message", "down"}}}}), "HTTP 500: down"},
    };
    // The error names the 302 itself, so the client does not follow the redirect to the closed
    // port.
    FakeReply redirect = FakeReply::text(302, "");
    redirect.headers["Location"] = "http://127.0.0.1:1/elsewhere";
    cases.push_back({"redirect", redirect, "HTTP 302"});
    // Each case is scripted for one create and one cancel in turn; failNext affects only the next
    // call of that kind.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        api().failNext("create", c.reply);
        BatchClient cl = client();
        EXPECT_EQ(cl.create("x"), "");
        EXPECT_EQ(cl.lastError(), c.error);
        api().failNext("cancel", c.reply);
        EXPECT_FALSE(cl.cancel("batch_1"));
        EXPECT_EQ(cl.lastError(), c.error);
    }

    // No key: nothing is sent.
    const std::size_t before = api().requests().size();
    BatchClient keyless = client("");
    EXPECT_EQ(keyless.create("x"), "");
    EXPECT_EQ(keyless.lastError(), "XAI_API_KEY not set");
    EXPECT_FALSE(keyless.addRequests("b", {json::object()}));
    EXPECT_EQ(api().requests().size(), before);
    BatchClient c = client();
    // An empty list is refused locally with its own message.
    EXPECT_FALSE(c.addRequests("b", {}));
    EXPECT_EQ(c.lastError(), "addRequests: empty list");

    // A results page with a bad third element keeps what was read.
    api().failNext(
        "results",
        FakeReply::json(
            200, {{"results", json::array({{{"batch_request_id", "a"}}, {{"batch_request_id", "b"}}, 7})},
                  {"pagination_token", "t2"}}));
    BatchClient::ResultsPage page = c.listResults("b", 10, "");
    EXPECT_EQ(page.results.size(), 2u);
    EXPECT_EQ(page.paginationToken, "t2");
    EXPECT_EQ(c.lastError().rfind("parse results: ", 0), 0u) << c.lastError();
    // A failed page is told from an empty one by the error.
    api().failNext("results", FakeReply::json(500, {{"error", "gone"}}));
    page = c.listResults("b", 10, "t2");
    EXPECT_TRUE(page.results.empty());
    EXPECT_EQ(c.lastError(), "HTTP 500: gone");
    // An unknown transport failure.
    BatchClient closed("k", "http://127.0.0.1:1/v1");
    EXPECT_FALSE(closed.get("b"));
    EXPECT_EQ(closed.lastError().rfind("curl: ", 0), 0u);
}

TEST_F(BatchClientTest, ReadsStatesResultsAndCreateRepliesOfEveryShape) {
    struct StateCase {
        json reply;
        std::string state;
        std::int32_t requests;
        std::int64_t cost;
    };
    // Builds a state object from the five counters in this order: requests, pending, success,
    // error, cancelled.
    auto counts = [](int n, int pending, int success, int error, int cancelled) {
        return json{{"num_requests", n},
                    {"num_pending", pending},
                    {"num_success", success},
                    {"num_error", error},
                    {"num_cancelled", cancelled}};
    };
    // Derived state: all cancelled gives "cancelled"; none pending with successes or errors gives
    // "complete"; zero requests stays "processing"; a state string is used as given; a missing
    // state is "processing". Counters that are not integers (2.0, "0") read as 0. An "id" member
    // also fills batchId. cost_breakdown's total wins over the top-level one (5, not 9), unless
    // cost_breakdown is not an object (9).
    const std::vector<StateCase> states = {
        {{{"batch_id", "b"}, {"state", counts(3, 0, 0, 0, 3)}}, "cancelled", 3, 0},
        {{{"batch_id", "b"}, {"state", counts(3, 0, 1, 0, 2)}}, "complete", 3, 0},
        {{{"batch_id", "b"}, {"state", counts(0, 0, 0, 0, 0)}}, "processing", 0, 0},
        {{{"batch_id", "b"}, {"state", counts(5, 0, 0, 5, 0)}}, "complete", 5, 0},
        {{{"batch_id", "b"}, {"state", "validating"}}, "validating", 0, 0},
        {{{"id", "b"}}, "processing", 0, 0},
        {{{"batch_id", "b"}, {"state", {{"num_requests", 2.0}, {"num_pending", "0"}}}}, "processing", 0, 0},
        {{{"batch_id", "b"}, {"cost_breakdown", {{"total_cost_usd_ticks", 5}}}, {"total_cost_usd_ticks", 9}},
         "processing",
         0,
         5},
        {{{"batch_id", "b"}, {"cost_breakdown", 1}, {"total_cost_usd_ticks", 9}}, "processing", 0, 9},
    };
    BatchClient c = client();
    for (const StateCase& s : states) {
        SCOPED_TRACE(s.reply.dump());
        api().failNext("get", FakeReply::json(200, s.reply));
        std::optional<BatchClient::BatchState> got = c.get("b");
        ASSERT_TRUE(got) << c.lastError();
        EXPECT_EQ(got->state, s.state);
        EXPECT_EQ(got->numRequests, s.requests);
        EXPECT_EQ(got->costUsdTicks, s.cost);
        EXPECT_EQ(got->batchId, "b");
    }
    // A batch_id that is not a string makes get fail with a "parse get response: " error.
    api().failNext("get", FakeReply::json(200, {{"batch_id", 5}}));
    EXPECT_FALSE(c.get("b"));
    EXPECT_EQ(c.lastError().rfind("parse get response: ", 0), 0u);

    // prompt_tokens is 0 while input_tokens is 12, and the results read 12. output_tokens fills
    // completionTokens, output_tokens_details the reasoning count, and cost_in_usd_ticks the cost.
    const json chatUsage = {{"prompt_tokens", 0},
                            {"input_tokens", 12},
                            {"output_tokens", 4},
                            {"output_tokens_details", {{"reasoning_tokens", 6}}},
                            {"cost_in_usd_ticks", 77}};
    // "err" has an error_message, so it fails despite its response. "empty" has no known response
    // member and is not a success. "resp" and "second" take usage from "responses", even when
    // "second"'s chat_get_completion lacks usage. "outer" carries its error at item level with no
    // batch_result.
    const json results = json::array({
        {{"batch_request_id", "err"},
         {"batch_result", {{"error_message", "boom"}, {"response", {{"chat_get_completion", {{"x", 1}}}}}}}},
        {{"batch_request_id", "empty"}, {"batch_result", {{"response", json::object()}}}},
        {{"batch_request_id", "resp"},
         {"batch_result", {{"response", {{"responses", {{"usage", chatUsage}}}}}}}},
        {{"batch_request_id", "second"},
         {"batch_result",
          {{"response",
            {{"chat_get_completion", {{"choices", 1}}}, {"responses", {{"usage", chatUsage}}}}}}}},
        {{"batch_request_id", "outer"}, {"error_message", "outer failure"}},
    });
    api().failNext("results", FakeReply::json(200, {{"results", results}}));
    BatchClient::ResultsPage page = c.listResults("b", 10, "");
    ASSERT_EQ(page.results.size(), 5u) << c.lastError();
    EXPECT_FALSE(page.results[0].succeeded);
    EXPECT_EQ(page.results[0].errorMessage, "boom");
    EXPECT_FALSE(page.results[1].succeeded);
    for (int i : {2, 3}) {
        EXPECT_TRUE(page.results[i].succeeded);
        EXPECT_EQ(page.results[i].promptTokens, 12u);
        EXPECT_EQ(page.results[i].completionTokens, 4u);
        EXPECT_EQ(page.results[i].reasoningTokens, 6u);
        EXPECT_EQ(page.results[i].costUsdTicks, 77);
    }
    EXPECT_EQ(page.results[4].errorMessage, "outer failure");
    EXPECT_TRUE(page.results[4].response.is_null());
    // batchResultJson writes every field, using zeros and a null response when nothing was read.
    EXPECT_EQ(batchResultJson(page.results[4]), (json{{"batch_request_id", "outer"},
                                                      {"cached_tokens", 0},
                                                      {"completion_tokens", 0},
                                                      {"cost_usd_ticks", 0},
                                                      {"error_message", "outer failure"},
                                                      {"prompt_tokens", 0},
                                                      {"reasoning_tokens", 0},
                                                      {"response", nullptr},
                                                      {"succeeded", false}}));

    struct CreateCase {
        json reply;
        std::string id;
    };
    // batch_id wins over id. A non-string batch_id gives an empty id rather than falling back to
    // "id".
    for (const CreateCase& cc : std::vector<CreateCase>{
             {{{"batch_id", "x"}, {"id", "y"}}, "x"}, {{{"id", "y"}}, "y"}, {{{"batch_id", 5}}, ""}}) {
        api().failNext("create", FakeReply::json(200, cc.reply));
        EXPECT_EQ(c.create("n"), cc.id) << cc.reply.dump();
    }
    // A listed batch without a state gets an empty state, not "processing" as get would give.
    api().failNext("list", FakeReply::json(200, {{"batches", json::array({{{"batch_id", "z"}}})}}));
    BatchClient::BatchListPage listed = c.list(5, "");
    ASSERT_EQ(listed.batches.size(), 1u);
    EXPECT_EQ(listed.batches[0].state, "");
}

TEST(BatchRequestNormalisation, AcceptsEveryFormAndRefusesTheRest) {
    struct Case {
        json input;
        std::size_t index;
        json out;  // null: refused
        std::string error;
    };
    // A chat body shared by the cases; wrapped gives the shape every accepted form is normalised
    // to.
    const json body = {{"model", "m"}, {"messages", json::array()}};
    auto wrapped = [](const std::string& id, const char* kind, const json& b) {
        return json{{"batch_request_id", id}, {"batch_request", {{kind, b}}}};
    };
    // Refusals name the request index. The default id is "req_<index>", and a given id, even "",
    // is moved out of a bare body. An object with only a model is taken whole as a chat body, but
    // an empty one is refused. "chat" maps to chat_get_completion. A chat that is not an object is
    // passed over for "responses", or else kept inside a whole-object chat body. A chat object
    // wins over "messages". A ready batch_request keeps its other members and only gains the id.
    const std::vector<Case> cases = {
        {json::array(), 2, nullptr, "request #2 must be an object"},
        {json::object(), 0, nullptr,
         "request #0 must contain one of: chat / responses / batch_request / messages"},
        {{{"messages", json::array()}, {"model", "m"}, {"batch_request_id", "r9"}},
         0,
         wrapped("r9", "chat_get_completion", body),
         ""},
        {{{"model", "m"}}, 1, wrapped("req_1", "chat_get_completion", {{"model", "m"}}), ""},
        {{{"chat", body}}, 3, wrapped("req_3", "chat_get_completion", body), ""},
        {{{"chat", "text"}, {"responses", body}}, 0, wrapped("req_0", "responses", body), ""},
        {{{"chat", body}, {"messages", 1}}, 0, wrapped("req_0", "chat_get_completion", body), ""},
        {{{"batch_request", {{"x", 1}}}, {"mine", true}},
         4,
         {{"batch_request", {{"x", 1}}}, {"mine", true}, {"batch_request_id", "req_4"}},
         ""},
        {{{"image_generation", body}, {"batch_request_id", ""}},
         0,
         wrapped("", "image_generation", body),
         ""},
        {{{"video_generation", body}}, 0, wrapped("req_0", "video_generation", body), ""},
        {{{"chat_get_completion", body}}, 0, wrapped("req_0", "chat_get_completion", body), ""},
        {{{"chat", "text"}, {"model", "m"}},
         0,
         wrapped("req_0", "chat_get_completion", {{"chat", "text"}, {"model", "m"}}),
         ""},
        {{{"chat", body}, {"batch_request_id", 7}},
         5,
         nullptr,
         "request #5: batch_request_id must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        json out;
        std::string error;
        const bool ok = normaliseBatchRequest(c.input, c.index, out, error);
        // Success is expected exactly when the case has an output; error must stay empty on
        // success.
        EXPECT_EQ(ok, !c.out.is_null());
        if (ok) EXPECT_EQ(out, c.out);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(BatchClientTest, BaseUrlComesFromTheChatUrlOrTheXaiBase) {
    const std::string base = fake.baseUrl() + "/v1";
    struct Case {
        std::string in;
        std::string out;
    };
    // A trailing "/chat/completions", with any query after it, and a trailing slash are dropped.
    // Inputs with no scheme and host fall back to the fake's /v1 base.
    for (const Case& c :
         std::vector<Case>{{"https://h.example/v1/chat/completions", "https://h.example/v1"},
                           {"https://h.example/x/chat/completions?a=1", "https://h.example/x"},
                           {"https://h.example/v1/", "https://h.example/v1"},
                           {"", base},
                           {"/chat/completions", base},
                           {"///", base}}) {
        EXPECT_EQ(deriveBatchBaseUrl(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace kelvox
