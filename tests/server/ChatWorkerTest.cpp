// The chat workers on their own (no HTTP): the media chat with a stand-in
// tool, and the user message an agent chat builds from notes and attachments.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Json.h"
#include "server/ChatWorker.h"
#include "session/SessionManager.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;

// One tool call captured by runMedia's callback: the tool name and the arguments parsed from the
// JSON text the worker passed.
struct ToolCallSeen {
    std::string tool;
    json arguments;
};

// The fixture's `calls` collects the tool calls of the latest runMedia; `workspace` comes from
// KelvoxTest.
class ChatWorkerTest : public test::KelvoxTest {
protected:
    // Runs a media chat whose tool answers `toolResult`; returns its events.
    std::vector<json> runMedia(const std::string& model, const json& settings,
                               const std::vector<json>& context, const std::string& toolResult) {
        // Message and session name are fixed, so every run in one test appends to the same saved
        // session "media".
        ChatRequest request;
        request.message = "a red fox";
        request.model = model;
        request.session = "media";
        request.mediaSettings = settings;
        request.contextMedia = context;
        request.workspace = workspace;
        ChatEventQueue queue;
        // Cleared on each run, so a case's assertions on calls see only that run's tool calls.
        calls.clear();
        // The callback records the call and answers with the given text, so each case decides the
        // tool reply.
        runMediaChat(request, queue, [&](const std::string& tool, const std::string& args) {
            calls.push_back({tool, json::parse(args)});
            return toolResult;
        });
        // Closing marks the end of the stream. With a zero wait, the loop below takes only what is
        // already queued and stops at the first chunk that is not Data.
        queue.close();
        std::vector<json> events;
        for (auto chunk = queue.next(0ms); chunk.kind == ChatEventQueue::Chunk::Kind::Data;
             chunk = queue.next(0ms))
            events.push_back(json::parse(chunk.data.substr(6)));
        return events;
    }

    // Returns the first event with that type, or a null json when there is none.
    static json find(const std::vector<json>& events, const std::string& type) {
        for (const auto& e : events)
            if (e["type"] == type) return e;
        return nullptr;
    }

    std::vector<ToolCallSeen> calls;
};

// For each model, settings and context combination, checks which tool the media chat calls and the
// exact argument object it builds, with prompt and model added to every expected object.
TEST_F(ChatWorkerTest, MediaChatChoosesTheToolAndItsArguments) {
    // Context addresses beginning /uploads/ are expected as this absolute path inside the
    // workspace.
    const std::string uploads = workspace + "/uploads/";
    const json image = {{"type", "image/png"}, {"url", "/uploads/pic.png"}};
    const json video = {{"type", "video"}, {"url", "/uploads/clip.mp4"}};
    struct Case {
        std::string model;
        json settings;
        std::vector<json> context;
        std::string tool;
        json arguments;  // besides prompt and model
    };
    // Settings key "count" becomes "n" and "ratio" becomes "aspect_ratio", and "3" or "8" given as
    // text become numbers. Video defaults are 16:9 and 720p. An image in context turns the image
    // model to edit_image, and the video model keeps generate_video but gets an "image" key. A
    // video in context selects edit_video, with duration 5 when none is set. Both "image/png" and
    // "image" count as images.
    const Case cases[] = {
        {"veda-imagine-video",
         {{"duration", 10}},
         {},
         "generate_video",
         {{"duration", 10}, {"aspect_ratio", "16:9"}, {"resolution", "720p"}}},
        {"veda-imagine-image",
         json::object(),
         {},
         "generate_image",
         {{"n", 1}, {"aspect_ratio", ""}, {"resolution", ""}, {"quality", ""}}},
        // Absent settings are the defaults; numbers may come as text.
        {"veda-imagine-image",
         nullptr,
         {},
         "generate_image",
         {{"n", 1}, {"aspect_ratio", ""}, {"resolution", ""}, {"quality", ""}}},
        {"veda-imagine-image",
         {{"count", "3"}, {"ratio", "1:1"}, {"quality", "high"}},
         {},
         "generate_image",
         {{"n", 3}, {"aspect_ratio", "1:1"}, {"resolution", ""}, {"quality", "high"}}},
        // The first item of the right kind is used, wherever it stands.
        {"veda-imagine-image",
         json::object(),
         {video, image},
         "edit_image",
         {{"image_path", uploads + "pic.png"}, {"aspect_ratio", ""}, {"resolution", ""}, {"quality", ""}}},
        {"veda-imagine-video",
         {{"duration", "8"}},
         {image},
         "generate_video",
         {{"image", uploads + "pic.png"}, {"duration", 8}, {"aspect_ratio", "16:9"}, {"resolution", "720p"}}},
        {"veda-imagine-video",
         json::object(),
         {image, video},
         "edit_video",
         {{"video", uploads + "clip.mp4"},
          {"duration", 5},
          {"aspect_ratio", "16:9"},
          {"resolution", "720p"}}},
        // An address outside /uploads/ goes to the tool as it is.
        {"veda-imagine-image",
         json::object(),
         {{{"type", "image"}, {"url", "pics/local.png"}}},
         "edit_image",
         {{"image_path", "pics/local.png"}, {"aspect_ratio", ""}, {"resolution", ""}, {"quality", ""}}},
    };
    for (const auto& c : cases) {
        // Labels failures with the case's model, settings and context, since all cases share one
        // loop.
        SCOPED_TRACE(c.model + " " + c.settings.dump() + " " + json(c.context).dump());
        // The tool reply is the same well-formed object in every case, so only the choice of call
        // is under test here.
        auto events = runMedia(c.model, c.settings, c.context, R"({"url":"/uploads/kelvox-media/x.png"})");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].tool, c.tool);
        json expected = c.arguments;
        expected["prompt"] = "a red fox";
        expected["model"] = c.model;
        EXPECT_EQ(calls[0].arguments, expected);
        // media_progress names the same tool that was called.
        EXPECT_EQ(find(events, "media_progress")["tool"], c.tool);
    }
}

