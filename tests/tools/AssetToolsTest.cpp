#include <filesystem>

#include "tools/ToolTestUtil.h"

namespace kelvox::test {
namespace {

namespace fs = std::filesystem;

class AssetToolsTest : public ToolTest {
protected:
    void media(const std::string& relative) {
        fs::create_directories(fs::path(ws("uploads/kelvox-media/" + relative)).parent_path());
        writeTextFile(ws("uploads/kelvox-media/" + relative), "x");
    }
    void meta(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(ws("uploads/asset-meta/" + relative)).parent_path());
        writeTextFile(ws("uploads/asset-meta/" + relative), text);
    }
    // File names of the results, sorted (the walk's order is the file system's).
    std::vector<std::string> names(const json& result) {
        std::vector<std::string> out;
        for (const auto& item : result["results"]) out.push_back(item["filename"]);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(AssetToolsTest, RequiredQueryAndMissingFolder) {
    EXPECT_EQ(call("search_assets", json::object()), R"({"error": "query required"})");
    EXPECT_EQ(call("search_assets", {{"query", "x"}}), R"({"results":[]})");
}

TEST_F(AssetToolsTest, KindsFilterAndCaseInsensitiveNames) {
    for (const char* f :
         {"Cat.PNG", "cat.mp4", "cat.svg", ".png", "cat.JSON", "cat.css", "cat.html", "cat.jsonl", ".env",
          "cat.env", ".ENV"})
        media(f);
    json all = callJson("search_assets", {{"query", "CAT"}});
    EXPECT_EQ(all["query"], "CAT");
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"Cat.PNG", "cat.JSON", "cat.css", "cat.html", "cat.mp4"}));
    for (const auto& item : all["results"]) {
        const std::string n = item["filename"];
        const std::string expected = n == "Cat.PNG"   ? "image"
                                     : n == "cat.mp4" ? "video"
                                     : n == "cat.css" ? "code"
                                                      : "document";
        EXPECT_EQ(item["type"], expected) << n;
    }
    EXPECT_EQ(names(callJson("search_assets", {{"query", "cat"}, {"type", "image"}})),
              std::vector<std::string>{"Cat.PNG"});
    EXPECT_EQ(callJson("search_assets", {{"query", "cat"}, {"type", "Image"}})["count"], 0);
    // A name that is all extension has none; ".env" is no kind at all.
    EXPECT_EQ(names(callJson("search_assets", {{"query", "png"}})), std::vector<std::string>{"Cat.PNG"});
    EXPECT_EQ(callJson("search_assets", {{"query", "env"}})["count"], 0);
}

TEST_F(AssetToolsTest, TagsAndDescriptionsFromMetadata) {
    media("shots/x.png");
    meta("x.png.json", R"({"tags": ["Sunset"], "description": "beach"})");  // fallback by bare name
    media("y.png");
    meta("y.png.json", R"({"description": "A SUNSET over hills"})");
    media("sunset5.png");
    meta("sunset5.png.json", R"({"tags": [5, "sunset"], "description": 7})");
    media("z5.png");
    meta("z5.png.json", R"({"tags": [5, "sunset"]})");  // bad tag ends the file's matching
    media("arr_sunset.png");
    meta("arr_sunset.png.json", "[1, 2]");
    media("broken_sunset.png");
    meta("broken_sunset.png.json", "{not json");

    json r = callJson("search_assets", {{"query", "sunset"}});
    EXPECT_EQ(names(r), (std::vector<std::string>{"arr_sunset.png", "broken_sunset.png", "sunset5.png",
                                                  "x.png", "y.png"}));
    for (const auto& item : r["results"]) {
        const std::string n = item["filename"];
        if (n == "x.png") {
            EXPECT_EQ(item["url"], "/uploads/kelvox-media/shots/x.png");
            EXPECT_EQ(item["path"], ws("uploads/kelvox-media/shots/x.png"));
            EXPECT_EQ(item["tags"], (json{"Sunset"}));
        } else if (n == "sunset5.png") {
            EXPECT_EQ(item["tags"], (json{5, "sunset"}));
            EXPECT_EQ(item["description"], 7);
        } else if (n == "arr_sunset.png" || n == "broken_sunset.png") {
            EXPECT_FALSE(item.contains("tags"));
            EXPECT_FALSE(item.contains("description"));
        }
    }
}

TEST_F(AssetToolsTest, LinkLoopsEndAndEachFileIsListedOnce) {
    media("a/cat.png");
    fs::create_directory_symlink(ws("uploads/kelvox-media"), ws("uploads/kelvox-media/a/loop"));
    json r = callJson("search_assets", {{"query", "cat"}});
    EXPECT_EQ(r["count"], 1);
}

TEST_F(AssetToolsTest, MediaPathThatIsAFileIsAnError) {
    fs::create_directories(ws("uploads"));
    writeTextFile(ws("uploads/kelvox-media"), "not a folder");
    EXPECT_TRUE(callJson("search_assets", {{"query", "x"}}).contains("error"));
}

}  // namespace
}  // namespace kelvox::test
