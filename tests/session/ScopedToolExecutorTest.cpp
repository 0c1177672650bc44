// The scoped executor of a sub-agent: the tool allow-list, the path scope
// (resolved like the tools resolve paths, symbolic links followed) and the
// write lease held around each write.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Database.h"
#include "core/Json.h"
#include "session/LeaseManager.h"
#include "session/ScopedToolExecutor.h"
#include "support/TestEnv.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class ScopedToolExecutorTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        Database::instance().init();
        // Expected values are canonical paths, so the fixture's own paths are resolved first in
        // case they pass through links.
        ws = fs::canonical(workspace).string();
        // A folder beside the workspace under root, outside any allowed path.
        outside = fs::canonical(root).string() + "/outside";
        fs::create_directories(ws + "/src/inner");
        fs::create_directories(outside);
    }
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }

    // Builds an executor for the fixed task sa-me; empty paths means no path scope and empty tools
    // means no allow-list, as the tests below show.
    ScopedToolExecutor make(std::vector<std::string> paths, std::vector<std::string> tools = {}) {
        ScopedToolExecutor::Scope scope;
        scope.task_id = "sa-me";
        scope.allowed_paths = std::move(paths);
        scope.allowed_tools = std::move(tools);
        return ScopedToolExecutor(workspace, Mode::Agent, scope, {});
    }
    // execute returns JSON text; parsing it lets results be compared as whole objects.
    static json call(ScopedToolExecutor& ex, const std::string& name, const std::string& args) {
        return json::parse(ex.execute(name, args));
    }
    static std::string writeArgs(const std::string& path) {
        return json{{"path", path}, {"content", "x"}}.dump();
    }

    std::string ws;
    std::string outside;
};

