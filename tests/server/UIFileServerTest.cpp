/*
 * Tests the static helpers of UIFileServer against real files under the fixture's temporary root.
 * serveFile must return a file's bytes and content type only when the request path resolves to a
 * regular file inside the UI folder, so the cases cover traversal, absolute paths, links and
 * non-regular files. Other tests cover extension lookup, folder resolution, theme substitution in
 * the index page, and extractDocument and extractEmbeddedUI, which split one HTML document into
 * five files. The last test checks the shape of the compiled-in document that extraction relies
 * on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/EmbeddedFiles.h"
#include "server/UIFileServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class UIFileServerTest : public test::KelvoxTest {
protected:
    // root/ holds a small UI folder; root2/ is a sibling sharing its name as prefix.
    void makeFolder() {
        ui = root + "/srv/ui";
        fs::create_directories(ui + "/css");
        fs::create_directories(ui + "/img");
        fs::create_directories(ui + "/sub");
        // ui2 begins with the same characters as ui, so a check that only compared string prefixes
        // would wrongly let the /ui/sib/x.css case through.
        fs::create_directories(root + "/srv/ui2");
        test::writeTextFile(ui + "/index.html", "<html>index</html>");
        test::writeTextFile(ui + "/css/style.css", "body{}");
        test::writeTextFile(ui + "/img/LOGO.PNG", "png-bytes");
        test::writeTextFile(ui + "/favicon.ico", "ico");
        // A file literally named ui lets the bare path /ui be served as that file rather than
        // taken as the prefix.
        test::writeTextFile(ui + "/ui", "a file named ui");
        test::writeTextFile(ui + "/README", "no extension");
        test::writeTextFile(ui + "/a..b.css", "dots");
        test::writeTextFile(root + "/srv/ui2/x.css", "sibling");
        test::writeTextFile(root + "/secret.txt", "outside");
        // Two links lead out of the folder and one stays inside; only the inner one may be served.
        fs::create_symlink(root + "/secret.txt", ui + "/leak.txt");
        fs::create_symlink(root + "/srv/ui2", ui + "/sib");
        fs::create_symlink(ui + "/css/style.css", ui + "/inner-link.css");
    }
    // Empty until makeFolder runs; tests that never call it do not use it.
    std::string ui;
};

TEST_F(UIFileServerTest, ServesFilesInsideTheFolderOnlyWithTheirContentType) {
    makeFolder();
    struct Case {
        std::string path;
        std::optional<std::string> content;
        std::string type;
    };
    // From the cases: the /ui/ prefix is optional, the extension lookup ignores case (LOGO.PNG),
    // and unknown or missing extensions give application/octet-stream. Any name containing two
    // dots is refused even when the file exists. So are folders, missing files, absolute paths and
    // paths leading out of the folder.
    const std::vector<Case> cases = {
        {"/ui/css/style.css", "body{}", "text/css"},
        {"/css/style.css", "body{}", "text/css"},
        {"/ui/img/LOGO.PNG", "png-bytes", "image/png"},
        {"/favicon.ico", "ico", "image/x-icon"},
        {"/ui", "a file named ui", "application/octet-stream"},
        {"/README", "no extension", "application/octet-stream"},
        {"/ui/inner-link.css", "body{}", "text/css"},  // a link that stays inside is fine
        {"/ui/a..b.css", std::nullopt, ""},
        {"/ui/../secret.txt", std::nullopt, ""},
        {"/ui/sub", std::nullopt, ""},
        {"/ui/missing.css", std::nullopt, ""},
        {"/ui/" + root + "/secret.txt", std::nullopt, ""},  // absolute after the prefix
        {"/ui//etc/hosts", std::nullopt, ""},
        {"/ui/leak.txt", std::nullopt, ""},  // symbolic link leading out
        {"/ui/sib/x.css", std::nullopt, ""},  // through a link into the sibling folder
        {"/ui/", std::nullopt, ""},
    };
    // An empty expected content marks a path that must be refused, so only the presence of a
    // result is checked.
    for (const Case& c : cases) {
        auto got = UIFileServer::serveFile(ui, c.path);
        if (!c.content) {
            EXPECT_FALSE(got.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.path;
        EXPECT_EQ(got->first, *c.content) << c.path;
        EXPECT_EQ(got->second, c.type) << c.path;
    }
    // A root that is missing, empty or a file serves nothing.
    EXPECT_FALSE(UIFileServer::serveFile("", "/index.html"));
    EXPECT_FALSE(UIFileServer::serveFile(root + "/nope", "/index.html"));
    EXPECT_FALSE(UIFileServer::serveFile(ui + "/favicon.ico", "/index.html"));
    // A root given through a link or with a trailing slash still works.
    fs::create_symlink(ui, root + "/ui-link");
    ASSERT_TRUE(UIFileServer::serveFile(root + "/ui-link/", "/ui/css/style.css"));
    // A FIFO is not a regular file.
    ASSERT_EQ(mkfifo((ui + "/pipe.css").c_str(), 0600), 0);
    EXPECT_FALSE(UIFileServer::serveFile(ui, "/ui/pipe.css"));
}

// An upper-case or mixed-case extension maps to the same type as its lower-case form; an unknown
// or empty extension falls back to application/octet-stream.
TEST_F(UIFileServerTest, ContentTypesAreLookedUpCaseBlind) {
    struct Case { const char* ext; const char* type; };
    for (const Case& c : {Case{".HTML", "text/html"}, Case{".mjs", "application/javascript"},
                          Case{".Woff2", "font/woff2"}, Case{".map", "application/json"},
                          Case{".svg", "image/svg+xml"}, Case{".ogg", "audio/ogg"},
                          Case{".exe", "application/octet-stream"}, Case{"", "application/octet-stream"}})
        EXPECT_EQ(UIFileServer::mimeForExtension(c.ext), c.type) << c.ext;
}

TEST_F(UIFileServerTest, ResolvesTheFolderAndChecksForAnIndexPage) {
    // An empty argument resolves to the ui folder under the fixture's home, the same value
    // defaultUiDir returns.
    EXPECT_EQ(UIFileServer::resolveUiDir(""), home + "/.kelvox/ui");
    EXPECT_EQ(UIFileServer::defaultUiDir(), home + "/.kelvox/ui");
    {
        // A relative name is joined to the current folder even when it does not exist, so the test
        // switches into the workspace to know the expected path.
        test::ScopedChdir in(workspace);
        std::string expected = fs::current_path().string() + "/not-there";
        EXPECT_EQ(UIFileServer::resolveUiDir("not-there"), expected);
    }
    makeFolder();
    fs::create_symlink(root + "/srv", root + "/srv-link");
    // An existing path is canonicalised: the link is followed and the ".." step removed.
    EXPECT_EQ(UIFileServer::resolveUiDir(root + "/srv-link/ui/../ui"), fs::canonical(ui).string());
    EXPECT_TRUE(UIFileServer::isValidUiDir(ui));
    // A valid folder needs index.html; ui2 holds only x.css.
    EXPECT_FALSE(UIFileServer::isValidUiDir(root + "/srv/ui2"));
    EXPECT_FALSE(UIFileServer::isValidUiDir(root + "/nope"));
}

// Only a plain theme name rewrites the page. The empty name, default, markup with quotes, a path
// with "..", and a 65-character name all return the page unchanged.
TEST_F(UIFileServerTest, IndexPageLinksTheChosenThemeOnlyForAPlainName) {
    std::string dir = root + "/ui";
    fs::create_directories(dir);
    const std::string page =
        "<head>\n<link rel=\"stylesheet\" href=\"/ui/css/style.css\">\n"
        "<link id=\"theme-css\" rel=\"stylesheet\" href=\"/ui/themes/default.css\">\n</head>";
    test::writeTextFile(dir + "/index.html", page);
    auto dark = UIFileServer::getIndexFromDisk(dir, "dark");
    ASSERT_TRUE(dark);
    // Only the link with id theme-css changes; the other stylesheet keeps its href.
    EXPECT_NE(dark->find("href=\"/ui/themes/dark.css\""), std::string::npos);
    EXPECT_EQ(dark->find("default.css"), std::string::npos);
    EXPECT_NE(dark->find("href=\"/ui/css/style.css\""), std::string::npos);
    for (const std::string& same :
         std::vector<std::string>{"", "default", "a\"><script>x</script>", "../etc", std::string(65, 'a')})
        EXPECT_EQ(UIFileServer::getIndexFromDisk(dir, same), page) << same;
    // A folder without an index page gives nothing.
    EXPECT_FALSE(UIFileServer::getIndexFromDisk(root + "/none", "dark"));
}

TEST_F(UIFileServerTest, ExtractionWritesTheFiveFilesOfTheCompiledInDocument) {
    std::string dir = root + "/out";
    test::writeTextFile(root + "/keep.txt", "x");
    // The target folder does not exist yet; extraction creates it and its subfolders.
    ASSERT_TRUE(UIFileServer::extractEmbeddedUI(dir));
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"css/style.css", "css/variables.css", "index.html", "js/app.js",
                                               "themes/default.css"}));

    std::string vars = test::readTextFile(dir + "/css/variables.css");
    // variables.css holds the header line and the single :root block, ending in one closing brace
    // and a newline.
    EXPECT_EQ(vars.rfind("/* Kelvox Theme Variables */\n:root{--bg-body:#020208;", 0), 0u);
    EXPECT_EQ(vars.back(), '\n');
    EXPECT_EQ(std::count(vars.begin(), vars.end(), '}'), 1);
    std::string style = test::readTextFile(dir + "/css/style.css");
    // The palette has been split out, so no :root block is left in style.css.
    EXPECT_EQ(style.find(":root{"), std::string::npos);
    EXPECT_EQ(style.rfind("/* Kelvox UI Styles */\n", 0), 0u);
    EXPECT_NE(style.find(".login-overlay"), std::string::npos);
    std::string script = test::readTextFile(dir + "/js/app.js");
    // app.js is the body of the inline script without its script tags.
    EXPECT_EQ(script.rfind("(function(){", 0), 0u);
    EXPECT_NE(script.find("})();\n"), std::string::npos);
    EXPECT_EQ(script.find("</script>"), std::string::npos);
    EXPECT_EQ(test::readTextFile(dir + "/themes/default.css"), "/* Default theme \xE2\x80\x94 no overrides */\n");

    std::string index = test::readTextFile(dir + "/index.html");
    // index.html is rebuilt with its own head, not copied from the compiled-in text.
    EXPECT_EQ(index.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n", 0), 0u);
    // The diagram library is loaded by the script when a diagram needs it,
    // from its pinned address with its integrity hash; the page's head
    // does not load it.
    EXPECT_EQ(index.find("mermaid"), std::string::npos);
    EXPECT_NE(script.find("'https://cdn.jsdelivr.net/npm/mermaid@11."), std::string::npos);
    EXPECT_NE(script.find("'sha384-"), std::string::npos);
    EXPECT_NE(script.find("crossOrigin = 'anonymous'"), std::string::npos);
    EXPECT_NE(index.find("<body>\n<div id=\"loginOverlay\""), std::string::npos);
    EXPECT_NE(index.find("<div id=\"kelModal\"></div>\n<script src=\"/ui/js/app.js\"></script>\n</body>\n</html>\n"),
              std::string::npos);
    // Stylesheets in the order palette, styles, theme.
    EXPECT_LT(index.find("variables.css"), index.find("style.css"));
    EXPECT_LT(index.find("style.css"), index.find("themes/default.css"));

    // A second extraction overwrites the five and leaves other files alone.
    test::writeTextFile(dir + "/js/app.js", "changed");
    test::writeTextFile(dir + "/themes/dark.css", "mine");
    ASSERT_TRUE(UIFileServer::extractEmbeddedUI(dir));
    EXPECT_EQ(test::readTextFile(dir + "/js/app.js"), script);
    EXPECT_EQ(test::readTextFile(dir + "/themes/dark.css"), "mine");
}

TEST_F(UIFileServerTest, ExtractionReportsWhatItCouldNotWrite) {
    // A file where a folder must go.
    test::writeTextFile(root + "/blocked", "x");
    // The folder cannot be created over an existing file, so extraction reports failure.
    EXPECT_FALSE(UIFileServer::extractEmbeddedUI(root + "/blocked"));
    // A folder where index.html must go: the folders are made, the file is not.
    std::string dir = root + "/out";
    // A folder occupies the name index.html, so that one file cannot be written and the whole
    // extraction reports failure.
    fs::create_directories(dir + "/index.html");
    EXPECT_FALSE(UIFileServer::extractEmbeddedUI(dir));
}

TEST_F(UIFileServerTest, SplitsAMinimalDocumentAtItsMarkers) {
    // A small document exercises each split rule. The first style block is split at the end of its
    // :root block, the two remote scripts are kept in the head, and the local /local.js script is
    // dropped. The inline script in the body contains the text <script> to show that only its
    // closing tag ends it.
    const std::string doc =
        "<html><head><style>:root{--a:1}\n  body{color:red}</style>\n"
        "<script src=\"https://cdn.example/lib.js\"></script>\n"
        "<script src=\"http://cdn.example/two.js\" async integrity=\"sha384-x\" crossorigin=\"anonymous\"></script>\n"
        "<script src=\"/local.js\"></script>\n"
        "</head><body>\n  <div id=app></div>\n<script>\r\n(function(){ var s = '<script>'; })();\n</script></body></html>";
    std::string dir = root + "/min";
    ASSERT_TRUE(UIFileServer::extractDocument(doc, dir));
    EXPECT_EQ(test::readTextFile(dir + "/css/variables.css"), "/* Kelvox Theme Variables */\n:root{--a:1}\n");
    // Leading whitespace after the :root block is trimmed, and each CSS file gets its header line
    // and a final newline.
    EXPECT_EQ(test::readTextFile(dir + "/css/style.css"), "/* Kelvox UI Styles */\nbody{color:red}\n");
    // The CRLF after the opening tag is dropped and a newline is appended after the script's own.
    EXPECT_EQ(test::readTextFile(dir + "/js/app.js"), "(function(){ var s = '<script>'; })();\n\n");
    std::string index = test::readTextFile(dir + "/index.html");
    // The remote scripts keep all their attributes, the body's indentation is trimmed, and the
    // inline script is replaced by a reference to /ui/js/app.js.
    EXPECT_NE(index.find("<script src=\"https://cdn.example/lib.js\"></script>\n"
                         "<script src=\"http://cdn.example/two.js\" async integrity=\"sha384-x\" "
                         "crossorigin=\"anonymous\"></script>\n</head>\n<body>\n<div id=app></div>\n"
                         "<script src=\"/ui/js/app.js\"></script>\n"),
              std::string::npos)
        << index;
    EXPECT_EQ(index.find("/local.js"), std::string::npos);
}

TEST_F(UIFileServerTest, CompiledInDocumentHoldsOneInlineScriptLast) {
    std::string_view doc = embeddedUiDocument();
    ASSERT_FALSE(doc.empty());
    EXPECT_NE(doc.find("<style>:root{--bg-body:#020208;"), std::string_view::npos);
    auto inlineOpen = doc.find("<script>\n(function(){\n'use strict';");
    ASSERT_NE(inlineOpen, std::string_view::npos);
    // The first and last bare <script> openers are the same one, so the document holds exactly one
    // inline script.
    EXPECT_EQ(doc.find("<script>"), doc.rfind("<script>"));
    // The 6 is the length of "})();\n", so the last closing tag follows the end of the wrapper
    // function directly.
    EXPECT_EQ(doc.rfind("</script>"), doc.rfind("})();\n</script>") + 6);
    EXPECT_EQ(doc.find("/*@KELVOX_"), std::string_view::npos);
}

}  // namespace
}  // namespace kelvox
