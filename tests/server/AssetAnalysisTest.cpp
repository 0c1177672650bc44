// Asset analysis against the fake xAI server: what is sent for pictures and
// text, how the answer is read and stored, and how failures are answered.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Json.h"
#include "server/Routes.h"
#include "support/FakeXaiServer.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class AssetAnalysisTest : public test::KelvoxTest {
protected:
    // Media files live under uploads/kelvox-media, and their meta under uploads/asset-meta at the
    // same relative path plus .json.
    void SetUp() override {
        KelvoxTest::SetUp();
        media = workspace + "/uploads/kelvox-media";
        metas = workspace + "/uploads/asset-meta";
        // Points the model calls at the fake server before any route server is built.
        fake.exportBaseUrl();
    }

    // Calling this again replaces the running server, which the failure test uses to change the
    // key. extra_model, when set, is the model sent instead of model.
    void startServer(const std::string& key = "xai-test-key", const std::string& extraModel = {}) {
        ServeConfig config;
        config.workspace = workspace;
        config.xai_api_key = key;
        config.model = "veda-main";
        config.extra_model = extraModel;
        srv = std::make_unique<test::RouteTestServer>(config);
        registerFileRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }

    std::pair<int, json> analyze(const std::string& id) {
        auto res = client->Post("/api/assets/" + id + "/analyze", "", "application/json");
        // A missing response is reported as status 0 with a null body.
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }

    // The user message's content of the last model request.
    json lastUserContent() {
        const auto requests = fake.requests();
        if (requests.empty()) return nullptr;
        // Element 1 of messages is the user message; element 0 is the system prompt.
        return requests.back().jsonBody()["messages"][1]["content"];
    }

    test::FakeXaiServer fake;
    std::string media, metas;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(AssetAnalysisTest, PictureIsSentAsADataUrlAndTheFencedAnswerIsStored) {
    // The upper-case extension still maps to image/jpeg.
    test::writeTextFile(media + "/trips/PHOTO.JPG", "abc");
    test::writeTextFile(metas + "/trips/PHOTO.JPG.json", R"({"description":"old","keep":true})");
    startServer("xai-test-key", "veda-mini");
    // The answer comes wrapped in a json code fence, which the route strips before parsing.
    fake.pushTurn(test::textTurn(
        {"```json\n{\"description\": \"A beach.\", \"tags\": [\"sea\"], \"mood\": \"calm\"}\n```"}));

    auto [status, body] = analyze("trips/PHOTO.JPG");
    ASSERT_EQ(status, 200) << body;
    // The whole parsed object is answered, mood included, though only description and tags are
    // stored.
    EXPECT_EQ(body, (json{{"description", "A beach."}, {"tags", {"sea"}}, {"mood", "calm"}}));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer xai-test-key");
    const json sent = requests[0].jsonBody();
    // With extra_model set, it is sent in place of veda-main.
    EXPECT_EQ(sent["model"], "veda-mini");
    EXPECT_EQ(sent["max_tokens"], 500);
    EXPECT_EQ(sent["stream"], false);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
        "Analyze this file. Return a JSON object"));
    // The picture is sent as a base64 data URL of the file's bytes, with low detail.
    EXPECT_EQ(sent["messages"][1],
              (json{{"role", "user"},
                    {"content",
                     {{{"type", "text"},
                       {"text", "Analyze this image and generate a description and semantic tags."}},
                      {{"type", "image_url"},
                       {"image_url", {{"url", "data:image/jpeg;base64,YWJj"}, {"detail", "low"}}}}}}}));

    // Only description and tags are stored; other meta keys stay.
    EXPECT_EQ(json::parse(test::readTextFile(metas + "/trips/PHOTO.JPG.json")),
              (json{{"description", "A beach."}, {"tags", {"sea"}}, {"keep", true}}));
}