// Varies the tool reply and checks the event order, the media_done fields, the final done event
// and the two messages saved for each run.
TEST_F(ChatWorkerTest, MediaChatReportsItsOutcomeAndSavesTheExchange) {
    struct Case {
        std::string model;
        std::string result;
        bool success;
        json urls;
        std::string assistant;
    };
    // Each image URL becomes one markdown line ending in a newline. A video reply's single "url"
    // is typed video. An error string follows "Media generation failed: ". Text that does not
    // parse is reported verbatim.
    const Case cases[] = {
        {"veda-imagine-image", R"({"images":[{"url":"/u/a.png"},{"url":"/u/b.png"}],"status":"ok"})", true,
         json::parse(R"([{"type":"image","url":"/u/a.png"},{"type":"image","url":"/u/b.png"}])"),
         "![image](/u/a.png)\n![image](/u/b.png)\n"},
        {"veda-imagine-video", R"({"url":"/u/v.mp4","status":"ok"})", true,
         json::parse(R"([{"type":"video","url":"/u/v.mp4"}])"), "![video](/u/v.mp4)\n"},
        {"veda-imagine-image", R"({"error": "API error (500): boom"})", false, json::array(),
         "Media generation failed: API error (500): boom"},
        // A reply without any image is no success.
        {"veda-imagine-image", R"({"images":[],"status":"no_images"})", false, json::array(),
         "Media generation failed: no image in the reply"},
        {"veda-imagine-image", "not json", false, json::array(), "Media generation failed: not json"},
    };
    // The session persists across cases, so after run k there are 2k messages, with the user text
    // at index 2k - 2. For example, the third case leaves 6 messages with "a red fox" at index 4.
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        auto events = runMedia(c.model, json::object(), {}, c.result);
        std::vector<std::string> types;
        for (const auto& e : events) types.push_back(e["type"]);
        EXPECT_EQ(types, (std::vector<std::string>{"session_init", "media_start", "media_progress",
                                                   "media_done", "done"}));
        const json done = find(events, "media_done");
        EXPECT_EQ(done["success"], c.success);
        EXPECT_EQ(done["urls"], c.urls);
        EXPECT_EQ(done["prompt"], "a red fox");
        // Tool text that is not JSON is expected back wrapped as {"error": text} in media_done's
        // result.
        if (c.result == "not json") {
            EXPECT_EQ(done["result"], json({{"error", "not json"}}));
        }
        // A media chat's done event carries zero prompt and completion tokens, the same success as
        // media_done and cancelled false.
        EXPECT_EQ(events.back(), json({{"type", "done"},
                                       {"success", c.success},
                                       {"cancelled", false},
                                       {"session", "media"},
                                       {"prompt_tokens", 0},
                                       {"completion_tokens", 0}}));

        SessionData data;
        // Reads back what the runs saved under session name "media" in the default sessions
        // directory.
        ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("media", data));
        ++run;
        ASSERT_EQ(data.messages.size(), 2u * run);
        EXPECT_EQ(data.messages[2 * run - 2].content, "a red fox");
        EXPECT_EQ(data.messages.back().role, "assistant");
        EXPECT_EQ(data.messages.back().content, c.assistant);
        EXPECT_FALSE(data.conv_id.empty());
    }
}

