// The file and media routes through the real server binary: a fixture
// workspace, an upload that is listed, served, described by the fake model
// and deleted again, and the file browser on the same workspace.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// The fixture adds nothing to KelvoxTest, which supplies home and workspace.
class FileRoutesEndToEndTest : public test::KelvoxTest {};

TEST_F(FileRoutesEndToEndTest, UploadListServeAnalyzeAndDeleteThroughTheRealServer) {
    // The fake model's base URL is exported before the server is launched. options.env carries the
    // key that the fake later sees as a bearer token.
    test::FakeXaiServer fake;
    fake.exportBaseUrl();
    test::writeTextFile(workspace + "/src/main.cpp", "int main() {}\n");
    test::ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["XAI_API_KEY"] = "xai-e2e-key";
    test::ServerLauncher server(options);
    // If the launched process never becomes ready, its stderr is printed.
    ASSERT_TRUE(server.ready()) << server.stderrText();
    auto owned = server.client();
    httplib::Client& client = *owned;

    auto uploaded = client.Post(
        "/api/upload", httplib::MultipartFormDataItems{{"file", "png-bytes", "shot.png", "image/png"}});
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    const std::string url = json::parse(uploaded->body)["url"];
    // The asset id is the upload URL with the /uploads/kelvox-media/ prefix removed. It names the
    // asset in every later route and on disk.
    const std::string id = url.substr(std::string("/uploads/kelvox-media/").size());

    auto list = client.Get("/api/assets?type=image");
    ASSERT_TRUE(list);
    const json assets = json::parse(list->body);
    ASSERT_EQ(assets.size(), 1u) << assets;
    EXPECT_EQ(assets[0]["id"], id);
    EXPECT_EQ(assets[0]["source"], "uploaded");
    // With these bytes, the thumbnail URL serves the uploaded bytes unchanged.
    auto thumb = client.Get(assets[0]["thumb_url"].get<std::string>());
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->body, "png-bytes");
    auto served = client.Get(url);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");

    // The queued turn is the model's answer. Analyze stores its description and tags as the
    // asset's meta, and the search q=UI matches the tag "ui".
    fake.pushTurn(test::textTurn({R"({"description":"A screenshot.","tags":["ui"]})"}));
    auto analyzed = client.Post("/api/assets/" + id + "/analyze", "", "application/json");
    ASSERT_TRUE(analyzed);
    EXPECT_EQ(analyzed->status, 200) << analyzed->body;
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer xai-e2e-key");
    auto meta = client.Get("/api/assets/" + id + "/meta");
    EXPECT_EQ(json::parse(meta->body), (json{{"description", "A screenshot."}, {"tags", {"ui"}}}));
    EXPECT_EQ(json::parse(client.Get("/api/assets?q=UI")->body).size(), 1u);

    // The file browser runs on the same workspace as the media routes.
    auto tree = client.Get("/api/files/tree");
    ASSERT_TRUE(tree);
    EXPECT_NE(tree->body.find("\"path\":\"src/main.cpp\""), std::string::npos) << tree->body;
    auto written =
        client.Post("/api/files/write", R"({"path":"notes/todo.md","content":"- ship"})", "application/json");
    EXPECT_EQ(written->status, 200);
    auto read = client.Get("/api/files/read?path=notes/todo.md");
    EXPECT_EQ(json::parse(read->body)["content"], "- ship");

    // Deleting the asset removes the media file, its th_ thumbnail and its meta JSON.
    auto deleted = client.Delete("/api/assets/" + id);
    EXPECT_EQ(deleted->status, 200);
    EXPECT_FALSE(fs::exists(workspace + "/uploads/kelvox-media/" + id));
    EXPECT_FALSE(fs::exists(workspace + "/uploads/thumbs/th_" + id));
    EXPECT_FALSE(fs::exists(workspace + "/uploads/asset-meta/" + id + ".json"));
}

}  // namespace
}  // namespace kelvox
