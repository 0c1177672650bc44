// The workspace file routes over HTTP: tree, read, write and list, with the
// workspace confinement (links, "..", the data folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/Json.h"
#include "server/Routes.h"
#include "server/WorkspaceFiles.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// The fixture places an "outside" folder under root, next to the workspace. Its secret.txt must
// never be read or changed through the routes.
class FileRoutesTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        outside = root + "/outside";
        fs::create_directories(outside);
        test::writeTextFile(outside + "/secret.txt", "outside");
    }

    // Kept separate from SetUp so each test can build its files and links first. Only the file
    // routes are registered, with the workspace passed through ServeConfig.
    void startServer() {
        ServeConfig config;
        config.workspace = workspace;
        srv = std::make_unique<test::RouteTestServer>(config);
        registerFileRoutes(srv->server(), srv->context());
        srv->start();
        client = srv->client();
    }

    // {status, parsed body}
    std::pair<int, json> get(const std::string& path) {
        // A failed request yields status 0 and a null body. json::parse throws on any reply that
        // is not JSON.
        auto res = client->Get(path);
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }
    std::pair<int, json> write(const json& body) {
        // The body is sent as its JSON text, so a non-object value such as an array also reaches
        // the route.
        auto res = client->Post("/api/files/write", body.dump(), "application/json");
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body)};
    }

    std::string outside;
    std::unique_ptr<test::RouteTestServer> srv;
    std::unique_ptr<httplib::Client> client;
};

// The child node of `nodes` named `name`, or null.
json child(const json& nodes, const std::string& name) {
    // Returns the first node whose name matches. When none does, it returns null, whose
    // ["children"] then reads as null.
    for (const json& node : nodes)
        if (node["name"] == name) return node;
    return nullptr;
}

std::vector<std::string> names(const json& nodes) {
    std::vector<std::string> out;
    // Keeps the reply's order, so comparisons check sorting as well as membership.
    for (const json& node : nodes) out.push_back(node["name"]);
    return out;
}

TEST_F(FileRoutesTest, TreeSkipsHiddenAndBuildFoldersStopsAtItsDepthAndNeverLeavesTheWorkspace) {
    test::writeTextFile(workspace + "/src/main.cpp", "int main() {}\n");
    test::writeTextFile(workspace + "/README.md", "hi");
    test::writeTextFile(workspace + "/.env", "KEY=1");
    test::writeTextFile(workspace + "/dist/app.js", "x");
    // Each skipped folder gets a file, so its absence comes from the skip rule and not from being
    // empty.
    for (const char* skipped : {"node_modules", ".git", "build", "vendor", ".cache", "__pycache__"})
        test::writeTextFile(workspace + "/" + skipped + "/f", "x");
    // Eight nested folders, deeper than the tree goes.
    test::writeTextFile(workspace + "/a/b/c/d/e/f/g/deep.txt", "deep");
    // out leads outside the workspace, src/self loops back to src, linked points into a/b, and
    // dangling points nowhere. The expected names show that dangling is dropped.
    fs::create_directory_symlink(outside, workspace + "/out");
    fs::create_directory_symlink(workspace + "/src", workspace + "/src/self");
    fs::create_directory_symlink(workspace + "/a/b", workspace + "/linked");
    fs::create_symlink(workspace + "/nowhere", workspace + "/dangling");
    startServer();

    auto [status, body] = get("/api/files/tree");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["workspace"], fs::canonical(workspace).string());
    const json& tree = body["tree"];
    // Folders first, then files, each by name; hidden, build and dependency folders left out.
    EXPECT_EQ(names(tree), (std::vector<std::string>{"a", "dist", "linked", "out", "src", "README.md"}));
    EXPECT_EQ(child(tree, "README.md"),
              (json{{"name", "README.md"}, {"path", "README.md"}, {"type", "file"}, {"size", 2}}));

    // Six levels: the folder on the sixth level has no children and no unreadable mark.
    json level = child(tree, "a");
    // Walks a/b/c/d/e/f. The depth cut gives f empty children rather than marking it unreadable.
    for (const char* name : {"b", "c", "d", "e", "f"}) level = child(level["children"], name);
    EXPECT_EQ(level["path"], "a/b/c/d/e/f");
    EXPECT_EQ(level["children"], json::array());
    EXPECT_FALSE(level.contains("unreadable"));

    // A link out of the workspace and a link back to an open folder are shown, not entered;
    // a link to another folder inside is listed under its own path.
    EXPECT_EQ(child(tree, "out")["children"], json::array());
    EXPECT_EQ(child(child(tree, "src")["children"], "self")["children"], json::array());
    // A node reached through the link takes its path from the link's name, linked/c, not a/b/c.
    EXPECT_EQ(child(child(tree, "linked")["children"], "c")["path"], "linked/c");
}

