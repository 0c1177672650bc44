/*
 * Tests how a tool result becomes one display line. formatToolResultForDisplay takes the tool
 * name, a ToolOutcome built from the raw result text, and a verbose flag. It prints "[Tool] name:
 * " followed by a form chosen by the result's shape: error text, an edit's path, a shell exit code
 * with indented output, file content, match and entry lists, or otherwise the raw text cut at 200
 * bytes.
 */
#include <gtest/gtest.h>

#include "agent/ToolResultDisplay.h"
#include "core/Json.h"

namespace kelvox {
namespace {

// Returns the JSON text of an array of n strings, prefix0 through prefix(n-1); for example,
// strings("m", 3) gives ["m0","m1","m2"].
std::string strings(const std::string& prefix, int n) {
    json arr = json::array();
    for (int i = 0; i < n; ++i) arr.push_back(prefix + std::to_string(i));
    return arr.dump();
}

struct DisplayCase {
    const char* label;
    std::string name;
    std::string result;
    bool verbose;
    std::string expected;
};

TEST(ToolResultDisplay, SpecialAndGenericForms) {
    const std::string big(250, 'x');
    const std::string content401(401, 'c');
    // Shell exit codes are converted: true shows as 1 and 3.9 as 3, while a string code falls back
    // to the raw JSON. Read content over 400 bytes is cut to 400 plus "\n..." unless verbose.
    // Matches show eight lines then "...", and entries show twelve on one line, with "..." only
    // past twelve. A non-string error is printed as JSON unless it has a message.
    const std::vector<DisplayCase> cases = {
        {"empty text", "web_search", "", false, "[Tool] web_search: "},
        {"error string", "read_file", R"({"error":"nope"})", false, "[Tool] read_file: error: nope"},
        {"error object", "x", R"({"error":{"code":3}})", false, R"([Tool] x: error: {"code":3})"},
        {"error message", "x", R"({"error":{"message":"bad"}})", false, "[Tool] x: error: bad"},
        {"error null", "x", R"({"error":null})", false, "[Tool] x: error: null"},
        {"edit ok", "edit_file", R"({"status":1,"path":"src/main.cpp"})", false,
         "[Tool] edit_file: ok (src/main.cpp)"},
        {"shell block", "run_shell", R"({"exit_code":2,"stdout":"a\n\nb\n"})", false,
         "[Tool] run_shell: exit 2\n    a\n\n    b"},
        {"shell bool/float", "run_tests", R"({"exit_code":true})", false, "[Tool] run_tests: exit 1"},
        {"shell float", "run_shell", R"({"exit_code":3.9})", false, "[Tool] run_shell: exit 3"},
        {"shell nothing", "run_shell", R"({"other":1})", false, "[Tool] run_shell: "},
        {"shell non-object", "run_shell", "[1,2]", false, "[Tool] run_shell: "},
        {"shell bad exit", "run_shell", R"({"exit_code":"0"})", false,
         R"([Tool] run_shell: {"exit_code":"0"})"},
        {"read cut", "read_file", json{{"content", content401}}.dump(), false,
         "[Tool] read_file: \n" + std::string(400, 'c') + "\n..."},
        {"read verbose", "read_file", json{{"content", content401}}.dump(), true,
         "[Tool] read_file: \n" + content401},
        {"matches 9", "search_files", R"({"matches":)" + strings("m", 9) + "}", false,
         "[Tool] search_files: \n    m0\n    m1\n    m2\n    m3\n    m4\n    m5\n    m6\n    m7\n    ..."},
        {"matches null", "search_files", R"({"matches":null})", false, "[Tool] search_files: "},
        {"matches scalar", "search_files", R"({"matches":5})", false,
         R"([Tool] search_files: {"matches":5})"},
        {"no matches", "search_files", R"({"count":0})", false, R"([Tool] search_files: {"count":0})"},
        {"entries 13", "list_directory", R"({"entries":)" + strings("e", 13) + "}", false,
         "[Tool] list_directory: \n    e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 e10 e11 ..."},
        {"entries 12", "list_directory", R"({"entries":)" + strings("e", 12) + "}", false,
         "[Tool] list_directory: \n    e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 e10 e11"},
        {"raw array cut", "web_search", json::array({big}).dump(), false,
         "[Tool] web_search: " + json::array({big}).dump().substr(0, 200) + "..."},
        {"not json", "anything", "plain", false, "[Tool] anything: plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatToolResultForDisplay(c.name, ToolOutcome::fromText(c.result), c.verbose), c.expected)
            << c.label;
    }
}

TEST(ToolResultDisplay, CutsNeverSplitACharacter) {
    // 199 ASCII bytes then a two-byte character: the 200-byte cut falls inside it.
    const std::string text = std::string(199, 'a') + "\xC3\xA9" + "tail";
    std::string shown = formatToolResultForDisplay("web_search", ToolOutcome::fromText(text), false);
    // The cut steps back to the character's start, so only the 199 ASCII bytes precede the
    // ellipsis, and the result stays valid UTF-8.
    EXPECT_EQ(shown, "[Tool] web_search: " + std::string(199, 'a') + "...");
    EXPECT_TRUE(isValidUtf8(shown));
}

}  // namespace
}  // namespace kelvox