TEST_F(AssetAnalysisTest, TextIsCutAtItsLimitOnACharacterBoundaryAndOtherAnswersAreKeptAsTheyCame) {
    // Exactly 8000 bytes, the limit, so the text is sent whole.
    test::writeTextFile(media + "/exact.txt", std::string(8000, 'a'));
    // 7999 bytes plus a two-byte character: cutting at 8000 would split it, so the cut falls at
    // 7999.
    test::writeTextFile(media + "/long.md", std::string(7999, 'a') + "\xc3\xa9" + "tail");
    test::writeTextFile(media + "/pic.webp", "w");
    test::writeTextFile(metas + "/pic.webp.json", R"({"description":"kept","tags":["k"]})");
    startServer();

    // Prose is stored as the description with no tags.
    fake.pushTurn(test::textTurn({"Just some words."}));
    auto [status, body] = analyze("exact.txt");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, (json{{"description", "Just some words."}, {"tags", json::array()}}));
    // Text files go as a plain string: "File: ", the id, a blank line, then the content.
    EXPECT_EQ(lastUserContent(), "File: exact.txt\n\n" + std::string(8000, 'a'));
    EXPECT_EQ(json::parse(test::readTextFile(metas + "/exact.txt.json")), body);

    // The two-byte character that straddles the limit is left out whole.
    fake.pushTurn(test::textTurn({"{\"description\":\"d\",\"tags\":[]}"}));
    EXPECT_EQ(analyze("long.md").first, 200);
    EXPECT_EQ(lastUserContent(), "File: long.md\n\n" + std::string(7999, 'a') + "\n...(truncated)");

    // An array is answered as it is and changes neither description nor tags.
    fake.pushTurn(test::textTurn({"[1, 2]"}));
    auto [arrayStatus, array] = analyze("pic.webp");
    EXPECT_EQ(arrayStatus, 200);
    EXPECT_EQ(array, json::array({1, 2}));
    EXPECT_TRUE(
        lastUserContent()[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(json::parse(test::readTextFile(metas + "/pic.webp.json")),
              (json{{"description", "kept"}, {"tags", {"k"}}}));
}

TEST_F(AssetAnalysisTest, FailuresAreAnsweredInOrderAndLeaveTheMetaAlone) {
    test::writeTextFile(media + "/a.txt", "text");
    test::writeTextFile(media + "/bin.pdf", "%PDF \xff\xfe");
    startServer("");

    // The file lookup comes before the key check: a missing file gives 404 even with no key
    // configured.
    EXPECT_EQ(analyze("missing.txt"), (std::pair<int, json>{404, {{"error", "not found"}}}));
    // An id the route rejects after URL decoding gets 400 with the invalid id error.
    EXPECT_EQ(analyze("%2e%2e%2Fx.txt"), (std::pair<int, json>{400, {{"error", "invalid id"}}}));
    // A missing key gives 500, and no request reaches the fake.
    EXPECT_EQ(analyze("a.txt"), (std::pair<int, json>{500, {{"error", "No API key configured"}}}));
    EXPECT_TRUE(fake.requests().empty());

    startServer();
    const std::string errorBody = R"({"error":"bad key \"x\"","detail":")" + std::string(300, 'z') + "\"}";
    // An upstream error status becomes 502, with the body cut to its first 200 bytes.
    fake.push(test::FakeReply::text(401, errorBody, "/v1/chat/completions"));
    auto [status, body] = analyze("a.txt");
    EXPECT_EQ(status, 502);
    EXPECT_EQ(body["error"], "API call failed: " + errorBody.substr(0, 200));

    fake.push(test::FakeReply::text(200, "not json", "/v1/chat/completions"));
    // A 200 answer that is not JSON is a server error.
    EXPECT_EQ(analyze("a.txt").first, 500);
    fake.push(
        test::FakeReply::json(200, {{"choices", {{{"message", {{"content", 5}}}}}}}, "/v1/chat/completions"));
    EXPECT_EQ(analyze("a.txt").first, 500);
    // The .pdf with non-text bytes also ends in 500.
    EXPECT_EQ(analyze("bin.pdf").first, 500);
    // None of these failures created a meta file.
    EXPECT_FALSE(fs::exists(metas + "/a.txt.json"));

    fake.stop();
    // With the fake stopped there is no response at all, which is reported as 502.
    EXPECT_EQ(analyze("a.txt"), (std::pair<int, json>{502, {{"error", "API call failed: no response"}}}));
}

}  // namespace
}  // namespace kelvox