TEST_F(FileRoutesTest, TreeStopsAtItsEntryCap) {
    // One folder holding more than the cap, another after it: the reply is cut and says so.
    fs::create_directories(workspace + "/many");
    // kFileTreeMaxEntries plus 10 empty files fill one folder. zz comes after it by name, so it
    // lies past the cap.
    for (std::size_t i = 0; i < kFileTreeMaxEntries + 10; ++i)
        std::ofstream(workspace + "/many/f" + std::to_string(i)) << "";
    test::writeTextFile(workspace + "/zz/after.txt", "x");
    startServer();
    auto [status, body] = get("/api/files/tree");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body["truncated"], true);
    std::size_t listed = 0;
    // Counts every node, folders included, at every depth. The total must equal the cap exactly.
    std::function<void(const json&)> count = [&](const json& nodes) {
        for (const json& node : nodes) {
            ++listed;
            if (node.contains("children")) count(node["children"]);
        }
    };
    count(body["tree"]);
    EXPECT_EQ(listed, kFileTreeMaxEntries);

    // Under the cap nothing is marked.
    fs::remove_all(workspace + "/many");
    // Under the cap the key is absent, not false.
    EXPECT_FALSE(get("/api/files/tree").second.contains("truncated"));
}

TEST_F(FileRoutesTest, DataFolderInsideTheWorkspaceIsShownEmptyAndRefused) {
    // The workspace is the home folder, so it holds the data folder.
    ::setenv("HOME", workspace.c_str(), 1);
    test::writeTextFile(workspace + "/.kelvox/config.json", R"({"api_key":"sk-secret"})");
    test::writeTextFile(workspace + "/notes.txt", "n");
    // A link into the data folder must be refused just like the folder itself.
    fs::create_directory_symlink(workspace + "/.kelvox", workspace + "/alias");
    startServer();

    auto [status, tree] = get("/api/files/tree");
    ASSERT_EQ(status, 200);
    // Both entries still appear in the tree, but with no children.
    EXPECT_EQ(child(tree["tree"], ".kelvox")["children"], json::array());
    EXPECT_EQ(child(tree["tree"], "alias")["children"], json::array());

    // Reads and lists through either name get 403, and the reply never carries the stored key.
    for (const char* path :
         {"/api/files/read?path=.kelvox/config.json", "/api/files/read?path=alias/config.json",
          "/api/files/list?dir=.kelvox", "/api/files/list?dir=alias"}) {
        auto [code, body] = get(path);
        EXPECT_EQ(code, 403) << path;
        EXPECT_EQ(body.dump().find("sk-secret"), std::string::npos);
    }
    // Writes are refused as well, including a write naming the data folder itself.
    for (const char* path : {".kelvox/config.json", "alias/new.json", ".kelvox"}) {
        auto [code, body] = write({{"path", path}, {"content", "x"}});
        EXPECT_EQ(code, 403) << path << body;
    }
    // The config file is unchanged, and no file was created through the alias.
    EXPECT_EQ(test::readTextFile(workspace + "/.kelvox/config.json"), R"({"api_key":"sk-secret"})");
    EXPECT_FALSE(fs::exists(workspace + "/.kelvox/new.json"));
}

