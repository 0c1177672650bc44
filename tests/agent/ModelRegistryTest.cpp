// ModelRegistry against the fake xAI server: lookups, the four model-list
// requests, the cache file and its age, the fallback table, and concurrent
// refreshes while readers look models up.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/ModelRegistry.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeXaiServer;

// Each test starts with a reset registry and a fresh FakeXaiServer whose base URL is exported to
// the environment, so every registry request lands on that server. TearDown destroys the server
// first and then resets the registry again, so no fetched list or fetched flag carries into the
// next test.
class ModelRegistryTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        // Reset before the server exists, so that when this test's first fetch runs the registry
        // holds no list or fetched state from an earlier test.
        ModelRegistry::resetForTesting();
        server = std::make_unique<FakeXaiServer>();
        server->exportBaseUrl();
    }
    void TearDown() override {
        server.reset();
        ModelRegistry::resetForTesting();
        KelvoxTest::TearDown();
    }
    // The registry writes its fetched list to this file under the test's data directory, and a
    // fetch in a later process reads it back instead of asking the API.
    std::string cacheFile() const { return dataDir() + "/models-cache.json"; }
    // Writes the cache text, then backdates both its access and modification times by ageSeconds.
    // A negative age dates the file in the future: -3600 sets it one hour ahead. ASSERT_EQ sits
    // inside a void helper, so a failing utimensat only returns from this helper and the calling
    // test carries on.
    void writeCache(const std::string& text, long ageSeconds) {
        test::writeTextFile(cacheFile(), text);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSeconds;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, cacheFile().c_str(), times, 0), 0);
    }
    // Flattens every recorded request into "METHOD path" in arrival order, so a test can compare
    // the exact sequence of endpoints that were asked.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) out.push_back(r.method + " " + r.path);
        return out;
    }
    std::unique_ptr<FakeXaiServer> server;
};

// Renders one config as "id context max flags type". The first flag is R for reasoning and the
// second is A for responses_api, with a dash when unset. So "veda-4-multi-agent 131072 65536 -A
// chat" means responses_api without reasoning.
std::string describe(const ModelConfig& m) {
    return m.id + " " + std::to_string(m.context_window) + " " + std::to_string(m.max_tokens) + " " +
           (m.reasoning ? "R" : "-") + (m.responses_api ? "A" : "-") + " " + m.type;
}

std::vector<std::string> describeAll(const std::vector<ModelConfig>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(describe(m));
    return out;
}

// The built-in table, in the order listAll returns it when nothing was fetched or cached: four
// chat models, each with 131072 context and 65536 output tokens, and neither flag set.
const std::vector<std::string> kFallback = {"veda-4-0709 131072 65536 -- chat", "veda-3 131072 65536 -- chat",
                                            "veda-3-mini 131072 65536 -- chat",
                                            "veda-code-fast-1 131072 65536 -- chat"};

TEST_F(ModelRegistryTest, BuiltInTableAndLookupWithoutAKey) {
    // An empty key makes fetchFromApi return without any request, which leaves the built-in table
    // in place.
    ModelRegistry::fetchFromApi("");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(describeAll(ModelRegistry::listAll()), kFallback);
    EXPECT_EQ(ModelRegistry::listIds().size(), 4u);
    // listModelsJson writes the output limit under max_output_tokens, while the cache file stores
    // it as max_tokens. nlohmann's default object orders keys alphabetically, and the golden dump
    // relies on that order.
    json listed = json::parse(ModelRegistry::listModelsJson());
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[1].dump(), R"({"context_window":131072,"id":"veda-3","max_output_tokens":65536,)"
                                R"("reasoning":false,"responses_api":false,"type":"chat"})");
    EXPECT_EQ(ModelRegistry::listModelsJson().back(), ']');

    struct Case {
        const char* id;
        const char* expected;
    };
    // get also answers for ids that are not in the table and echoes the id. The reasoning id gets
    // 81920 output tokens and R, the multi-agent id gets A, and even the empty id yields the
    // default row with an empty id.
    const Case cases[] = {
        {"veda-4-1-reasoning", "veda-4-1-reasoning 131072 81920 R- chat"},
        {"veda-4-fast-non-reasoning", "veda-4-fast-non-reasoning 131072 65536 -- chat"},
        {"veda-4-multi-agent", "veda-4-multi-agent 131072 65536 -A chat"},
        {"veda-3", "veda-3 131072 65536 -- chat"},
        {"", " 131072 65536 -- chat"},
    };
    for (const auto& tc : cases) EXPECT_EQ(describe(ModelRegistry::get(tc.id)), tc.expected);
}

