/*
 * Tests the image and video tools against a local fake media API server. SetUp points the tools at
 * the fake, sets the API key and installs countPause as the pause between video polls, so polling
 * runs without waiting while each pause is counted; TearDown removes that hook. Each test queues
 * replies for an endpoint with push, runs a tool, then inspects the requests the fake recorded and
 * the files saved in the workspace media folder. Saved files are checked by name pattern, web path
 * and byte content against what the fake served.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/LogBuffer.h"
#include "support/FakeXaiServer.h"
#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::FakeXaiServer;

// The counter is a free variable because countPause is handed over as a bare function with no
// fixture to reach; SetUp resets it to 0 before each test.
std::atomic<int> gPauses{0};
void countPause(std::chrono::milliseconds pause) {
    // Every pause between polls must be 5 seconds, so 60 pauses in the timeout test add up to the
    // 5 minutes the tool reports.
    EXPECT_EQ(pause, std::chrono::seconds(5));
    ++gPauses;
}

class MediaToolsTest : public test::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        xai.exportBaseUrl();
        ::setenv("XAI_API_KEY", "media-key", 1);
        gPauses = 0;
        setVideoPollPause(&countPause);
    }
    void TearDown() override {
        setVideoPollPause(nullptr);
        ToolTest::TearDown();
    }

    std::string mediaDir() const { return workspace + "/uploads/kelvox-media"; }
    // Names of the files in the media folder (temporaries included).
    std::vector<std::string> mediaFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload makes a folder that was never created list as empty instead of
        // throwing, which lets tests assert that nothing was saved.
        for (const auto& e : fs::directory_iterator(mediaDir(), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Checks a saved-media entry: name form, web path, and that the file holds
    // what the fake served at `servedPath`.
    void expectSaved(const json& entry, const std::string& prefix, const std::string& ext,
                     const std::string& servedPath) {
        const std::string path = entry.value("path", "");
        const std::string name = fs::path(path).filename().string();
        // A saved name is the prefix, 16 lowercase hex digits and the extension, for example img_
        // followed by 16 hex digits and .png. The extension's dot is escaped so that it matches
        // only a literal dot.
        EXPECT_TRUE(std::regex_match(name, std::regex(prefix + "[0-9a-f]{16}\\" + ext))) << name;
        EXPECT_EQ(fs::path(path).parent_path().string(), mediaDir());
        EXPECT_EQ(entry.value("url", ""), "/uploads/kelvox-media/" + name);
        // Stripping "/media/" turns the served path into the name from which the fake derives its
        // bytes, so a file saved from a different download would not compare equal.
        EXPECT_EQ(test::readTextFile(path),
                  FakeXaiServer::mediaBytes(servedPath.substr(std::string("/media/").size())));
    }
    std::vector<test::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : xai.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::vector<test::RecordedRequest> downloads() const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : xai.requests())
            if (r.path.starts_with("/media/")) out.push_back(r);
        return out;
    }

    FakeXaiServer xai;
};

TEST_F(MediaToolsTest, GenerateImageSavesEachServedImage) {
    json result = callJson("generate_image", {{"prompt", "a kelvin thermometer"},
                                              {"n", 2},
                                              {"resolution", "1K"},
                                              {"aspect_ratio", "1:1"},
                                              {"quality", "hd"}});
    auto posts = requestsTo("/v1/images/generations");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer media-key");
    // The body is compared as text with its keys in sorted order. resolution "1K" is absent, while
    // quality and aspect_ratio are sent and response_format is "url".
    EXPECT_EQ(posts[0].body, R"({"aspect_ratio":"1:1","model":"veda-imagine-image","n":2,)"
                             R"("prompt":"a kelvin thermometer","quality":"hd","response_format":"url"})");
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["model"], "veda-imagine-image");
    EXPECT_EQ(result["prompt"], "a kelvin thermometer");
    ASSERT_EQ(result["images"].size(), 2u);
    auto got = downloads();
    ASSERT_EQ(got.size(), 2u);
    // Image i is paired with the i-th download, so the results keep the order of the served list.
    for (int i = 0; i < 2; ++i) expectSaved(result["images"][i], "img_", ".png", got[i].path);
    EXPECT_EQ(mediaFiles().size(), 2u);

    callJson("generate_image", {{"prompt", "p"}, {"resolution", "2k"}, {"model", "m2"}});
    // Without n the body carries n 1, an aspect_ratio that was not given is left out, and the
    // model and the lower-case "2k" resolution are passed through.
    EXPECT_EQ(requestsTo("/v1/images/generations").back().body,
              R"({"model":"m2","n":1,"prompt":"p","resolution":"2k","response_format":"url"})");
}

TEST_F(MediaToolsTest, FailedDownloadsAreLeftOutAndLeaveNoFile) {
    const std::string base = xai.baseUrl();
    // Of the five data items, only one.png and three.png can be saved. gone.png answers 404, one
    // item has b64_json but no url, and the one on port 1 cannot be fetched. Asking for n 3 does
    // not make up for these losses.
    xai.push(FakeReply::json(200,
                             {{"data",
                               {{{"url", base + "/media/one.png"}},
                                {{"url", base + "/media/gone.png"}},
                                {{"b64_json", "xx"}},
                                {{"url", "http://127.0.0.1:1/unreachable.png"}},
                                {{"url", base + "/media/three.png"}}}}},
                             "/v1/images/generations"));
    xai.push(FakeReply::text(404, "error page", "/media/gone.png"));
    json result = callJson("generate_image", {{"prompt", "p"}, {"n", 3}});
    EXPECT_EQ(result["status"], "ok");
    ASSERT_EQ(result["images"].size(), 2u);
    expectSaved(result["images"][0], "img_", ".png", "/media/one.png");
    expectSaved(result["images"][1], "img_", ".png", "/media/three.png");
    EXPECT_EQ(mediaFiles().size(), 2u);  // nothing of the failed ones, no temporaries

    // Only failures: no image, not an error.
    xai.push(
        FakeReply::json(200, {{"data", {{{"url", base + "/media/gone2.png"}}}}}, "/v1/images/generations"));
    xai.push(FakeReply::text(500, "down", "/media/gone2.png"));
    // When every download fails, the answer has status "no_images" and an empty list, not an
    // error. A reply with no data at all gives the same answer.
    EXPECT_EQ(call("generate_image", {{"prompt", "p"}}),
              R"({"images":[],"model":"veda-imagine-image","prompt":"p","status":"no_images"})");
    xai.push(FakeReply::json(200, json::object(), "/v1/images/generations"));
    EXPECT_EQ(call("generate_image", {{"prompt", "q"}}),
              R"({"images":[],"model":"veda-imagine-image","prompt":"q","status":"no_images"})");
    EXPECT_EQ(mediaFiles().size(), 2u);
}

TEST_F(MediaToolsTest, ImageApiFailures) {
    EXPECT_EQ(call("generate_image", {{"prompt", ""}}), R"({"error": "prompt required"})");
    EXPECT_EQ(call("edit_image", {{"image_path", "x.png"}}), R"({"error": "prompt required"})");

    xai.push(FakeReply::text(500, "overloaded", "/v1/images/generations"));
    EXPECT_EQ(call("generate_image", {{"prompt", "p"}}), R"({"error":"API error (500): overloaded"})");
    // The failed call must also appear in the log under category xai, so recent entries are
    // scanned for it.
    json logged = LogBuffer::instance().getEntries(10, 0);
    bool found = false;
    for (const auto& e : logged)
        if (e.value("category", "") == "xai" && e.value("message", "") == "images/generations failed")
            found = true;
    EXPECT_TRUE(found) << logged.dump();

    xai.push(FakeReply::text(200, "not json", "/v1/images/generations"));
    EXPECT_TRUE(callJson("generate_image", {{"prompt", "p"}})["error"].get<std::string>().starts_with(
        "Failed to parse response: "));
    // A url that is a number rather than a string fails parsing, just as a body that is not JSON
    // does.
    xai.push(FakeReply::json(200, {{"data", {{{"url", 7}}}}}, "/v1/images/generations"));
    EXPECT_TRUE(callJson("generate_image", {{"prompt", "p"}})["error"].get<std::string>().starts_with(
        "Failed to parse response: "));

    ::setenv("KELVOX_XAI_BASE_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(call("generate_image", {{"prompt", "p"}}), R"({"error":"API error (0): "})");
    ::unsetenv("XAI_API_KEY");
    // The missing key is caught before any request is sent, and none of these failures creates the
    // media folder.
    EXPECT_EQ(call("generate_image", {{"prompt", "p"}}), R"({"error": "XAI_API_KEY not set"})");
    EXPECT_FALSE(fs::exists(mediaDir()));
}

TEST_F(MediaToolsTest, EditImageSendsTheSourceInline) {
    test::writeTextFile(ws("pics/a.jpeg"), "abc");
    test::writeTextFile(ws("pics/b.JPG"), "ab");
    test::writeTextFile(ws("pics/c"), "a");
    struct Case {
        const char* path;
        const char* dataUrl;
    } cases[] = {{"pics/a.jpeg", "data:image/jpeg;base64,YWJj"},
                 {"pics/b.JPG", "data:image/png;base64,YWI="},
                 {"pics/c", "data:image/png;base64,YQ=="}};
    // The MIME type in the data URL follows the extension: .jpeg is sent as image/jpeg, while .JPG
    // and a name with no extension are sent as image/png. The base64 part carries the file's
    // bytes.
    for (const auto& c : cases) {
        json result = callJson("edit_image", {{"prompt", "warmer"}, {"image_path", c.path}});
        EXPECT_EQ(requestsTo("/v1/images/edits").back().body,
                  json({{"image", {{"type", "image_url"}, {"url", c.dataUrl}}},
                        {"model", "veda-imagine-image"},
                        {"n", 1},
                        {"prompt", "warmer"},
                        {"response_format", "url"}})
                      .dump());
        EXPECT_EQ(result["status"], "ok") << result.dump();
        expectSaved(result, "edit_", ".png", downloads().back().path);
    }
    // Only the first returned image is taken.
    const std::string base = xai.baseUrl();
    // Two images come back but only the first is downloaded and saved, which makes four files
    // after the three cases above.
    xai.push(FakeReply::json(
        200, {{"data", {{{"url", base + "/media/first.png"}}, {{"url", base + "/media/second.png"}}}}},
        "/v1/images/edits"));
    expectSaved(callJson("edit_image", {{"prompt", "p"}, {"image_path", "pics/c"}}), "edit_", ".png",
                "/media/first.png");
    EXPECT_EQ(downloads().back().path, "/media/first.png");
    EXPECT_EQ(mediaFiles().size(), 4u);
}

TEST_F(MediaToolsTest, EditImageFailures) {
    test::writeTextFile(ws("a.png"), "png");
    test::writeTextFile(dataDir() + "/accounts.json", "[]");
    // A missing file gives "Image not found", while an empty image_path gives a read failure
    // instead.
    EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", "missing.png"}}),
              R"({"error": "Image not found: )" + ws("missing.png") + "\"}");
    EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", ""}}),
              R"({"error": "Failed to read image"})");
    // The data folder is never sent anywhere.
    const std::string secret = dataDir() + "/accounts.json";
    // A path inside the data folder is refused, and none of the three calls here reaches the edits
    // endpoint.
    EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", secret}}),
              R"({"error": "Access denied: )" + secret + " is inside the kelvox data folder\"}");
    EXPECT_TRUE(requestsTo("/v1/images/edits").empty());

    const std::string base = xai.baseUrl();
    // Each of these three replies ends in "No image in response": a URL whose download answers
    // 404, an empty data list, and an item with only b64_json. None of them leaves a file behind.
    xai.push(FakeReply::json(200, {{"data", {{{"url", base + "/media/gone.png"}}}}}, "/v1/images/edits"));
    xai.push(FakeReply::text(404, "gone", "/media/gone.png"));
    xai.push(FakeReply::json(200, {{"data", json::array()}}, "/v1/images/edits"));
    xai.push(FakeReply::json(200, {{"data", {{{"b64_json", "x"}}}}}, "/v1/images/edits"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", "a.png"}}),
                  R"({"error": "No image in response"})");
    EXPECT_TRUE(mediaFiles().empty());
    xai.push(FakeReply::text(400, "bad image", "/v1/images/edits"));
    EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", "a.png"}}),
              R"({"error":"API error (400): bad image"})");
    ::unsetenv("XAI_API_KEY");
    EXPECT_EQ(call("edit_image", {{"prompt", "p"}, {"image_path", "a.png"}}),
              R"({"error": "XAI_API_KEY not set"})");
}

TEST_F(MediaToolsTest, GenerateVideoSubmitsPollsAndSaves) {
    test::writeTextFile(ws("still.png"), "abc");
    json result =
        callJson("generate_video",
                 {{"prompt", "sunrise"},
                  {"resolution", "1080p"},
                  {"image", "still.png"},
                  {"reference_images", {"https://r/1.png", {{"url", "https://r/2.png"}}, {{"x", 1}}}}});
    auto submits = requestsTo("/v1/videos/generations");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].header("Authorization"), "Bearer media-key");
    // Defaults fill in aspect_ratio 16:9 and duration 5, and resolution 1080p is sent as 720p. The
    // local image is inlined as a PNG data URL. reference_images keeps the plain string and the
    // {url} object as {url} entries and drops the item that has no url.
    EXPECT_EQ(submits[0].jsonBody(),
              json({{"aspect_ratio", "16:9"},
                    {"duration", 5},
                    {"image", {{"url", "data:image/png;base64,YWJj"}}},
                    {"model", "veda-imagine-video"},
                    {"prompt", "sunrise"},
                    {"reference_images", {{{"url", "https://r/1.png"}}, {{"url", "https://r/2.png"}}}},
                    {"resolution", "720p"}}));
    ASSERT_TRUE(result.contains("request_id")) << result.dump();
    const std::string requestId = result["request_id"];
    // The fake answers "pending" once, then "done": two polls, each after a pause.
    auto polls = requestsTo("/v1/videos/" + requestId);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].header("Authorization"), "Bearer media-key");
    EXPECT_EQ(gPauses, 2);
    EXPECT_EQ(result["status"], "ok");
    expectSaved(result, "vid_", ".mp4", downloads().back().path);

    // Explicit values, a missing image (a text-only job) and an empty aspect ratio.
    callJson("generate_video", {{"prompt", "p"},
                                {"duration", 30},
                                {"resolution", "480p"},
                                {"aspect_ratio", ""},
                                {"model", "vm"},
                                {"image", "nope.png"}});
    // Explicit values are sent as given, including 480p. The empty aspect_ratio and the missing
    // image file are both left out, which makes a text-only job rather than an error.
    EXPECT_EQ(requestsTo("/v1/videos/generations").back().body,
              R"({"duration":30,"model":"vm","prompt":"p","resolution":"480p"})");
    callJson("generate_video", {{"prompt", "p"}, {"image", "https://img/x.png"}});
    // An https image is passed on as its URL.
    EXPECT_EQ(requestsTo("/v1/videos/generations").back().jsonBody()["image"],
              json({{"url", "https://img/x.png"}}));
}

// Each case queues a submit reply with request_id "job", a poll answer of 500 that must be
// ignored, and one final poll answer. The failure text uses error.message if present, then
// error.code, then a plain string error, and otherwise "unknown", and it carries the request_id. A
// done job whose video url is missing, cannot be downloaded or is not a string ends in a no-URL
// error without request_id.
TEST_F(MediaToolsTest, VideoJobEndings) {
    struct Case {
        const char* tool;
        json poll;  // the one poll answer
        std::string expected;
    } cases[] = {
        {"generate_video",
         {{"status", "expired"}, {"error", {{"code", "quota"}}}},
         R"({"error":"Video generation failed: quota","request_id":"job"})"},
        {"generate_video",
         {{"status", "failed"}, {"error", {{"message", "nsfw"}, {"code", "c"}}}},
         R"({"error":"Video generation failed: nsfw","request_id":"job"})"},
        {"edit_video",
         {{"status", "failed"}, {"error", "plain text"}},
         R"({"error":"Video edit failed: plain text","request_id":"job"})"},
        {"extend_video",
         {{"status", "failed"}},
         R"({"error":"Video extension failed: unknown","request_id":"job"})"},
        {"generate_video", {{"status", "done"}}, R"({"error": "Video completed but no download URL found"})"},
        {"edit_video",
         {{"status", "done"}, {"video", {{"url", xai.baseUrl() + "/media/lost.mp4"}}}},
         R"({"error": "Video edit completed but no download URL"})"},
        {"extend_video",
         {{"status", "done"}, {"video", {{"url", 5}}}},
         R"({"error": "Video extension completed but no download URL"})"},
    };
    // This 404 is queued once, before the loop, and only the edit_video case, whose url points at
    // lost.mp4, reaches it.
    xai.push(FakeReply::text(404, "lost", "/media/lost.mp4"));
    for (const auto& c : cases) {
        xai.push(FakeReply::json(
            200, {{"request_id", "job"}},
            std::string("/v1/videos/") + (std::string(c.tool) == "generate_video" ? "generations"
                                          : std::string(c.tool) == "edit_video"   ? "edits"
                                                                                  : "extensions")));
        xai.push(FakeReply::json(500, json::object(), "/v1/videos/job"));  // a failed poll is ignored
        xai.push(FakeReply::json(200, c.poll, "/v1/videos/job"));
        EXPECT_EQ(call(c.tool, {{"prompt", "p"}, {"video", "https://v/x.mp4"}}), c.expected) << c.tool;
    }
    // No case saves a file, not even the one whose download was attempted.
    EXPECT_TRUE(mediaFiles().empty());

    xai.push(FakeReply::json(200, {{"request_id", "job"}}, "/v1/videos/generations"));
    // A poll body that is not JSON ends the job with a parse error, unlike the 500 poll, which is
    // ignored.
    xai.push(FakeReply::text(200, "not json", "/v1/videos/job"));
    EXPECT_TRUE(callJson("generate_video", {{"prompt", "p"}})["error"].get<std::string>().starts_with(
        "Failed to parse response: "));
}

TEST_F(MediaToolsTest, VideoJobThatNeverEndsReportsItsId) {
    // The job never completes: the tool stops after 60 polls, and 60 pauses of 5 s give the 5
    // minutes in the message, which still includes the request_id.
    FakeXaiServer slow({}, test::FakeServerOptions{60, 0, 1000});
    slow.exportBaseUrl();
    EXPECT_EQ(call("extend_video", {{"prompt", "p"}, {"video", "https://v/x.mp4"}}),
              R"({"error":"Video extension timed out after 5 minutes","request_id":"vid-1"})");
    std::size_t polls = 0;
    for (const auto& r : slow.requests()) polls += r.path == "/v1/videos/vid-1";
    EXPECT_EQ(polls, 60u);
    EXPECT_EQ(gPauses, 60);
}

TEST_F(MediaToolsTest, SubmitWithoutRequestId) {
    const std::string base = xai.baseUrl();
    // When generate_video gets a submit reply that already holds a video URL, it downloads that
    // video directly, with no polling, no pause and no request_id in the result.
    xai.push(
        FakeReply::json(200, {{"video", {{"url", base + "/media/direct.mp4"}}}}, "/v1/videos/generations"));
    json direct = callJson("generate_video", {{"prompt", "p"}});
    EXPECT_FALSE(direct.contains("request_id"));
    EXPECT_EQ(direct["status"], "ok");
    expectSaved(direct, "vid_", ".mp4", "/media/direct.mp4");
    EXPECT_EQ(gPauses, 0);

    xai.push(FakeReply::json(200, {{"video", {{"url", base + "/media/direct.mp4"}}}}, "/v1/videos/edits"));
    // edit_video does not take that shortcut and requires a request_id.
    EXPECT_EQ(call("edit_video", {{"prompt", "p"}, {"video", "https://v/x.mp4"}}),
              R"({"error": "No request_id in response"})");
    xai.push(FakeReply::json(200, json::object(), "/v1/videos/generations"));
    EXPECT_EQ(call("generate_video", {{"prompt", "p"}}),
              R"({"error": "No request_id or video_url in response"})");
    // A 600-character error body is cut to its first 500 characters in the message.
    xai.push(FakeReply::text(503, std::string(600, 'e'), "/v1/videos/generations"));
    EXPECT_EQ(call("generate_video", {{"prompt", "p"}}),
              R"({"error":"API error (503): )" + std::string(500, 'e') + "\"}");
}

TEST_F(MediaToolsTest, EditAndExtendVideoSources) {
    test::writeTextFile(ws("clips/a.webm"), "abc");
    // The .webm file is still sent as a video/mp4 data URL, and an edit adds no duration field.
    json edited = callJson("edit_video", {{"prompt", "slower"}, {"video", "clips/a.webm"}});
    EXPECT_EQ(
        requestsTo("/v1/videos/edits").back().body,
        R"({"model":"veda-imagine-video","prompt":"slower","video":{"url":"data:video/mp4;base64,YWJj"}})");
    expectSaved(edited, "edited_", ".mp4", downloads().back().path);

    json extended =
        callJson("extend_video", {{"prompt", "on"}, {"video", "https://v/x.mp4"}, {"duration", 30}});
    // extend_video passes the https video URL through and sends the given duration.
    EXPECT_EQ(
        requestsTo("/v1/videos/extensions").back().body,
        R"({"duration":30,"model":"veda-imagine-video","prompt":"on","video":{"url":"https://v/x.mp4"}})");
    expectSaved(extended, "ext_", ".mp4", downloads().back().path);

    test::writeTextFile(ws("empty.mp4"), "");
    test::writeTextFile(dataDir() + "/vault.json", "{}");
    // None of the failing calls below may reach the fake, which the unchanged request count at the
    // end confirms.
    const std::size_t before = xai.requests().size();
    for (const char* tool : {"edit_video", "extend_video"}) {
        EXPECT_EQ(call(tool, {{"video", "x"}}), R"({"error": "prompt required"})");
        EXPECT_EQ(call(tool, {{"prompt", "p"}}), R"({"error": "video URL or path required"})");
        // "data:abc" is treated as a workspace path, not as inline data, and so is reported as not
        // found.
        EXPECT_EQ(call(tool, {{"prompt", "p"}, {"video", "data:abc"}}),
                  R"({"error": "Video not found: )" + ws("data:abc") + "\"}");
        // An empty file counts as a read failure rather than being sent as empty data.
        EXPECT_EQ(call(tool, {{"prompt", "p"}, {"video", "empty.mp4"}}),
                  R"({"error": "Failed to read video file"})");
        EXPECT_EQ(
            call(tool, {{"prompt", "p"}, {"video", dataDir() + "/vault.json"}}),
            R"({"error": "Access denied: )" + dataDir() + "/vault.json is inside the kelvox data folder\"}");
    }
    EXPECT_EQ(
        call("generate_video", {{"prompt", "p"}, {"image", dataDir() + "/vault.json"}}),
        R"({"error": "Access denied: )" + dataDir() + "/vault.json is inside the kelvox data folder\"}");
    EXPECT_EQ(xai.requests().size(), before);
    ::unsetenv("XAI_API_KEY");
    // With the key unset, every video tool reports it; generate_video does so too, although it
    // does not use the video argument.
    for (const char* tool : {"generate_video", "edit_video", "extend_video"})
        EXPECT_EQ(call(tool, {{"prompt", "p"}, {"video", "clips/a.webm"}}),
                  R"({"error": "XAI_API_KEY not set"})");
}

TEST_F(MediaToolsTest, MediaToolsNeedAgentMode) {
    // In Plan mode none of the five media tools exists, so each one is an unknown tool and no
    // request is sent.
    ToolExecutor plan(workspace, Mode::Plan, {});
    for (const char* tool : {"generate_image", "edit_image", "generate_video", "edit_video", "extend_video"})
        EXPECT_EQ(plan.execute(tool, R"({"prompt":"p"})"),
                  std::string(R"({"error": "Unknown tool: )") + tool + "\"}");
    EXPECT_TRUE(xai.requests().empty());
}

}  // namespace
}  // namespace kelvox