TEST_F(FileRoutesTest, ReadAnswersContentAndLinesWithinItsLimitAndRefusesEverythingOutside) {
    test::writeTextFile(workspace + "/two.txt", "one\ntwo");
    test::writeTextFile(workspace + "/two-nl.txt", "one\ntwo\n");
    test::writeTextFile(workspace + "/empty.txt", "");
    // Exactly 1048576 bytes is allowed, while 1048577 gives 413.
    test::writeTextFile(workspace + "/limit.bin", std::string(1048576, 'a'));
    test::writeTextFile(workspace + "/over.bin", std::string(1048577, 'a'));
    // Bytes that are not valid UTF-8 make the read fail with 500.
    test::writeTextFile(workspace + "/bad.txt", "ok \xff\xfe");
    // This sibling's path starts with the workspace path as text, so confinement must compare
    // whole path components.
    test::writeTextFile(workspace + "-sibling/file.txt", "sibling");
    fs::create_directories(workspace + "/folder");
    fs::create_symlink(outside + "/secret.txt", workspace + "/link.txt");
    // Chains of links inside the workspace: c/l0 -> c/l1 -> ... -> target. The
    // system follows 40; one more must not pass the guard either.
    const auto chain = [&](const std::string& folder, int links, const std::string& target) {
        // Links l0 to l(links-2) each point by relative name to the next one, and the last link
        // points to target. With links=3 that gives l0→l1, l1→l2 and l2→target.
        fs::create_directories(workspace + "/" + folder);
        for (int i = 0; i + 1 < links; ++i)
            fs::create_symlink("l" + std::to_string(i + 1), workspace + "/" + folder + "/l" + std::to_string(i));
        fs::create_symlink(target, workspace + "/" + folder + "/l" + std::to_string(links - 1));
    };
    // Forty links resolve to two.txt inside the workspace. The 42-link chains lead outside and
    // into the data folder.
    chain("c40", 40, workspace + "/two.txt");
    chain("c42", 42, outside + "/secret.txt");
    chain("d42", 42, dataDir() + "/settings.json");
    test::writeTextFile(dataDir() + "/settings.json", R"({"xai_api_key":"k"})");
    // A FIFO is not a regular file, so it must be refused rather than opened.
    ASSERT_EQ(::mkfifo((workspace + "/fifo").c_str(), 0600), 0);
    startServer();

    auto [status, body] = get("/api/files/read?path=two.txt");
    ASSERT_EQ(status, 200);
    // Both files count 2 lines, because a trailing newline adds none, and an empty file counts 0.
    // Size is in bytes.
    EXPECT_EQ(body, (json{{"path", "two.txt"}, {"content", "one\ntwo"}, {"size", 7}, {"lines", 2}}));
    EXPECT_EQ(get("/api/files/read?path=two-nl.txt").second["lines"], 2);
    EXPECT_EQ(get("/api/files/read?path=empty.txt").second,
              (json{{"path", "empty.txt"}, {"content", ""}, {"size", 0}, {"lines", 0}}));
    EXPECT_EQ(get("/api/files/read?path=limit.bin").second["size"], 1048576);
    EXPECT_EQ(get("/api/files/read?path=c40/l0").second["content"], "one\ntwo");
    // An absolute path inside the canonical workspace is accepted and reported relative.
    EXPECT_EQ(get("/api/files/read?path=" + fs::canonical(workspace).string() + "/two.txt").second["path"],
              "two.txt");

    struct Case {
        std::string path;
        int status;
        std::string error;  // prefix
    };
    // A 300-character name is too long whether it is the whole path or one component in the
    // middle.
    const std::vector<Case> cases = {
        {"/api/files/read", 400, "path parameter required"},
        {"/api/files/read?path=", 400, "path parameter required"},
        {"/api/files/read?path=over.bin", 413, "file exceeds 1MB limit"},
        {"/api/files/read?path=missing.txt", 404, "file not found"},
        {"/api/files/read?path=folder", 400, "read failed: the path names a folder"},
        {"/api/files/read?path=fifo", 400, "read failed: not a regular file"},
        {"/api/files/read?path=" + std::string(300, 'n'), 400, "path too long"},
        {"/api/files/read?path=folder/" + std::string(300, 'n') + "/x", 400, "path too long"},
        {"/api/files/read?path=bad.txt", 500, "read failed: "},
        // Outside is refused whether or not something exists there.
        {"/api/files/read?path=../outside/secret.txt", 403, "path outside workspace"},
        {"/api/files/read?path=../outside/missing.txt", 403, "path outside workspace"},
        {"/api/files/read?path=../workspace-sibling/file.txt", 403, "path outside workspace"},
        {"/api/files/read?path=" + outside + "/secret.txt", 403, "path outside workspace"},
        {"/api/files/read?path=link.txt", 403, "path outside workspace"},
        {"/api/files/read?path=c42/l0", 403, "path outside workspace"},
        {"/api/files/read?path=d42/l0", 403, "path outside workspace"},
    };
    for (const Case& c : cases) {
        auto [code, reply] = get(c.path);
        EXPECT_EQ(code, c.status) << c.path;
        // error holds a prefix, because some messages end with system text.
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << c.path << " " << reply;
        // No client error carries an absolute path.
        if (code < 500) EXPECT_EQ(reply.dump().find(root), std::string::npos) << c.path << " " << reply;
    }
}