TEST_F(ModelRegistryTest, FetchAsksTheFourEndpointsInOrderAndWritesTheCache) {
    // The language list answers under "models", repeats veda-4-1-reasoning and has an empty id.
    // The first copy is kept (256000/100000) and the later context_window 1 is ignored. The empty
    // id is dropped. max_tokens is taken as the output limit, and the explicit responses_api false
    // and reasoning true are kept.
    server->push(FakeReply::json(200, json::parse(R"({"models": [
        {"id": "veda-4-1-reasoning", "context_window": 256000, "max_output_tokens": 100000},
        {"id": "veda-4-fast-non-reasoning"},
        {"id": "veda-4-1-reasoning", "context_window": 1},
        {"id": ""},
        {"id": "veda-4-multi-agent", "max_tokens": 4000, "responses_api": false, "reasoning": true}]})"),
                                 "/v1/language-models"));
    // The image list answers under "data" and the video list as a bare array. Their rows come out
    // typed image_gen or video_gen with zero limits, so the context_window of 5 is not used.
    server->push(FakeReply::json(200, json::parse(R"({"data": [{"id": "veda-image", "context_window": 5}]})"),
                                 "/v1/image-generation-models"));
    server->push(
        FakeReply::json(200, json::parse(R"([{"id": "veda-video"}])"), "/v1/video-generation-models"));
    // The general list repeats veda-video, which keeps its video_gen row, and adds veda-extra as a
    // chat model with default limits.
    server->push(FakeReply::json(
        200, json::parse(R"({"data": [{"id": "veda-video"}, {"id": "veda-extra"}]})"), "/v1/models"));

    ModelRegistry::fetchFromApi("key-1");
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/language-models", "GET /v1/image-generation-models",
                                                 "GET /v1/video-generation-models", "GET /v1/models"}));
    // Each of the four requests carries the key as a bearer token.
    for (const auto& r : server->requests()) EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(server->connectionCount(), 1u);  // the four requests share one connection

    // Rows follow endpoint order: language models, then image, video and the general list, with
    // duplicates removed. A language model that gives no limits gets 131072 context and 81920
    // output here.
    const std::vector<std::string> expected = {"veda-4-1-reasoning 256000 100000 R- chat",
                                               "veda-4-fast-non-reasoning 131072 81920 -- chat",
                                               "veda-4-multi-agent 131072 4000 R- chat",
                                               "veda-image 0 0 -- image_gen",
                                               "veda-video 0 0 -- video_gen",
                                               "veda-extra 131072 65536 -- chat"};
    EXPECT_EQ(describeAll(ModelRegistry::listAll()), expected);
    // An id missing from the fetched list still resolves to its built-in row.
    EXPECT_EQ(describe(ModelRegistry::get("veda-3")), kFallback[1]);

    std::string cache = test::readTextFile(cacheFile());
    // The cache is pretty-printed with two-space indents and alphabetical keys. It starts with the
    // first fetched row and holds all six rows.
    const std::string head =
        "[\n  {\n    \"context_window\": 256000,\n    \"id\": \"veda-4-1-reasoning\",\n"
        "    \"max_tokens\": 100000,\n    \"reasoning\": true,\n"
        "    \"responses_api\": false,\n";
    EXPECT_EQ(cache.substr(0, head.size()), head);
    EXPECT_EQ(cache.back(), ']');
    EXPECT_EQ(json::parse(cache).size(), 6u);

    // Fetched once per process: a second call asks nothing.
    ModelRegistry::fetchFromApi("key-1");
    EXPECT_EQ(server->requests().size(), 4u);

    // A later process reads the cache instead of asking.
    ModelRegistry::resetForTesting();
    ModelRegistry::fetchFromApi("key-1");
    EXPECT_EQ(server->requests().size(), 4u);
    // Reading the cache restores the same six rows, with flags, types and order unchanged.
    EXPECT_EQ(describeAll(ModelRegistry::listAll()), expected);
}