TEST_F(ScopedToolExecutorTest, WritesStayInsideTheAllowedPaths) {
    fs::create_symlink(outside, ws + "/src/escape");              // folder link leaving the scope
    fs::create_symlink(outside + "/gone.txt", ws + "/src/dangling");  // file link to a new outside file
    fs::create_symlink(ws + "/src/inner", ws + "/src/alias");     // link that stays inside
    auto ex = make({"src"});

    struct Case {
        std::string path;
        std::string canonical;  // empty: allowed
    };
    // An empty canonical means the write must pass the scope check; otherwise the refusal must
    // report the resolved target. "srcx/a.txt" shares the text prefix but is outside src, so scope
    // is matched by path components; "src/escape/e.txt" resolves through the folder link to
    // outside; the dangling link resolves to its not-yet-existing target.
    const Case cases[] = {
        {"src/a.txt", ""},
        {"src/../src/b.txt", ""},
        {ws + "/src/c.txt", ""},
        {"src/alias/d.txt", ""},
        {"../x.txt", fs::canonical(root).string() + "/x.txt"},
        {"/etc/kelvox-x", "/etc/kelvox-x"},
        {"srcx/a.txt", ws + "/srcx/a.txt"},
        {"src", ""},
        {"src/escape/e.txt", outside + "/e.txt"},
        {"src/dangling", outside + "/gone.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const json r = call(ex, "write_file", writeArgs(c.path));
        if (c.canonical.empty()) {
            // Allowed: the call reaches the tool (writing a folder fails there).
            EXPECT_NE(r.value("error", ""), "path_not_allowed") << r;
        } else {
            // The refusal echoes the allow-list as given but the path as fully resolved.
            EXPECT_EQ(r, (json{{"allowed_paths", {"src"}},
                               {"error", "path_not_allowed"},
                               {"message", "write is outside sub-agent's allowed_paths"},
                               {"path", c.canonical}}));
        }
    }
    // The write through the in-scope alias landed in the real inner folder, and neither escape
    // route created a file outside.
    EXPECT_EQ(test::readTextFile(ws + "/src/inner/d.txt"), "x");
    EXPECT_FALSE(fs::exists(outside + "/e.txt"));
    EXPECT_FALSE(fs::exists(outside + "/gone.txt"));
    // No lease is left: allowed writes released theirs afterwards and refused ones took none.
    EXPECT_TRUE(LeaseManager::list().empty());
}

TEST_F(ScopedToolExecutorTest, AllowListComesFirstAndUncheckedWritersNeedIt) {
    auto readOnly = make({}, {"read_file"});
    EXPECT_EQ(call(readOnly, "list_directory", "{}"),
              (json{{"allowed", {"read_file"}},
                    {"error", "tool_not_allowed"},
                    {"message", "sub-agent is not permitted to call 'list_directory'"},
                    {"name", "list_directory"}}));
    // The allow-list check comes before argument parsing, so malformed arguments still get
    // tool_not_allowed.
    EXPECT_EQ(call(readOnly, "write_file", "not json")["error"], "tool_not_allowed");

    // With a path scope, tools that change files past the path check run
    // only when the allow-list names them.
    auto scoped = make({"src"});
    // These tools change files past the path check, so under a path scope they are refused unless
    // named; the arguments suit any of them, so the refusal cannot come from bad input.
    for (const char* name : {"run_shell", "run_tests", "undo_edit", "create_tool", "modify_tool", "delete_tool"}) {
        const json r = call(scoped, name, R"j({"command":"true","name":"custom_x","code":"print(1)"})j");
        EXPECT_EQ(r["error"], "tool_not_allowed") << name;
        EXPECT_EQ(r["name"], name);
    }
    // A registered custom tool is refused the same way; the registry is reset afterwards so later
    // calls see only the built-in catalogue.
    ToolRegistry::registerCustomTool(makeTool("my_tool", "custom", json::object(), {}));
    EXPECT_EQ(call(scoped, "my_tool", "{}")["error"], "tool_not_allowed");
    ToolRegistry::resetForTesting();
    // Naming run_shell in the allow-list, or having no path scope, lets it run with no error.
    auto named = make({"src"}, {"run_shell"});
    EXPECT_EQ(call(named, "run_shell", R"({"command":"echo hi"})").value("error", ""), "");
    auto unscoped = make({});
    EXPECT_EQ(call(unscoped, "run_shell", R"({"command":"echo hi"})").value("error", ""), "");
}

TEST_F(ScopedToolExecutorTest, WriteToolsNeedAPath) {
    auto ex = make({});
    // Not JSON, not an object, no path, a non-string path and empty input each get the same exact
    // reply, fields in sorted order.
    for (const char* args : {"not json", "[]", "{}", R"({"path": 5})", ""}) {
        EXPECT_EQ(ex.execute("edit_file", args),
                  R"({"error":"path_required","message":"write tool requires a 'path' field","tool":"edit_file"})")
            << args;
    }
}

TEST_F(ScopedToolExecutorTest, AWriteHoldsTheLeaseOfItsCanonicalTarget) {
    auto ex = make({});
    // A lease key is "path:" plus the canonical target, so different spellings of one file share
    // one key.
    const std::string key = "path:" + ws + "/src/a.txt";
    const auto other = LeaseManager::acquire("sa-other", key, 300);
    ASSERT_TRUE(other.acquired);

    // Another spelling of the same file meets the same lease.
    for (const char* path : {"src/a.txt", "./src/inner/../a.txt"}) {
        // The refusal carries the holder and the expiry from the other task's lease.
        EXPECT_EQ(call(ex, "write_file", writeArgs(path)), (json{{"error", "resource_locked"},
                                                                {"expires_at", other.expires_at},
                                                                {"holder", "sa-other"},
                                                                {"message", "another sub-agent holds the lease on this resource"},
                                                                {"resource", key},
                                                                {"tool", "write_file"}}));
    }
    // Nothing was written while another task held the lease.
    EXPECT_FALSE(fs::exists(ws + "/src/a.txt"));

    LeaseManager::release("sa-other", key);
    // Once the lease is free the write succeeds, and its own lease is released afterwards.
    EXPECT_EQ(call(ex, "write_file", writeArgs("src/a.txt"))["status"], "ok");
    EXPECT_TRUE(LeaseManager::list().empty());

    // A write tool the catalogue lacks passes the checks, then is unknown.
    EXPECT_EQ(ex.execute("delete_file", writeArgs("src/a.txt")), R"({"error": "Unknown tool: delete_file"})");
    EXPECT_TRUE(LeaseManager::list().empty());
}

}  // namespace
}  // namespace kelvox