TEST_F(FileRoutesTest, WriteCreatesFoldersAndNeverWritesOutsideOrThroughALink) {
    startServer();
    // "héllo" is 6 bytes, because é takes two bytes in UTF-8. The reported size counts bytes.
    auto [status, body] = write({{"path", "deep/er/file.txt"}, {"content", "héllo"}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, (json{{"success", true}, {"path", "deep/er/file.txt"}, {"size", 6}}));
    EXPECT_EQ(test::readTextFile(workspace + "/deep/er/file.txt"), "héllo");

    // No content empties the file; an absolute path inside the workspace is used as it is.
    EXPECT_EQ(write({{"path", workspace + "/deep/er/file.txt"}}).second["size"], 0);
    EXPECT_EQ(test::readTextFile(workspace + "/deep/er/file.txt"), "");

    // An existing file keeps its permission bits.
    test::writeTextFile(workspace + "/run.sh", "old");
    ::chmod((workspace + "/run.sh").c_str(), 0750);
    EXPECT_EQ(write({{"path", "run.sh"}, {"content", "new"}}).first, 200);
    // Rewriting run.sh keeps mode 0750.
    EXPECT_EQ(test::fileMode(workspace + "/run.sh"), 0750);

    // out leads outside, and alias.txt links to a file inside the workspace. Even that inner link
    // must not be written through.
    fs::create_directory_symlink(outside, workspace + "/out");
    test::writeTextFile(workspace + "/real.txt", "real");
    fs::create_symlink(workspace + "/real.txt", workspace + "/alias.txt");
    struct Case {
        json body;
        int status;
        std::string error;
    };
    // Errors are matched exactly here. A JSON array body gets "invalid JSON", just like unparsable
    // text.
    const std::vector<Case> cases = {
        {{{"path", "../made/x.txt"}, {"content", "x"}}, 403, "path outside workspace"},
        {{{"path", "out/secret.txt"}, {"content", "x"}}, 403, "path outside workspace"},
        {{{"path", "out/new/x.txt"}, {"content", "x"}}, 403, "path outside workspace"},
        {{{"path", outside + "/secret.txt"}, {"content", "x"}}, 403, "path outside workspace"},
        {{{"path", "alias.txt"}, {"content", "x"}}, 403, "path is a symbolic link"},
        {{{"content", "x"}}, 400, "path required"},
        {{{"path", ""}}, 400, "path required"},
        {{{"path", 5}}, 400, "path must be a string"},
        {{{"path", "a.txt"}, {"content", 5}}, 400, "content must be a string"},
        {json::array({1}), 400, "invalid JSON"},
    };
    for (const Case& c : cases) {
        auto [code, reply] = write(c.body);
        EXPECT_EQ(code, c.status) << c.body;
        EXPECT_EQ(reply["error"], c.error) << c.body;
    }
    // Unparsable text is refused with 400 before any file work.
    auto bad = client->Post("/api/files/write", "{nope", "application/json");
    EXPECT_EQ(bad->status, 400);
    // No refused write created folders or changed files, and alias.txt is still a link.
    EXPECT_FALSE(fs::exists(root + "/made"));
    EXPECT_FALSE(fs::exists(outside + "/new"));
    EXPECT_EQ(test::readTextFile(outside + "/secret.txt"), "outside");
    EXPECT_EQ(test::readTextFile(workspace + "/real.txt"), "real");
    EXPECT_TRUE(fs::is_symlink(workspace + "/alias.txt"));
}

TEST_F(FileRoutesTest, ListShowsOneLevelWithItsOwnSkipSet) {
    // Each file holds 5 bytes, which is the size expected in the entries.
    for (const char* name : {".env", "dist/x", ".git/x", ".DS_Store", ".next/x", ".nuxt/x", "node_modules/x",
                             "src/a.cpp", "src/sub/b.cpp", "b.txt", "A.txt"})
        test::writeTextFile(workspace + "/" + name, "12345");
    startServer();

    auto [status, body] = get("/api/files/list");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body["dir"], "");
    EXPECT_EQ(body["workspace"], fs::canonical(workspace).string());
    // Folders come first, then files in byte order: "." (46) sorts before "A" (65), which sorts
    // before "b" (98). Unlike the tree, the list shows .env and skips dist.
    EXPECT_EQ(names(body["entries"]), (std::vector<std::string>{"src", ".env", "A.txt", "b.txt"}));
    EXPECT_EQ(body["entries"][1], (json{{"name", ".env"}, {"path", ".env"}, {"type", "file"}, {"size", 5}}));

    auto [subStatus, sub] = get("/api/files/list?dir=src");
    ASSERT_EQ(subStatus, 200);
    EXPECT_EQ(sub["dir"], "src");
    // Only one level is listed: sub has no children key, and folders carry no size.
    EXPECT_EQ(sub["entries"],
              (json::array({{{"name", "sub"}, {"path", "src/sub"}, {"type", "dir"}},
                            {{"name", "a.cpp"}, {"path", "src/a.cpp"}, {"type", "file"}, {"size", 5}}})));

    // A file and a missing folder both give 404. ".." gives 403 whether or not the target exists.
    EXPECT_EQ(get("/api/files/list?dir=b.txt"),
              (std::pair<int, json>{404, {{"error", "directory not found"}}}));
    EXPECT_EQ(get("/api/files/list?dir=missing"),
              (std::pair<int, json>{404, {{"error", "directory not found"}}}));
    EXPECT_EQ(get("/api/files/list?dir=..").first, 403);
    EXPECT_EQ(get("/api/files/list?dir=../nothing-here").first, 403);
}

// With the workspace removed, tree, list and write each fail with their own error prefix.
TEST_F(FileRoutesTest, MissingWorkspaceFailsEachRouteWithItsOwnText) {
    test::removeTree(workspace);
    startServer();
    auto [treeStatus, tree] = get("/api/files/tree");
    EXPECT_EQ(treeStatus, 500);
    EXPECT_TRUE(tree["error"].get<std::string>().starts_with("failed to read workspace: ")) << tree;
    EXPECT_TRUE(get("/api/files/list").second["error"].get<std::string>().starts_with("list failed: "));
    EXPECT_TRUE(write({{"path", "a.txt"}}).second["error"].get<std::string>().starts_with("write failed: "));
}

}  // namespace
}  // namespace kelvox
