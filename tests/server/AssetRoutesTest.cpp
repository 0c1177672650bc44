// The media library over HTTP: uploads and their serving, deletion, the asset
// listing and the organisation routes, with the confinement to the library's
// folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "core/Json.h"
#include "core/MediaLibrary.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// Fixture that starts a RouteTestServer with only the file routes registered, on the workspace
// that KelvoxTest sets up, and keeps the paths of the library's three folders plus a folder
// outside the workspace for the escape checks.
class AssetRoutesTest : public test::KelvoxTest {
protected:
    // The base SetUp runs first because workspace and root come from it; the routes are registered
    // before start so the client sees them on its first request.
    void SetUp() override {
        KelvoxTest::SetUp();
        media = workspace + "/uploads/kelvox-media";
        thumbs = workspace + "/uploads/thumbs";
        metas = workspace + "/uploads/asset-meta";
        // The outside folder sits under root, not under workspace, so any route that reaches it
        // has left the workspace.
        outside = root + "/outside";
        // The file outside is the target of the links made in the tests; its content "outside" is
        // read back to prove that no route changed it.
        test::writeTextFile(outside + "/secret.png", "outside");
        ServeConfig config;
        config.workspace = workspace;
        srv = std::make_unique<test::RouteTestServer>(config);
        registerFileRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }

    // Sends one multipart part named `part` with the client file name and returns the status and
    // the parsed body, or {0, null} when no response came; a reply body that is not JSON makes
    // json::parse throw.
    std::pair<int, json> upload(const std::string& name, const std::string& content,
                                const std::string& part = "file") {
        httplib::MultipartFormDataItems items = {{part, content, name, "application/octet-stream"}};
        auto res = client->Post("/api/upload", items);
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }
    // Same shape as upload for a GET: status plus parsed body, {0, null} without a response.
    std::pair<int, json> get(const std::string& path) {
        auto res = client->Get(path);
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }
    // Posts the JSON body as text with a JSON content type and returns status plus parsed body.
    std::pair<int, json> post(const std::string& path, const json& body) {
        auto res = client->Post(path, body.dump(), "application/json");
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }
    // Sorted names of the entries directly in the media folder; the tests use it to count stored
    // files and to show that no temporary is left after a refused or finished upload.
    std::vector<std::string> mediaFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(media)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Sets a file's modification time `secondsAgo` seconds in the past.
    static void age(const std::string& path, int secondsAgo) {
        // The listing orders files newest first by modification time, so ageing files by different
        // amounts fixes their order: 100 seconds ago comes before 300 seconds ago.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    }

    // Library folders under the workspace's uploads folder, and the folder outside the workspace.
    std::string media, thumbs, metas, outside;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

// Each stored name is upload_, a kind, eight hex digits and the extension. Only the last extension
// counts ("clip.final.mov" keeps "mov"), and it is matched as written: ".jpg" is an image but
// ".JPG" is a document that keeps ".JPG". A name with no extension, odd characters or an overlong
// one gets ".bin".
TEST_F(AssetRoutesTest, UploadsGetGeneratedNamesByTheirExactExtensionAndAreServedSafely) {
    struct Case {
        std::string clientName;
        std::string pattern;  // of the stored name
        std::string type;
    };
    const std::vector<Case> cases = {
        {"holiday.jpg", "upload_img_[0-9a-f]{8}\\.jpg", "image"},
        {"holiday.JPG", "upload_doc_[0-9a-f]{8}\\.JPG", "document"},
        {"clip.final.mov", "upload_vid_[0-9a-f]{8}\\.mov", "video"},
        {"README", "upload_doc_[0-9a-f]{8}\\.bin", "document"},
        {"page.<svg>", "upload_doc_[0-9a-f]{8}\\.bin", "document"},
        {"x.abcdefghijk", "upload_doc_[0-9a-f]{8}\\.bin", "document"},
        {"", "upload_doc_[0-9a-f]{8}\\.bin", "document"},
    };
    for (const Case& c : cases) {
        auto [status, body] = upload(c.clientName, "bytes of " + c.clientName);
        ASSERT_EQ(status, 200) << c.clientName << body;
        const std::string url = body["url"];
        ASSERT_TRUE(url.starts_with("/uploads/kelvox-media/")) << url;
        // 22 is the length of "/uploads/kelvox-media/", so `stored` is the bare file name.
        const std::string stored = url.substr(22);
        EXPECT_TRUE(std::regex_match(stored, std::regex(c.pattern))) << stored;
        EXPECT_EQ(body["type"], c.type);
        EXPECT_EQ(body["filename"], c.clientName);
        // The content is "bytes of " (9 characters) plus the name, so "README" gives 9 + 6 = 15
        // bytes and the empty name gives 9.
        EXPECT_EQ(body["size"], 9 + c.clientName.size());
        EXPECT_EQ(test::readTextFile(media + "/" + stored), "bytes of " + c.clientName);
    }
    // One file per case means each upload wrote its file and left nothing else beside it.
    EXPECT_EQ(mediaFiles().size(), cases.size()) << "no temporary is left behind";

    // A served upload comes back byte for byte, with its type taken from the extension, an hour of
    // caching, nosniff, and shown inline because it has no Content-Disposition.
    auto image = upload("p.png", "\x89PNG");
    auto served = client->Get(image.second["url"].get<std::string>());
    ASSERT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "\x89PNG");
    EXPECT_EQ(served->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(served->get_header_value("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(served->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(served->has_header("Content-Disposition"));

    // A meta file reached through the uploads prefix is not served as JSON but as a download of
    // opaque bytes.
    test::writeTextFile(metas + "/x.png.json", "{}");
    auto meta = client->Get("/uploads/asset-meta/x.png.json");
    ASSERT_EQ(meta->status, 200);
    EXPECT_EQ(meta->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(meta->get_header_value("Content-Disposition"), "attachment");
}

// A multipart body whose part is not named "file" gets the exact error object; a url-encoded form
// is refused with 400 as well.
TEST_F(AssetRoutesTest, UploadWithoutAFilePartIsRefused) {
    EXPECT_EQ(upload("a.png", "x", "other"), (std::pair<int, json>{400, {{"error", "no file uploaded"}}}));
    auto plain = client->Post("/api/upload", "file=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
}

// The limit is inclusive: exactly kUploadMaxBytes is stored at full size. The stored file is
// removed first so that, after the one-byte-larger upload is refused with 413, an empty media
// folder shows that no partial file was kept.
TEST_F(AssetRoutesTest, UploadOfExactlyTheLimitIsStoredAndOneByteMoreLeavesNoFile) {
    std::string content(kUploadMaxBytes, 'x');
    auto [status, body] = upload("big.mp4", content);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["size"], kUploadMaxBytes);
    const std::string stored = media + "/" + body["url"].get<std::string>().substr(22);
    EXPECT_EQ(fs::file_size(stored), kUploadMaxBytes);
    fs::remove(stored);

    content.push_back('x');
    auto [overStatus, over] = upload("big.mp4", content);
    EXPECT_EQ(overStatus, 413);
    EXPECT_EQ(over, (json{{"error", "file too large (max 50MB)"}}));
    EXPECT_TRUE(mediaFiles().empty());

    // The server goes on answering after a refused body.
    EXPECT_EQ(get("/api/assets").first, 200);
}

// Serving refuses anything that resolves outside the media folder. This covers an encoded ".."
// even when its target is missing, so a 403 tells nothing about whether the file exists. It also
// covers a sibling folder whose name only starts like "uploads", links to a file or folder
// outside, and a link chain too long to resolve. A missing file, or the folder itself, answers
// 404.
TEST_F(AssetRoutesTest, ServingStaysInsideTheUploadsFolder) {
    test::writeTextFile(media + "/x.png", "png");
    test::writeTextFile(workspace + "/notes.txt", "notes");
    test::writeTextFile(workspace + "/uploads2/y.png", "sibling");
    fs::create_symlink(outside + "/secret.png", media + "/escape.png");
    fs::create_directory_symlink(outside, media + "/outdir");
    // One link more than the system follows: c/l0 -> c/l1 -> ... -> c/l41 -> outside.
    fs::create_directories(media + "/c");
    // Each link names the next one by a relative name, so it resolves inside c; only the last link
    // leaves the workspace.
    for (int i = 0; i < 41; ++i) fs::create_symlink("l" + std::to_string(i + 1), media + "/c/l" + std::to_string(i));
    fs::create_symlink(outside + "/secret.png", media + "/c/l41");
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/uploads/kelvox-media/x.png", 200, "png"},
        {"/uploads/%2e%2e/notes.txt", 403, "Forbidden"},
        {"/uploads/%2e%2e/missing.txt", 403, "Forbidden"},
        {"/uploads/%2e%2e/uploads2/y.png", 403, "Forbidden"},
        {"/uploads/kelvox-media/escape.png", 403, "Forbidden"},
        {"/uploads/kelvox-media/outdir/secret.png", 403, "Forbidden"},
        {"/uploads/kelvox-media/c/l0", 403, "Forbidden"},
        {"/uploads/kelvox-media/missing.png", 404, "Not found"},
        {"/uploads/kelvox-media", 404, "Not found"},
    };
    // Both the status and the exact plain-text body are checked, so a refusal cannot pass with a
    // different message.
    for (const Case& c : cases) {
        auto res = client->Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
    }
}

// Deleting an asset also removes th_<name> in the thumbs folder and <name>.json in the meta
// folder; ids are single names in the media folder.
TEST_F(AssetRoutesTest, DeleteRemovesTheFileItsThumbnailAndItsMeta) {
    test::writeTextFile(media + "/a.png", "a");
    test::writeTextFile(thumbs + "/th_a.png", "a");
    test::writeTextFile(metas + "/a.png.json", "{}");
    test::writeTextFile(media + "/plain.txt", "p");
    test::writeTextFile(media + "/trips/beach.jpg", "b");
    fs::create_symlink(outside + "/secret.png", media + "/link.png");

    // The response is used without a check, so a dropped connection crashes the test rather than
    // failing one expectation.
    auto del = [&](const std::string& id) {
        auto res = client->Delete("/api/assets/" + id);
        return std::pair<int, json>{res->status, json::parse(res->body)};
    };
    EXPECT_EQ(del("a.png"), (std::pair<int, json>{200, {{"ok", true}}}));
    EXPECT_FALSE(fs::exists(media + "/a.png"));
    EXPECT_FALSE(fs::exists(thumbs + "/th_a.png"));
    EXPECT_FALSE(fs::exists(metas + "/a.png.json"));
    EXPECT_EQ(del("plain.txt").first, 200);
    // A link is removed itself; what it points to stays.
    EXPECT_EQ(del("link.png").first, 200);
    EXPECT_EQ(test::readTextFile(outside + "/secret.png"), "outside");
    // A folder that is not empty answers ok and stays.
    EXPECT_EQ(del("trips").first, 200);
    EXPECT_TRUE(fs::exists(media + "/trips/beach.jpg"));

    // An id with a slash or an encoded ".." is refused as invalid before any lookup, so a nested
    // file cannot be deleted by path; a missing name is 404. The last check shows that none of
    // these touched the file in trips.
    EXPECT_EQ(del("trips/beach.jpg"), (std::pair<int, json>{400, {{"error", "invalid id"}}}));
    EXPECT_EQ(del("%2e%2e"), (std::pair<int, json>{400, {{"error", "invalid id"}}}));
    EXPECT_EQ(del("missing.png"), (std::pair<int, json>{404, {{"error", "not found"}}}));
    EXPECT_TRUE(fs::exists(media + "/trips/beach.jpg"));
}

// Six top-level entries plus a folder are made, but the listing holds five: the folder first, then
// four files newest first by the ages set below (100, 200, 300 and 400 seconds). b.zip and the
// link escape.png do not appear.
TEST_F(AssetRoutesTest, ListingShowsFoldersThenAssetsNewestFirstWithThumbnailsFiltersAndSearch) {
    test::writeTextFile(media + "/a.png", "png-bytes");
    test::writeTextFile(media + "/upload_doc_1a2b3c4d.md", "# notes");
    test::writeTextFile(media + "/img_0123456789abcdef.png", "gen");
    test::writeTextFile(media + "/b.zip", "zip");
    test::writeTextFile(media + "/trips/beach.JPG", "jpg");
    test::writeTextFile(media + "/sunset.png", "sun");
    fs::create_symlink(outside + "/secret.png", media + "/escape.png");
    age(media + "/a.png", 300);
    age(media + "/upload_doc_1a2b3c4d.md", 200);
    age(media + "/img_0123456789abcdef.png", 100);
    age(media + "/sunset.png", 400);
    test::writeTextFile(metas + "/sunset.png.json", R"({"tags":["Beach","sun"],"description":"Evening"})");
    test::writeTextFile(metas + "/upload_doc_1a2b3c4d.md.json", R"({"tags":[7,"beach"]})");
    // Meta of an asset moved into a folder is still found by its file name.
    test::writeTextFile(metas + "/beach.JPG.json", R"({"description":"Sand"})");

    auto [status, list] = get("/api/assets");
    ASSERT_EQ(status, 200) << list;
    ASSERT_EQ(list.size(), 5u) << list;
    // A folder entry has only these four keys; its id and path are its name relative to the media
    // folder.
    EXPECT_EQ(list[0], (json{{"id", "trips"}, {"filename", "trips"}, {"type", "folder"}, {"path", "trips"}}));
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < list.size(); ++i) ids.push_back(list[i]["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"img_0123456789abcdef.png", "upload_doc_1a2b3c4d.md", "a.png",
                                             "sunset.png"}));
    // list[3] is a.png. Its source is "unknown" because the name has neither of the prefixes that
    // mark generated (img_) or uploaded (upload_) files, and node_id is empty.
    const json& a = list[3];
    EXPECT_EQ(a["url"], "/uploads/kelvox-media/a.png");
    EXPECT_EQ(a["thumb_url"], "/uploads/thumbs/th_a.png");
    EXPECT_EQ(a["type"], "image");
    EXPECT_EQ(a["source"], "unknown");
    EXPECT_EQ(a["size"], 9);
    EXPECT_EQ(a["node_id"], "");
    EXPECT_EQ(list[1]["source"], "generated");
    EXPECT_EQ(list[2]["source"], "uploaded");
    // A document has no separate thumbnail, so its thumb_url is its own url.
    EXPECT_EQ(list[2]["thumb_url"], list[2]["url"]);
    EXPECT_EQ(list[2]["type"], "document");
    // Tags and description come from sunset.png.json, kept as stored, including case.
    EXPECT_EQ(list[4]["tags"], json::array({"Beach", "sun"}));
    EXPECT_EQ(list[4]["description"], "Evening");
    // Thumbnails are byte copies made on the first listing; nothing is copied from outside.
    EXPECT_EQ(test::readTextFile(thumbs + "/th_a.png"), "png-bytes");
    EXPECT_FALSE(fs::exists(thumbs + "/th_escape.png"));

    // Runs a listing with a query string and returns only the ids in order.
    auto idsOf = [&](const std::string& query) {
        std::vector<std::string> out;
        for (const json& entry : get("/api/assets" + query).second) out.push_back(entry["id"]);
        return out;
    };
    // At the top level the folder entry stays first under every filter, and the type filter keeps
    // only the .md document.
    EXPECT_EQ(idsOf("?type=document"), (std::vector<std::string>{"trips", "upload_doc_1a2b3c4d.md"}));
    // A tag match is case-insensitive; a tag that is not a string, met first, drops the file.
    EXPECT_EQ(idsOf("?q=BEACH"), (std::vector<std::string>{"trips", "sunset.png"}));
    // The search also matches the description case-insensitively ("Evening").
    EXPECT_EQ(idsOf("?q=evening"), (std::vector<std::string>{"trips", "sunset.png"}));
    // The search matches the file name regardless of case, so "IMG_" finds
    // img_0123456789abcdef.png.
    EXPECT_EQ(idsOf("?q=IMG_"), (std::vector<std::string>{"trips", "img_0123456789abcdef.png"}));
    // Inside a folder the ids carry the folder path, and the meta is looked up by the bare file
    // name, so beach.JPG.json gives "Sand".
    EXPECT_EQ(idsOf("?folder=trips"), (std::vector<std::string>{"trips/beach.JPG"}));
    EXPECT_EQ(get("/api/assets?folder=trips").second[0]["description"], "Sand");
    // A folder that climbs out, is absolute or does not exist answers 200 with an empty list
    // rather than an error.
    for (const char* folder : {"..", "../..", "/etc", "missing"})
        EXPECT_EQ(get(std::string("/api/assets?folder=") + folder),
                  (std::pair<int, json>{200, json::array()}))
            << folder;
}

// Rename moves th_<old> to th_<new> and <old>.json to <new>.json along with the file itself.
TEST_F(AssetRoutesTest, RenameMovesThumbnailAndMetaAndRefusesTakenOrBadNames) {
    test::writeTextFile(media + "/upload_img_1a2b3c4d.png", "img");
    test::writeTextFile(thumbs + "/th_upload_img_1a2b3c4d.png", "img");
    test::writeTextFile(metas + "/upload_img_1a2b3c4d.png.json", R"({"tags":["x"]})");
    test::writeTextFile(media + "/taken.png", "taken");

    const std::string path = "/api/assets/upload_img_1a2b3c4d.png/rename";
    // A name already in use is refused with 409, and the existing file keeps its content.
    EXPECT_EQ(post(path, {{"name", "taken.png"}}),
              (std::pair<int, json>{409, {{"error", "name already exists"}}}));
    EXPECT_EQ(test::readTextFile(media + "/taken.png"), "taken");
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    // These run while the source still exists, so each status comes from the id, body or name
    // check and not from a missing file. "a%2Fb.png" is an id holding an encoded slash, and a new
    // name may not be empty, climb, or contain a folder.
    const std::vector<Case> cases = {
        {"/api/assets/a%2Fb.png/rename", R"({"name":"c.png"})", 400, "invalid id"},
        {path, "{nope", 400, "invalid json"},
        {path, R"({"name":""})", 400, "invalid name"},
        {path, R"({"name":"../x.png"})", 400, "invalid name"},
        {path, R"({"name":"sub/x.png"})", 400, "invalid name"},
        {"/api/assets/missing.png/rename", R"({"name":"c.png"})", 404, "not found"},
    };
    for (const Case& c : cases) {
        auto res = client->Post(c.path, c.body, "application/json");
        EXPECT_EQ(res->status, c.status) << c.path << c.body;
        EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.path << c.body;
    }

    // A successful rename answers with the new id and url.
    auto [status, body] = post(path, {{"name", "beach.png"}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, (json{{"ok", true}, {"id", "beach.png"}, {"url", "/uploads/kelvox-media/beach.png"}}));
    EXPECT_EQ(test::readTextFile(media + "/beach.png"), "img");
    EXPECT_TRUE(fs::exists(thumbs + "/th_beach.png"));
    EXPECT_EQ(get("/api/assets/beach.png/meta").second, (json{{"tags", {"x"}}}));
    auto list = get("/api/assets").second;
    for (const json& entry : list) {
        if (entry["id"] == "beach.png") {
            // Source is worked out from the file name, so losing the upload_ prefix turns
            // "uploaded" into "unknown".
            EXPECT_EQ(entry["source"], "unknown");
        }
    }
}

TEST_F(AssetRoutesTest, FoldersAreCreatedAndMovesStayInsideTheLibrary) {
    // Making a folder inside "trips" creates the parent too, and asking again for an existing
    // folder still answers ok.
    EXPECT_EQ(post("/api/assets/folder", {{"name", "2024"}, {"folder", "trips"}}),
              (std::pair<int, json>{200, {{"ok", true}}}));
    EXPECT_TRUE(fs::is_directory(media + "/trips/2024"));
    EXPECT_EQ(post("/api/assets/folder", {{"name", "2024"}, {"folder", "trips"}}).first, 200);
    // A name with a slash, a bare "..", or no name at all is an invalid folder name, checked
    // before the parent path.
    for (const json& body : {json{{"name", "a/b"}}, json{{"name", ".."}}, json{{"folder", "x"}}})
        EXPECT_EQ(post("/api/assets/folder", body),
                  (std::pair<int, json>{400, {{"error", "invalid folder name"}}}))
            << body;
    // A parent that climbs or is absolute is an invalid path.
    for (const json& body :
         {json{{"name", "x"}, {"folder", "../up"}}, json{{"name", "x"}, {"folder", "/etc"}}})
        EXPECT_EQ(post("/api/assets/folder", body), (std::pair<int, json>{400, {{"error", "invalid path"}}}))
            << body;

    test::writeTextFile(media + "/a.png", "a");
    test::writeTextFile(media + "/c.png", "c");
    // Moving into a folder keeps the file name. A destination with a file name renames and creates
    // the missing folder "new", and "." moves the file back to the top level, giving new_path
    // "b.png".
    EXPECT_EQ(post("/api/assets/move", {{"src", "a.png"}, {"dst", "trips"}}),
              (std::pair<int, json>{200, {{"ok", true}, {"new_path", "trips/a.png"}}}));
    EXPECT_EQ(post("/api/assets/move", {{"src", "trips/a.png"}, {"dst", "new/b.png"}}),
              (std::pair<int, json>{200, {{"ok", true}, {"new_path", "new/b.png"}}}));
    EXPECT_EQ(test::readTextFile(media + "/new/b.png"), "a");
    EXPECT_EQ(post("/api/assets/move", {{"src", "new/b.png"}, {"dst", "."}}).second["new_path"], "b.png");

    // A folder link to the outside folder: moving into it, into a path through it, or out of it is
    // 403. Paths that climb, are absolute or lack a destination are 400, and a missing source is
    // 404.
    fs::create_directory_symlink(outside, media + "/out");
    struct Case {
        json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"src", "c.png"}, {"dst", "out"}}, 403, "path outside the media folder"},
        {{{"src", "c.png"}, {"dst", "out/c.png"}}, 403, "path outside the media folder"},
        {{{"src", "out/secret.png"}, {"dst", "s.png"}}, 403, "path outside the media folder"},
        {{{"src", "c.png"}, {"dst", "../c.png"}}, 400, "invalid paths"},
        {{{"src", "/etc/passwd"}, {"dst", "p"}}, 400, "invalid paths"},
        {{{"src", "c.png"}}, 400, "invalid paths"},
        {{{"src", "missing.png"}, {"dst", "x.png"}}, 404, "source not found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(post("/api/assets/move", c.body), (std::pair<int, json>{c.status, {{"error", c.error}}}))
            << c.body;
    // After all the refusals c.png is still in place and the outside folder still holds only
    // secret.png.
    EXPECT_TRUE(fs::exists(media + "/c.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// Posting tags merges them into the existing meta, keeping keys the request does not name, and the
// meta route returns the stored object.
TEST_F(AssetRoutesTest, TagsMergeIntoTheMetaFileAndMetaAnswersWhatIsStored) {
    test::writeTextFile(metas + "/a.png.json", R"({"description":"old","extra":1})");
    EXPECT_EQ(post("/api/assets/a.png/tags", {{"tags", {"sea", "sky"}}}),
              (std::pair<int, json>{200, {{"ok", true}}}));
    EXPECT_EQ(get("/api/assets/a.png/meta").second,
              (json{{"description", "old"}, {"extra", 1}, {"tags", {"sea", "sky"}}}));
    // Pretty-printed with two spaces.
    EXPECT_NE(test::readTextFile(metas + "/a.png.json").find("\n  \"description\": \"old\""),
              std::string::npos);

    // An id with folders gets its meta in the matching sub-folder.
    EXPECT_EQ(post("/api/assets/trips/b.png/tags", {{"description", "Sand"}}).first, 200);
    EXPECT_EQ(get("/api/assets/trips/b.png/meta").second, (json{{"description", "Sand"}}));
    // An asset with no meta file answers an empty object, not 404.
    EXPECT_EQ(get("/api/assets/none.png/meta").second, json::object());

    // Ids with an encoded "../" or an encoded leading slash are refused for both writing tags and
    // reading meta.
    for (const char* path : {"/api/assets/..%2Fx/tags", "/api/assets/%2Fetc%2Fx/tags"})
        EXPECT_EQ(post(path, {{"tags", json::array()}}),
                  (std::pair<int, json>{400, {{"error", "invalid id"}}}))
            << path;
    EXPECT_EQ(get("/api/assets/..%2Fx/meta"), (std::pair<int, json>{400, {{"error", "invalid id"}}}));
    // A body that is not valid JSON is refused with 400.
    auto bad = client->Post("/api/assets/a.png/tags", "{nope", "application/json");
    EXPECT_EQ(bad->status, 400);

    // A meta folder entry that leads outside is neither read nor written.
    fs::create_directories(metas);
    fs::create_directory_symlink(outside, metas + "/out");
    test::writeTextFile(outside + "/x.png.json", R"({"description":"outside"})");
    // Reading through the meta folder's link answers an empty object rather than the outside
    // file's content, writing is refused with 403, and the outside file is unchanged.
    EXPECT_EQ(get("/api/assets/out/x.png/meta").second, json::object());
    EXPECT_EQ(post("/api/assets/out/x.png/tags", {{"tags", {"t"}}}).first, 403);
    EXPECT_EQ(test::readTextFile(outside + "/x.png.json"), R"({"description":"outside"})");
}

// Two layouts take the library out of the workspace: each library folder linked to the outside
// folder, or the whole uploads folder linked to the filesystem root. In both, every asset route
// answers 403 and nothing outside is read, written, moved or deleted.
TEST_F(AssetRoutesTest, LibraryFoldersLinkedOutOfTheWorkspaceCloseEveryAssetRoute) {
    test::writeTextFile(outside + "/th_secret.png", "thumb");
    test::writeTextFile(outside + "/secret.png.json", R"({"tags":["outside"]})");
    const std::vector<std::string> outsideFiles = {"secret.png", "th_secret.png", "secret.png.json"};
    // The name labels the failures through SCOPED_TRACE; make builds the layout after the previous
    // one has been removed.
    struct Layout {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Layout> layouts = {
        {"library folders -> outside",
         [&] {
             fs::create_directories(workspace + "/uploads");
             // All three folders point at the same outside folder, which holds secret.png,
             // th_secret.png and secret.png.json, so each route would find its own file there if
             // it followed the link.
             for (const std::string& folder : {media, thumbs, metas}) fs::create_directory_symlink(outside, folder);
         }},
        {"uploads -> /", [&] { fs::create_directory_symlink("/", workspace + "/uploads"); }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // std::filesystem::remove_all does not follow a symlink, so this removes the previous
        // layout's links and not the folders they point to.
        fs::remove_all(workspace + "/uploads");
        layout.make();
        // Dropping the leading slash makes the URL name the outside folder's real path below
        // uploads, which is reachable when uploads points at "/"; either a 403 or a 404 counts as
        // not served.
        auto served = client->Get("/uploads/" + outside.substr(1) + "/secret.png");
        ASSERT_TRUE(served);
        EXPECT_TRUE(served->status == 403 || served->status == 404) << served->status;
        EXPECT_EQ(client->Get("/uploads/kelvox-media/secret.png")->status, 403);
        EXPECT_EQ(get("/api/assets").first, 403);
        EXPECT_EQ(get("/api/assets/secret.png/meta").first, 403);
        EXPECT_EQ(post("/api/assets/secret.png/rename", {{"name", "moved.png"}}).first, 403);
        EXPECT_EQ(post("/api/assets/secret.png/tags", {{"tags", {"t"}}}).first, 403);
        EXPECT_EQ(post("/api/assets/move", {{"src", "secret.png"}, {"dst", "moved.png"}}).first, 403);
        EXPECT_EQ(post("/api/assets/folder", {{"name", "made"}}).first, 403);
        EXPECT_EQ(upload("a.png", "png").first, 403);
        EXPECT_EQ(client->Delete("/api/assets/secret.png")->status, 403);
        // All three outside files still exist, the meta keeps its content, and there are still
        // exactly three entries, so no upload, move or folder was created there.
        for (const std::string& name : outsideFiles) EXPECT_TRUE(fs::exists(outside + "/" + name)) << name;
        EXPECT_EQ(test::readTextFile(outside + "/secret.png.json"), R"({"tags":["outside"]})");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 3);
    }
    // std::filesystem::remove on a symlink deletes the link left by the last layout, not the root
    // folder.
    fs::remove(workspace + "/uploads");  // the link itself
}

}  // namespace
}  // namespace kelvox