// The cache counts as fresh up to exactly 24 hours (24 * 3600 seconds) and also when it is dated
// in the future. It is passed over, and all four endpoints are asked, in these cases: at 90000
// seconds (25 hours), or when it is empty, lacks ids, cannot be parsed, or holds a member of the
// wrong JSON type.
TEST_F(ModelRegistryTest, CacheIsUsedOnlyWhileFreshAndUsable) {
    const std::string oneRow = R"([{"id": "cached-model", "max_tokens": 1234}])";
    struct Case {
        const char* name;
        std::string text;
        long ageSeconds;
        bool asksApi;
    };
    const Case cases[] = {
        {"24 hours old", oneRow, 24 * 3600, false},
        {"dated in the future", oneRow, -3600, false},
        {"25 hours old", oneRow, 90000, true},
        {"empty array", "[]", 60, true},
        {"rows without id", R"([{"context_window": 5}])", 60, true},
        {"not JSON", "[{", 60, true},
        {"member of the wrong kind", R"([{"id": "x", "reasoning": "yes"}])", 60, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Reset each round so the fetched flag from the previous case does not stop this fetch.
        ModelRegistry::resetForTesting();
        writeCache(tc.text, tc.ageSeconds);
        // Requests accumulate across rounds, so only the difference counts for this case.
        std::size_t before = server->requests().size();
        ModelRegistry::fetchFromApi("key");
        EXPECT_EQ(server->requests().size() - before, tc.asksApi ? 4u : 0u);
        if (tc.asksApi) {
            EXPECT_EQ(describeAll(ModelRegistry::listAll()), kFallback);  // the fake lists nothing
        } else {
            // The cached row keeps its max_tokens of 1234 and takes the default 131072 context
            // that it did not store.
            EXPECT_EQ(describe(ModelRegistry::get("cached-model")), "cached-model 131072 1234 -- chat");
        }
    }
}

TEST_F(ModelRegistryTest, FailingEndpointsLeaveTheBuiltInTableUntilARefresh) {
    // Three error statuses and one 200 reply without any list. The 503 body's data array is not
    // used because of its status, so nothing is fetched.
    server->push(FakeReply::json(401, {{"error", {{"code", 7}}}}, "/v1/language-models"));
    server->push(FakeReply::text(500, "boom", "/v1/image-generation-models"));
    server->push(
        FakeReply::json(503, {{"data", {{{"id", "from-an-error-page"}}}}}, "/v1/video-generation-models"));
    server->push(FakeReply::json(200, {{"error", "quota"}}, "/v1/models"));
    ModelRegistry::fetchFromApi("key");
    EXPECT_EQ(server->requests().size(), 4u);
    EXPECT_EQ(describeAll(ModelRegistry::listAll()), kFallback);
    // A fileMode of -1 means the cache file does not exist: a fetch that produced no rows writes
    // none.
    EXPECT_EQ(test::fileMode(cacheFile()), -1);

    // Fetched stays set: no more requests until a refresh with a key.
    ModelRegistry::fetchFromApi("key");
    // refreshModels with an empty key asks nothing either, so the count stays at the first four.
    ModelRegistry::refreshModels("");
    EXPECT_EQ(server->requests().size(), 4u);

    server->push(FakeReply::json(200, {{"data", {{{"id", "veda-new"}}}}}, "/v1/models"));
    // A refresh with a key asks all four endpoints again, for 4 + 4 = 8 requests. The single row
    // from /v1/models replaces the whole list, and the built-in rows are not kept beside it.
    ModelRegistry::refreshModels("key");
    EXPECT_EQ(server->requests().size(), 8u);
    EXPECT_EQ(ModelRegistry::listIds(), std::vector<std::string>{"veda-new"});
    EXPECT_NE(test::fileMode(cacheFile()), -1);

    // Unreachable API: the refresh removes the cache and ends on the built-in table.
    server.reset();
    ModelRegistry::refreshModels("key");
    EXPECT_EQ(describeAll(ModelRegistry::listAll()), kFallback);
    EXPECT_EQ(test::fileMode(cacheFile()), -1);
}

// The first reply carries a description of 8u << 20 = 8388608 bytes and the second nests 100000
// arrays, so both endpoints yield nothing. The video endpoint has no queued reply, which leaves
// veda-small from /v1/models as the only row.
TEST_F(ModelRegistryTest, OversizedOrTooDeepListsAreRefused) {
    // Over 8 MB: the reply is refused whole, the other endpoints still count.
    json big = {{"data", {{{"id", "from-a-huge-list"}, {"description", std::string(8u << 20, 'x')}}}}};
    server->push(FakeReply::json(200, big, "/v1/language-models"));
    std::string deep = R"({"data": [{"id": "from-a-deep-list", "x": )" + std::string(100000, '[') +
                       std::string(100000, ']') + "}]}";
    server->push(FakeReply::text(200, deep, "/v1/image-generation-models"));
    server->push(FakeReply::json(200, {{"data", {{{"id", "veda-small"}}}}}, "/v1/models"));
    ModelRegistry::fetchFromApi("key");
    EXPECT_EQ(server->requests().size(), 4u);
    EXPECT_EQ(ModelRegistry::listIds(), std::vector<std::string>{"veda-small"});
}

TEST_F(ModelRegistryTest, RefreshWhileReadingConcurrency) {
    const int refreshes = 8;
    // Nine replies for the language list: one for the first fetch and one for each of the eight
    // refreshes. Each reply yields exactly a, b and c.
    for (int i = 0; i < refreshes + 1; ++i)
        server->push(FakeReply::json(200, json::parse(R"({"data": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})"),
                                     "/v1/language-models"));

    // Two first fetches racing: one set of requests.
    std::thread first([] { ModelRegistry::fetchFromApi("key"); });
    std::thread second([] { ModelRegistry::fetchFromApi("key"); });
    first.join();
    second.join();
    // The two racing fetches together make one set of four requests, so only one of them asks the
    // API.
    EXPECT_EQ(server->requests().size(), 4u);

    std::atomic<bool> stop{false};
    std::atomic<int> badSnapshots{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                auto ids = ModelRegistry::listIds();
                // A reader must always see a complete list: either a, b and c, or a four-id list
                // such as the built-in table. get("b") must stay a chat model, and the JSON list
                // must never be empty.
                bool whole = ids == std::vector<std::string>{"a", "b", "c"} || ids.size() == 4;
                if (!whole) ++badSnapshots;
                if (ModelRegistry::get("b").type != "chat") ++badSnapshots;
                if (json::parse(ModelRegistry::listModelsJson()).empty()) ++badSnapshots;
                (void)ModelRegistry::listAll();
            }
        });
    }
    for (int i = 0; i < refreshes; ++i) ModelRegistry::refreshModels("key");
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(badSnapshots.load(), 0);
    // One first fetch plus eight refreshes, each asking four endpoints, gives 4 * 9 = 36 requests.
    EXPECT_EQ(server->requests().size(), 4u * (refreshes + 1));
    EXPECT_EQ(ModelRegistry::listIds(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace kelvox