TEST_F(ChatWorkerTest, MediaChatRefusesAddressesOutsideTheWorkspaceAndBadSettings) {
    std::filesystem::create_directories(workspace + "/uploads");
    // "/uploads/out/passwd" is under /uploads/ as text but resolves through this link to a place
    // outside the workspace.
    std::filesystem::create_symlink("/etc", workspace + "/uploads/out");
    // A ".." climb, the symlink, and an absolute path outside /uploads/. Unlike the relative
    // "pics/local.png" case earlier, each must be refused.
    for (const std::string url : {"/uploads/../../x.png", "/uploads/out/passwd", "/etc/passwd"}) {
        SCOPED_TRACE(url);
        auto events =
            runMedia("veda-imagine-image", json::object(), {{{"type", "image"}, {"url", url}}}, "{}");
        // No tool call is made; the refusal appears as media_done's error text and a failed done.
        EXPECT_TRUE(calls.empty());
        const json done = find(events, "media_done");
        EXPECT_EQ(done["success"], false);
        EXPECT_NE(done["result"]["error"].get<std::string>().find("outside the workspace"),
                  std::string::npos);
        EXPECT_EQ(events.back()["success"], false);
    }

    // A setting that is no number ends the run with an error text; nothing is saved.
    auto events = runMedia("veda-imagine-video", {{"duration", "long"}}, {}, "{}");
    EXPECT_TRUE(calls.empty());
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    // The bad duration is caught after media_start: there is no media_progress or media_done, only
    // an error content_delta before done.
    EXPECT_EQ(types, (std::vector<std::string>{"session_init", "media_start", "content_delta", "done"}));
    EXPECT_EQ(events[2]["content"], "*Error: media_settings.duration must be a whole number*");
    EXPECT_EQ(events.back()["success"], false);
}

// Keeps the plain text as content. It adds content parts in order: the text, one notes block, then
// one part per usable attachment in context order.
TEST_F(ChatWorkerTest, UserMessageCarriesNotesAndAttachments) {
    std::filesystem::create_directories(workspace + "/uploads/kelvox-media");
    test::writeTextFile(workspace + "/uploads/kelvox-media/a.png", "abcd");
    test::writeTextFile(workspace + "/uploads/empty.png", "");
    test::writeTextFile(workspace + "/secret.png", "x");
    // Expected below: the readable upload is inlined, while the missing file, the ".." escape and
    // the empty URL are dropped. The empty file gives an empty data URI. The remote URL passes
    // through. Video and audio become text notes with absolute workspace paths, and the untyped
    // item becomes "Attached file" with its path as given.
    const std::vector<json> context = {
        {{"type", "image/png"}, {"url", "/uploads/kelvox-media/a.png"}},
        {{"type", "image/png"}, {"url", "/uploads/missing.png"}},
        {{"type", "image/png"}, {"url", "/uploads/../secret.png"}},
        {{"type", "image/png"}, {"url", "/uploads/empty.png"}},
        {{"type", "image"}, {"url", "https://example.com/i.jpg"}},
        {{"type", "video/mp4"}, {"url", "/uploads/v.mp4"}},
        {{"type", "audio/mpeg"}, {"url", "/uploads/s.mp3"}},
        {{"type", ""}, {"url", "docs/readme.txt"}},
        {{"type", "image"}, {"url", ""}},
    };
    Message m = buildChatUserMessage("look", {"be brief", "use tabs"}, context, workspace);
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.content, "look");
    std::vector<std::pair<std::string, std::string>> parts;
    // Reduces each part to its type plus text or URL, so the whole list compares in one EXPECT_EQ.
    for (const auto& p : m.content_parts) parts.emplace_back(p.type, p.type == "text" ? p.text : p.url);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"text", "look"},
        {"text", "Additional instructions from the user:\n- be brief\n- use tabs\n"},
        {"image_url", "data:image/png;base64,YWJjZA=="},
        {"image_url", "data:image/png;base64,"},
        {"image_url", "https://example.com/i.jpg"},
        {"text",
         "[Attached video: " + workspace + "/uploads/v.mp4 \xE2\x80\x94 use tools to analyze if needed]"},
        {"text",
         "[Attached audio: " + workspace + "/uploads/s.mp3 \xE2\x80\x94 use tools to analyze if needed]"},
        {"text", "[Attached file: docs/readme.txt]"},
    };
    EXPECT_EQ(parts, expected);

    // With no notes and no attachments, content_parts stays empty, not even a lone text part.
    EXPECT_TRUE(buildChatUserMessage("plain", {}, {}, workspace).content_parts.empty());
    test::writeTextFile(workspace + "/uploads/shot.PNG", "abc");
    // An upper-case .PNG extension is expected to give an image/jpeg data URI, unlike the
    // image/png parts above.
    EXPECT_EQ(fileToDataUri(workspace + "/uploads/shot.PNG"), "data:image/jpeg;base64,YWJj");
}

}  // namespace
}  // namespace kelvox
