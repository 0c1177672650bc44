/*
 * Tests ToolExecutor's answers to unknown tools and unparsable or non-object arguments, the shared
 * argument getters and text routines, refusal of paths that lead into the kelvox data folder, and
 * the order in which the xAI key is resolved. Tests on the ToolTest fixture share its workspace,
 * home and data folders and its executor. They call the executor through execute for raw text, or
 * through callJson for a parsed reply.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/ApiKeyStorage.h"
#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class ToolExecutorTest : public test::ToolTest {};

TEST_F(ToolExecutorTest, UnknownOrMalformedCallsAnswerWithValidErrorObjects) {
    EXPECT_EQ(ex->execute("no_such_tool", "{}"), R"({"error": "Unknown tool: no_such_tool"})");
    // Quotes and backslashes in the name still give a valid JSON object.
    EXPECT_EQ(ex->execute("a\"b\\c", "{}"), R"({"error": "Unknown tool: a\"b\\c"})");
    // Invalid UTF-8 in the name is replaced, never thrown.
    json bad = parseJsonOrDiscarded(ex->execute("x\xff", "{}"));
    ASSERT_TRUE(bad.is_object());
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character put in place of the invalid
    // byte 0xFF.
    EXPECT_EQ(bad["error"], "Unknown tool: x\xEF\xBF\xBD");

    // One space is not empty: it fails to parse.
    std::string result = ex->execute("read_file", " ");
    EXPECT_TRUE(result.starts_with(R"({"error": "Invalid JSON arguments: )")) << result;
    EXPECT_TRUE(parseJsonOrDiscarded(result).is_object()) << result;
    // Comments are not JSON.
    EXPECT_TRUE(ex->execute("read_file", R"({/*x*/})").starts_with(R"({"error": "Invalid JSON arguments: )"));
    // Arguments nested past the JSON depth limit are refused, not parsed.
    result = ex->execute("glob_files", std::string(100000, '[') + std::string(100000, ']'));
    // Only the first 200 characters are printed on failure, to keep the output readable.
    EXPECT_TRUE(result.starts_with(R"({"error": "Invalid JSON arguments: )")) << result.substr(0, 200);
}

TEST_F(ToolExecutorTest, EmptyOrNonObjectArgumentsFallBackToDefaults) {
    test::writeTextFile(ws("a.txt"), "x");
    // Empty text is {}: list_directory lists the workspace root.
    json listed = parseJsonOrDiscarded(ex->execute("list_directory", ""));
    // The workspace root is reported with a trailing slash.
    EXPECT_EQ(listed["path"], workspace + "/");
    // null and arrays parse; every getter gives its default.
    for (const char* args : {"null", "[1,2]", "7"}) {
        // All three texts parse; "7" parses to a plain number. None is an object, so pattern falls
        // back to its default and the tool reports it as missing.
        EXPECT_EQ(ex->execute("glob_files", args), R"({"error": "pattern required"})") << args;
    }
}

TEST(ToolArgumentTest, GettersGiveDefaultsForMissingOrMistypedValues) {
    const json args = json::parse(R"({"n": 7.9, "neg": -7.9, "t": "7", "big": 1e12, "u": 18446744073709551615,
                                       "low": -99999999999, "b": true, "one": 1, "s": "x", "null": null})");
    struct IntCase {
        const char* key;
        int expected;
    } intCases[] = {{"n", 7},          {"neg", -7},
                    {"t", -1},         {"big", 2147483647},
                    {"u", 2147483647}, {"low", -2147483647 - 1},
                    {"b", -1},         {"missing", -1}};
    // Integers are read from numbers only. Fractions truncate toward zero (7.9 gives 7, -7.9 gives
    // -7), and values past int range clamp, so 1e12 and the largest uint64 give 2147483647 and
    // -99999999999 gives INT_MIN. The string "7", the boolean and the missing key all give the
    // default.
    for (const auto& c : intCases) EXPECT_EQ(getIntArg(args, c.key, -1), c.expected) << c.key;

    EXPECT_TRUE(getBoolArg(args, "b", false));
    // Only a real boolean counts: 1 and the string "x" give the default.
    EXPECT_FALSE(getBoolArg(args, "one", false));
    EXPECT_FALSE(getBoolArg(args, "s", false));
    EXPECT_EQ(getStringArg(args, "s", "d"), "x");
    // null, a number, or arguments that are not an object all give the string default.
    EXPECT_EQ(getStringArg(args, "null", "d"), "d");
    EXPECT_EQ(getStringArg(args, "n", "d"), "d");
    EXPECT_EQ(getStringArg(json::array(), "s", "d"), "d");
}

TEST(ToolSharedRoutinesTest, UnescapeHtmlDecodesOncePerEntity) {
    // Each entity is decoded once, so "&amp;amp;" becomes "&amp;". Numeric &#10; and &#13; become
    // newline and carriage return, while an unknown entity or a lone & is left as it is.
    EXPECT_EQ(unescapeHtml("a &lt;b&gt; &amp;amp; &#10;"), "a <b> &amp; \n");
    EXPECT_EQ(unescapeHtml("&quot;&apos;&#13;&unknown; &"), "\"'\r&unknown; &");
    EXPECT_EQ(unescapeHtml("plain"), "plain");
    EXPECT_TRUE(hasHtmlEscapes("x &gt;"));
    // "&amp;" alone does not count as an escape for hasHtmlEscapes, while "&gt;" does.
    EXPECT_FALSE(hasHtmlEscapes("x &amp;"));
}

TEST(ToolSharedRoutinesTest, GenerateUuidGivesSixteenHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = generateUuid();
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // Fifty ids, all distinct.
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ToolExecutorTest, DataFolderIsRefusedEvenThroughSymbolicLinks) {
    test::writeTextFile(dataDir() + "/config.json", R"({"xai_api_key":"secret"})");
    // The links sit inside the workspace, so refusal must follow where they lead, not where they
    // are.
    fs::create_directory_symlink(dataDir(), ws("data-link"));
    fs::create_symlink(dataDir() + "/config.json", ws("key-link"));
    test::writeTextFile(ws("src/a.txt"), "secret");

    struct Case {
        const char* tool;
        json args;
    } refused[] = {
        {"read_file", {{"path", dataDir() + "/config.json"}}},
        {"read_file", {{"path", "key-link"}}},
        {"read_file", {{"path", "data-link/config.json"}}},
        {"read_file", {{"path", "../home/.kelvox/config.json"}}},
        {"list_directory", {{"path", dataDir()}}},
        {"search_files", {{"query", "secret"}, {"directory", "data-link"}}},
        {"glob_files", {{"pattern", "*"}, {"directory", dataDir()}}},
    };
    for (const auto& c : refused) {
        json result = callJson(c.tool, c.args);
        ASSERT_TRUE(result.contains("error")) << c.tool << " " << c.args;
        // Every refusal names the data folder, whether the path is absolute, relative, escapes
        // with .., or goes through a link.
        EXPECT_NE(result["error"].get<std::string>().find("kelvox data folder"), std::string::npos);
    }
    // A chain of more links than the system follows is refused, not half resolved.
    fs::create_directories(ws("c"));
    // l0 points to l1, and so on up to l40 pointing to l41, which points to the config. Reaching
    // it from l0 takes 42 links, past the limit of 40.
    for (int i = 0; i < 41; ++i) fs::create_symlink("l" + std::to_string(i + 1), ws("c/l" + std::to_string(i)));
    fs::create_symlink(dataDir() + "/config.json", ws("c/l41"));
    const json chained = callJson("read_file", {{"path", "c/l0"}});
    ASSERT_TRUE(chained.contains("error")) << chained;
    EXPECT_NE(chained["error"].get<std::string>().find("more than 40 symbolic links"), std::string::npos) << chained;

    // Walks over a folder holding links to the data folder skip them.
    json found = callJson("search_files", {{"query", "secret"}});
    // Only src/a.txt matches, although key-link and data-link also lead to files holding "secret".
    EXPECT_EQ(found["matches"], json::array({workspace + "/src/a.txt"})) << found;
    json globbed = callJson("glob_files", {{"pattern", "*.json"}});
    // config.json, reachable only through data-link, is not counted.
    EXPECT_EQ(globbed["count"], 0) << globbed;
    // Searching the home folder finds nothing inside its data folder.
    test::writeTextFile(home + "/notes.txt", "secret");
    json inHome = callJson("search_files", {{"query", "secret"}, {"directory", home}});
    EXPECT_EQ(inHome["matches"], json::array({home + "/notes.txt"})) << inHome;

    // Other absolute paths stay allowed.
    test::writeTextFile(root + "/outside.txt", "o\n");
    // root lies outside the workspace, yet reading it is allowed; only the data folder is refused.
    EXPECT_EQ(callJson("read_file", {{"path", root + "/outside.txt"}})["content"], "o\n");
}

TEST_F(ToolExecutorTest, XaiKeyComesFromSettingsThenEnvironmentThenStore) {
    // With no settings, environment or stored key, the key is empty.
    EXPECT_EQ(resolvedXaiApiKey(), "");
    ASSERT_TRUE(ApiKeyStorage::save("stored"));
    EXPECT_EQ(resolvedXaiApiKey(), "stored");
    ::setenv("XAI_API_KEY", "from-env", 1);
    EXPECT_EQ(resolvedXaiApiKey(), "from-env");
    test::writeTextFile(dataDir() + "/settings.json", R"({"xai_api_key": ""})");
    // An empty key in settings counts as unset, so the environment value still wins.
    EXPECT_EQ(resolvedXaiApiKey(), "from-env");
    test::writeTextFile(dataDir() + "/settings.json", R"({"xai_api_key": "from-settings"})");
    EXPECT_EQ(resolvedXaiApiKey(), "from-settings");
}


}  // namespace
}  // namespace kelvox
