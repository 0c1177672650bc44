/*
 * Checks the read-only file tools and globMatch against a temporary workspace. Each answer is
 * compared as exact JSON text or as parsed fields, so key order and error wording are checked as
 * well. Lists whose order comes from the file system are sorted before comparing. Two tests point
 * PATH at an empty folder so that search_files must answer from its own directory walk instead of
 * grep, then restore PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class FileReadToolsTest : public test::ToolTest {
protected:
    // Matches as a sorted list (directory order is not fixed).
    static json sorted(json list) {
        // Sorting by json's own ordering makes two lists with the same names compare equal,
        // whatever order the walk produced them in.
        std::sort(list.begin(), list.end());
        return list;
    }
};

TEST_F(FileReadToolsTest, ReadFileLineRanges) {
    test::writeTextFile(ws("five.txt"), "1\n2\n3\n4\n5\n");
    test::writeTextFile(ws("nolf.txt"), "a\nb");
    test::writeTextFile(ws("crlf.txt"), "a\r\nb\r\n");
    struct Case {
        const char* file;
        json range;
        const char* content;
    } cases[] = {
        {"five.txt", json::object(), "1\n2\n3\n4\n5\n"},
        {"five.txt", {{"start_line", 2}, {"end_line", 3}}, "2\n3\n"},
        {"five.txt", {{"start_line", 3}, {"end_line", 2}}, ""},
        {"five.txt", {{"end_line", 0}}, ""},
        {"five.txt", {{"start_line", 0}, {"end_line", 1}}, "1\n"},
        {"five.txt", {{"start_line", -4}, {"end_line", 2}}, "1\n2\n"},
        {"five.txt", {{"start_line", "5"}}, "1\n2\n3\n4\n5\n"},
        {"five.txt", {{"start_line", 4}, {"end_line", 99}}, "4\n5\n"},
        {"nolf.txt", json::object(), "a\nb\n"},
        {"crlf.txt", json::object(), "a\r\nb\r\n"},
    };
    for (const auto& c : cases) {
        json args = c.range;
        args["path"] = c.file;
        EXPECT_EQ(call("read_file", args), dumpJson({{"content", c.content}, {"path", ws(c.file)}})) << args;
    }

    EXPECT_EQ(call("read_file", {{"path", "missing.txt"}}),
              R"({"error": "Cannot open file: )" + ws("missing.txt") + "\"}");
    // Only regular files are read: a FIFO without a writer must not hang the
    // call, a device must not be read forever.
    fs::create_directories(ws("dir"));
    ASSERT_EQ(::mkfifo(ws("fifo").c_str(), 0600), 0);
    // A FIFO and a device get the same error as the directory, so the file type is checked before
    // anything is read.
    for (const std::string& other : {ws("dir"), ws("fifo"), std::string("/dev/zero")})
        EXPECT_EQ(call("read_file", {{"path", other}}), R"({"error": "Not a regular file: )" + other + "\"}");
    // Binary content is answered with replacement characters, not an error.
    test::writeTextFile(ws("bin"), "a\xff\n");
    // The invalid 0xFF byte becomes U+FFFD, encoded as the three bytes EF BF BD, while the valid
    // bytes around it stay as they are.
    EXPECT_EQ(callJson("read_file", {{"path", "bin"}})["content"], "a\xEF\xBF\xBD\n");
}

TEST_F(FileReadToolsTest, ReadFileRefusesMoreThan64MegabytesInOneCall) {
    // Two short lines, then one long line of zeros (a sparse file).
    const std::string big = ws("big.bin");
    test::writeTextFile(big, "one\ntwo\n");
    // The zero padding makes the file 67108864 + 100 bytes, just over the limit, while its first
    // two lines stay short.
    fs::resize_file(big, (64u << 20) + 100);
    const std::string refusal = R"({"error": "File too large to read in one call (more than 64 MB): )" + big +
                                "; read it in parts with start_line and end_line\"}";
    EXPECT_EQ(call("read_file", {{"path", "big.bin"}}), refusal);
    // A range is read, as long as what it selects fits.
    EXPECT_EQ(callJson("read_file", {{"path", "big.bin"}, {"start_line", 2}, {"end_line", 2}})["content"],
              "two\n");
    EXPECT_EQ(call("read_file", {{"path", "big.bin"}, {"start_line", 3}}), refusal);
}

TEST_F(FileReadToolsTest, ListDirectory) {
    test::writeTextFile(ws("d/.env"), "");
    test::writeTextFile(ws("d/sub/x"), "");
    test::writeTextFile(ws("d/f.txt"), "");
    // Entries are bare names, not paths. Hidden names like .env are listed, and sub appears
    // without its contents.
    json listed = callJson("list_directory", {{"path", "d"}});
    EXPECT_EQ(sorted(listed["entries"]), json::array({".env", "f.txt", "sub"}));
    EXPECT_EQ(listed["path"], ws("d"));

    fs::create_directories(ws("empty"));
    EXPECT_EQ(call("list_directory", {{"path", "empty"}}),
              dumpJson({{"entries", json::array()}, {"path", ws("empty")}}));
    EXPECT_EQ(call("list_directory", {{"path", "d/f.txt"}}),
              R"({"error": "Not a directory: )" + ws("d/f.txt") + "\"}");
    EXPECT_EQ(call("list_directory", {{"path", "nope"}}),
              R"({"error": "Not a directory: )" + ws("nope") + "\"}");
}

TEST_F(FileReadToolsTest, GlobFilesWalksTheTreeSkippingHeavyAndHiddenFolders) {
    for (const char* f : {"a.js", "src/a.test.js", "src/sub/b.js", "a.test.js", "node_modules/m.js",
                          ".git/g.js", ".hidden/h.js", "build/o.js", "src/.dot.js", "src/c.jsx"})
        test::writeTextFile(ws(f), "");
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.js", {"a.js", "a.test.js", "src/a.test.js", "src/sub/b.js"}},
        {"**/*.test.js", {"a.test.js", "src/a.test.js"}},
        {"src/*.js", {"src/a.test.js", "src/sub/b.js"}},
        {"?.js", {"a.js", "src/sub/b.js"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        json expected = json::array();
        for (const auto& f : c.expected) expected.push_back(workspace + "/" + f);
        json result = callJson("glob_files", {{"pattern", c.pattern}});
        EXPECT_EQ(sorted(result["matches"]), sorted(expected)) << c.pattern;
        EXPECT_EQ(result["count"], c.expected.size()) << c.pattern;
    }
    // A missing directory gives zero matches, not an error.
    EXPECT_EQ(call("glob_files", {{"pattern", "*.js"}, {"directory", "missing"}}),
              R"({"count":0,"matches":[]})");
    EXPECT_EQ(call("glob_files", json::object()), R"({"error": "pattern required"})");
}

// All 500 files match, but only 200 are kept, and count reports the kept 200 rather than the total
// found.
TEST_F(FileReadToolsTest, GlobFilesStopsAtTwoHundred) {
    for (int d = 0; d < 5; ++d)
        for (int i = 0; i < 100; ++i)
            test::writeTextFile(ws("t" + std::to_string(d) + "/f" + std::to_string(i) + ".c"), "");
    json result = callJson("glob_files", {{"pattern", "*.c"}});
    EXPECT_EQ(result["count"], 200);
    EXPECT_EQ(result["matches"].size(), 200u);
}

TEST_F(FileReadToolsTest, WalksEnterEachFolderOnceDespiteLinkLoops) {
    test::writeTextFile(ws("a/x.txt"), "needle");
    test::writeTextFile(ws("a/b/y.txt"), "needle");
    // Two links back per level would double the walk at every step.
    fs::create_directory_symlink(".", ws("a/self"));
    fs::create_directory_symlink("..", ws("a/up"));
    fs::create_directory_symlink("../..", ws("a/b/top"));
    fs::create_directory_symlink(ws("a"), ws("a/b/abs"));
    const json expected = json::array({ws("a/b/y.txt"), ws("a/x.txt")});

    EXPECT_EQ(sorted(callJson("glob_files", {{"pattern", "*.txt"}})["matches"]), expected);
    EXPECT_EQ(sorted(callJson("search_files", {{"query", "needle"}})["matches"]), expected);
    // The walk that answers when grep is missing.
    const std::string noTools = root + "/empty-bin";
    fs::create_directories(noTools);
    const std::string savedPath = std::getenv("PATH");
    ::setenv("PATH", noTools.c_str(), 1);
    // With no grep to be found, the built-in walk must give the same two files despite the loops.
    const json walked = sorted(callJson("search_files", {{"query", "needle"}})["matches"]);
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(walked, expected);
}

// The cases show that ? is exactly one character and that * is any run, including an empty one and
// one with slashes. Letters are case-sensitive, and an empty pattern matches only empty text.
// "abab" ~ "*ab" needs the star to take more after the first "ab" leaves text over.
TEST(GlobMatchTest, WildcardsMatchGreedilyWithOneBacktrackPoint) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"abc", "a?c", true},       {"ab", "a?c", false},    {"", "*", true},          {"a*b", "*b", true},
        {"*ab", "*b", false},       {"x.cpp", "*.c", false}, {"abc", "", false},       {"", "", true},
        {"a/b/c.js", "*.js", true}, {"abab", "*ab", true},   {"aXbYc", "a*b*c", true}, {"ABC", "abc", false},
        {"abc", "**c", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(globMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST_F(FileReadToolsTest, SearchFilesFindsLiteralTextAndSkipsWhatTheWalkSkips) {
    test::writeTextFile(ws("top.txt"), "needle here");
    test::writeTextFile(ws("abc.txt"), "abc");
    test::writeTextFile(ws("dot.txt"), "a.c");
    test::writeTextFile(ws("sub/deep.txt"), "a needle");
    test::writeTextFile(ws("node_modules/n.txt"), "needle");
    test::writeTextFile(ws(".hidden/h.txt"), "needle");
    test::writeTextFile(ws(".top"), "needle");

    // Not recursive: only the files directly in the folder, a plain substring.
    EXPECT_EQ(sorted(callJson("search_files", {{"query", "needle"}, {"recursive", false}})["matches"]),
              json::array({ws("top.txt")}));
    // .top holds the needle yet is missing from the result above, so hidden files are skipped even
    // at the top level. "a.c" misses abc.txt, so the dot is matched literally.
    EXPECT_EQ(callJson("search_files", {{"query", "a.c"}, {"recursive", false}})["matches"],
              json::array({ws("dot.txt")}));

    EXPECT_EQ(call("search_files", {{"query", "x"}, {"directory", "missing"}}), R"({"matches":[]})");
    EXPECT_EQ(call("search_files", json::object()), R"({"error": "query is required"})");
}

// The query and the odd folder name hold quotes, $( ) and backticks. Both search paths must find
// the four files, leaving out vendor, target and dist, and leaving out sub/other.txt, which holds
// only the start of the query.
TEST_F(FileReadToolsTest, SearchFilesGivesTheSameMatchesWithAndWithoutGrep) {
    const std::string odd = "odd 'dir' $(touch pwned) `x`";
    const std::string query = "it's $(touch pwned) \"q\"";
    for (const char* f :
         {"a.txt", "sub/b.txt", "sub/deeper/c.md", "vendor/v.txt", "target/t.txt", "dist/d.txt"})
        test::writeTextFile(ws(f), std::string("x ") + query + " y");
    test::writeTextFile(ws("sub/other.txt"), "it's not");
    test::writeTextFile(ws(odd + "/in.txt"), query);
    const json everywhere =
        json::array({ws("a.txt"), ws("sub/b.txt"), ws("sub/deeper/c.md"), ws(odd + "/in.txt")});

    // grep reads hidden files, the walk skips them: this tells which one answered.
    test::writeTextFile(ws(".hidden"), "only-hidden");

    auto search = [&](const json& args) { return sorted(callJson("search_files", args)["matches"]); };
    const json withGrep = search({{"query", query}});
    const json inOdd = search({{"query", "it's"}, {"directory", odd}});
    // Only grep reports .hidden, so this result shows that grep answered the searches above.
    EXPECT_EQ(search({{"query", "only-hidden"}}), json::array({ws(".hidden")}));

    // Without grep on PATH the walk answers, with the same matches.
    const std::string noTools = root + "/empty-bin";
    fs::create_directories(noTools);
    const std::string savedPath = std::getenv("PATH");
    ::setenv("PATH", noTools.c_str(), 1);
    const json withoutGrep = search({{"query", query}});
    const json inOddWithoutGrep = search({{"query", "it's"}, {"directory", odd}});
    EXPECT_EQ(search({{"query", "only-hidden"}}), json::array());
    ::setenv("PATH", savedPath.c_str(), 1);

    EXPECT_EQ(withGrep, sorted(everywhere));
    EXPECT_EQ(withoutGrep, sorted(everywhere));
    EXPECT_EQ(inOdd, json::array({ws(odd) + "/in.txt"}));
    EXPECT_EQ(inOddWithoutGrep, inOdd);
    // Nothing in the query or the folder name ran.
    EXPECT_FALSE(fs::exists(ws("pwned")));
    // Neither the workspace nor the current directory gained a pwned file, so nothing in the query
    // or the folder name ran as a command.
    EXPECT_FALSE(fs::exists("pwned"));

    // A query that looks like an option is still the query.
    test::writeTextFile(ws("opt.txt"), "--help");
    // A query beginning with -- is searched as text and is not taken as an option.
    EXPECT_EQ(search({{"query", "--help"}}), json::array({ws("opt.txt")}));
}

}  // namespace
}  // namespace kelvox
