/*
 * Registers the UI routes on an in-process test server and checks what clients receive. App pages
 * come from the apps and app_files tables and are served under a sandboxing policy. With no folder
 * chosen, every non-API path returns the compiled-in page, sent gzip-compressed when the client
 * accepts gzip and with an ETag. A chosen folder serves its files and a themed index page instead.
 * chooseUi decides between the two from a ServeConfig, and the last test runs the binary's serve
 * --ui-init command.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Database.h"
#include "core/EmbeddedFiles.h"
#include "server/UIFileServer.h"
#include "server/UiRoutes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class UiRoutesTest : public test::KelvoxTest {
protected:
    // The database is a process-wide singleton that the first test opens, so it is closed here to
    // keep its state out of later tests.
    void TearDown() override {
        Database::instance().close();
        test::KelvoxTest::TearDown();
    }
    // A fresh copy of the compiled-in page, used to compare response bodies.
    std::string embedded() const { return std::string(embeddedUiDocument()); }
};

TEST_F(UiRoutesTest, AppPagesServeStoredFilesOfActiveAppsInASandbox) {
    Database& db = Database::instance();
    db.init();
    // One active and one archived app; only the active one may be served.
    db.execute("INSERT INTO apps (id, name, slug, status, created_at, updated_at) VALUES "
               "('a1','Shop','shop','active',1,1), ('a2','Old','old','archived',1,1)");
    // f3 has no stored MIME type, which the route answers with a server error.
    db.execute("INSERT INTO app_files (id, app_id, filename, content, mime_type, updated_at) VALUES "
               "('f1','a1','index.html','<h1>shop</h1>','text/html',1),"
               "('f2','a1','js/app.js','run()','application/javascript',1),"
               "('f3','a1','raw.bin','x',NULL,1),"
               "('f4','a2','index.html','old page','text/html',1)");
    test::RouteTestServer srv;
    // The app route is registered before the UI routes so that its handler is tried first.
    registerAppPageRoute(srv.server());
    registerUiRoutes(srv.server(), UiChoice{});
    srv.start();
    auto client = srv.client();

    struct Case { const char* path; int status; const char* body; const char* type; };
    // An empty file path serves index.html. The slug must match exactly in case, archived or
    // unknown apps give 404, and a slug with no trailing slash does not match the route.
    for (const Case& c : {Case{"/apps/shop/", 200, "<h1>shop</h1>", "text/html"},
                          Case{"/apps/shop/index.html", 200, "<h1>shop</h1>", "text/html"},
                          Case{"/apps/shop/js/app.js", 200, "run()", "application/javascript"},
                          Case{"/apps/SHOP/", 404, "Not Found", "text/plain"},
                          Case{"/apps/old/", 404, "Not Found", "text/plain"},
                          Case{"/apps/none/", 404, "Not Found", "text/plain"},
                          Case{"/apps/shop/missing.js", 404, "Not Found", "text/plain"},
                          Case{"/apps/shop/raw.bin", 500, "Internal Server Error", "text/plain"},
                          Case{"/apps/shop", 404, "Not Found", "text/plain"}}) {
        auto res = client->Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                      "sandbox allow-scripts allow-forms allow-popups allow-modals")
                << c.path;
        }
    }
    // The slug and file name are bound as data, never read as SQL.
    auto res = client->Get("/apps/shop'%20OR%20'1'='1/index.html");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);

    // A closed database is a server error, not a crash or an empty success.
    db.close();
    res = client->Get("/apps/shop/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error");
}

// The compiled-in page is returned for every path, including ones that look like assets.
TEST_F(UiRoutesTest, WithoutAFolderEveryPageIsTheCompiledInDocument) {
    test::RouteTestServer srv;
    UiChoice choice;
    choice.theme = "dark";  // reaches only a folder's index page
    registerUiRoutes(srv.server(), choice);
    srv.start();
    auto client = srv.client();
    for (const char* path : {"/", "/ui/js/app.js", "/anything", "/settings/deep/path", "/favicon.ico"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html") << path;
        // The whole document goes out as text/html whatever the path.
        EXPECT_EQ(res->body, embedded()) << path;
    }
    // API paths and app addresses no route took are not pages of the UI.
    auto api = client->Get("/api/no-such-route");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 404);
    EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
    // The UI fallback skips /apps/ paths even though no app route is registered on this server.
    auto app = client->Get("/apps/shop");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->status, 404);
}

TEST_F(UiRoutesTest, TheCompiledInPageGoesOutPrecompressedWithAValidator) {
    test::RouteTestServer srv;
    registerUiRoutes(srv.server(), UiChoice{});
    srv.start();
    auto client = srv.client();
    // Decompression is turned off so the raw gzip bytes and the Content-Encoding header can be
    // checked.
    client->set_decompress(false);
    struct Case {
        const char* what;
        httplib::Headers headers;
        const char* encoding;
    };
    // Brotli alone gets the uncompressed page, and Brotli listed first still yields gzip.
    const Case cases[] = {
        {"plain", {{"Accept-Encoding", "identity"}}, ""},
        {"gzip", {{"Accept-Encoding", "gzip, deflate"}}, "gzip"},
        // The slow Brotli is never used for the page: gzip serves.
        {"brotli first", {{"Accept-Encoding", "br, gzip"}}, "gzip"},
        {"brotli only", {{"Accept-Encoding", "br"}}, ""},
    };
    std::string etag;
    for (const Case& c : cases) {
        auto res = client->Get("/", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 200) << c.what;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.what;
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << c.what;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html") << c.what;
        // The first response sets the validator, and every encoding must carry the same one.
        if (etag.empty()) etag = res->get_header_value("ETag");
        EXPECT_EQ(res->get_header_value("ETag"), etag) << c.what;
        if (std::string(c.encoding) == "gzip") {
            // A gzip body starts with the bytes 1f 8b and is here less than half the page's size.
            ASSERT_GT(res->body.size(), 2u);
            EXPECT_EQ(res->body.substr(0, 2), std::string("\x1f\x8b"));
            EXPECT_LT(res->body.size(), embedded().size() / 2);
        } else {
            EXPECT_EQ(res->body, embedded()) << c.what;
        }
    }
    ASSERT_EQ(etag.size(), 34u);
    // A reload with the validator costs no body; another validator does.
    for (const std::string& given : {etag, "W/" + etag, "\"other\", " + etag, std::string("*")}) {
        auto res = client->Get("/", {{"If-None-Match", given}, {"Accept-Encoding", "gzip"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 304) << given;
        EXPECT_EQ(res->body, "") << given;
        // A 304 still repeats the validator so the client keeps it.
        EXPECT_EQ(res->get_header_value("ETag"), etag);
    }
    // A validator that does not match gives the full page, on any path.
    auto other = client->Get("/settings", {{"If-None-Match", "\"stale\""}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
}

TEST_F(UiRoutesTest, AFolderServesItsFilesAndIndexWithTheTheme) {
    std::string dir = root + "/ui";
    // The folder is filled from the compiled-in document, then a dark theme file is added so
    // chooseUi can pick the folder.
    ASSERT_TRUE(UIFileServer::extractEmbeddedUI(dir));
    test::writeTextFile(dir + "/themes/dark.css", ":root{--accent:#f00}");
    ServeConfig config;
    config.ui_dir = dir;
    config.ui_theme = "dark";
    UiChoice choice = chooseUi(config);
    ASSERT_TRUE(choice.useFolder);
    test::RouteTestServer srv;
    registerUiRoutes(srv.server(), choice);
    srv.start();
    auto client = srv.client();

    auto index = client->Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
    EXPECT_NE(index->body.find("href=\"/ui/themes/dark.css\""), std::string::npos);
    // The served index equals getIndexFromDisk's output for the configured theme.
    EXPECT_EQ(index->body, *UIFileServer::getIndexFromDisk(dir, "dark"));
    // Unmatched paths, including a missing asset at the root, fall back to the themed index page.
    for (const char* path : {"/settings", "/missing.css", "/favicon.ico"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->body, index->body) << path;
    }
    auto viaUi = client->Get("/ui/css/style.css");
    auto viaRoot = client->Get("/css/style.css");
    ASSERT_TRUE(viaUi && viaRoot);
    EXPECT_EQ(viaUi->get_header_value("Content-Type"), "text/css");
    EXPECT_EQ(viaUi->body, test::readTextFile(dir + "/css/style.css"));
    EXPECT_EQ(viaRoot->body, viaUi->body);
    // Under /ui/ there is no fallback: a missing file is a plain 404.
    auto missing = client->Get("/ui/missing.css");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "Not Found");
    // The icon is written after the server has started and is still served, so files are read on
    // each request.
    test::writeTextFile(dir + "/favicon.ico", "icon");
    auto icon = client->Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->body, "icon");
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
    // An encoded traversal under /ui/ is refused with 404.
    auto escape = client->Get("/ui/..%2f..%2fetc/passwd");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 404);
}

TEST_F(UiRoutesTest, CompiledInUiWinsWhenAskedForOrWhenTheFolderHasNoIndex) {
    std::string dir = root + "/ui";
    ASSERT_TRUE(UIFileServer::extractEmbeddedUI(dir));
    ServeConfig config;
    config.ui_dir = dir;
    // Asking for the compiled-in UI overrides a folder that holds a valid index page.
    config.ui_embedded = true;
    UiChoice embeddedChoice = chooseUi(config);
    EXPECT_FALSE(embeddedChoice.useFolder);
    test::RouteTestServer srv;
    registerUiRoutes(srv.server(), embeddedChoice);
    srv.start();
    // The compiled-in choice registers no /ui/ route, so even an asset path gets the page.
    auto res = srv.client()->Get("/ui/css/style.css");  // no /ui/ route: the fallback answers
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, embedded());

    config.ui_embedded = false;
    // A folder without index.html is not used.
    config.ui_dir = root + "/empty";
    fs::create_directories(config.ui_dir);
    EXPECT_FALSE(chooseUi(config).useFolder);
    // An empty folder setting means the default folder, which is not used until something has been
    // extracted there.
    config.ui_dir = "";  // the default folder, not extracted
    EXPECT_FALSE(chooseUi(config).useFolder);
    ASSERT_TRUE(UIFileServer::extractEmbeddedUI(UIFileServer::defaultUiDir()));
    UiChoice byDefault = chooseUi(config);
    EXPECT_TRUE(byDefault.useFolder);
    // Once extracted, the default folder is chosen, and the choice records its canonical path.
    EXPECT_EQ(byDefault.folder, fs::canonical(home + "/.kelvox/ui").string());
}

TEST_F(UiRoutesTest, UiInitExtractsIntoTheGivenFolderAndReportsFailure) {
    std::string dir = root + "/custom";
    // The command runs the built binary, extracts the files and prints where to customise them.
    auto ok = test::runKelvox({"serve", "--ui-init", "--ui-dir", dir});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.out, "Extracting built-in UI to " + dir + " ...\nDone. You can now customize files in " + dir +
                          "/\n  css/variables.css  \xE2\x80\x94 theme tokens (colors, fonts, radii)\n"
                          "  css/style.css      \xE2\x80\x94 all UI styles\n"
                          "  js/app.js          \xE2\x80\x94 application logic\n"
                          "  themes/            \xE2\x80\x94 drop theme CSS overrides here\n");
    EXPECT_TRUE(fs::is_regular_file(dir + "/index.html"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/themes/default.css"));

    // With no --ui-dir the files go into the default folder under the fixture's home.
    auto byDefault = test::runKelvox({"serve", "--ui-init"});
    EXPECT_EQ(byDefault.exitCode, 0) << byDefault.err;
    EXPECT_TRUE(fs::is_regular_file(home + "/.kelvox/ui/js/app.js"));

    test::writeTextFile(root + "/file", "x");
    // A path under a regular file cannot be created, so the command exits with 1 and prints the
    // failure message.
    auto bad = test::runKelvox({"serve", "--ui-init", "--ui-dir", root + "/file/sub"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("Failed to extract UI.\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvox
