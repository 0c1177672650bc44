#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "session/ProjectNotes.h"
#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class EditToolsTest : public test::ToolTest {
protected:
    json undoLog() { return parseJsonOrDiscarded(test::readTextFile(dataDir() + "/edit_undo_log.json")); }
    json edit(const std::string& file, json edits) {
        return callJson("edit_file", {{"path", file}, {"edits", edits}});
    }
};

TEST_F(EditToolsTest, EditFileAppliesEditsInOrder) {
    struct Case {
        const char* before;
        json edits;
        const char* after;
        int applied;
    } cases[] = {
        {"foo foo", {{{"search", "foo"}, {"replace", "bar"}}}, "bar bar", 2},
        // The inserted text is not searched again.
        {"a", {{{"search", "a"}, {"replace", "aa"}}}, "aa", 1},
        // A later edit sees what the earlier one inserted.
        {"x", {{{"search", "x"}, {"replace", "y"}}, {{"search", "y"}, {"replace", "z"}}}, "z", 2},
        // Elements that are not complete objects are skipped.
        {"keep", {{{"search", "keep"}}, "text", 5, {{"replace", "x"}}}, "keep", 0},
        {"abc", {{{"search", "zzz"}, {"replace", "y"}}}, "abc", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = "f" + std::to_string(n++) + ".txt";
        test::writeTextFile(ws(file), c.before);
        json result = edit(file, c.edits);
        EXPECT_EQ(test::readTextFile(ws(file)), c.after) << c.edits;
        EXPECT_EQ(result["edits_applied"], c.applied) << c.edits;
        EXPECT_EQ(result["status"], "ok");
        EXPECT_EQ(result["path"], ws(file));
        EXPECT_EQ(result.contains("diff"), c.applied > 0) << result;
    }
    // Every call saved the previous text, also the ones that changed nothing.
    EXPECT_EQ(undoLog().size(), std::size(cases));
}

TEST_F(EditToolsTest, EditFileReportsTheLineDiff) {
    test::writeTextFile(ws("f"), "a\nb\nc\n");
    EXPECT_EQ(call("edit_file", {{"path", "f"}, {"edits", {{{"search", "b\nc"}, {"replace", "B\nc"}}}}}),
              dumpJson({{"diff", "--- " + ws("f") + "\n+++ " + ws("f") + "\n@@ -1 @@\n a\n-b\n-c\n+B\n+c\n"},
                        {"edits_applied", 1},
                        {"path", ws("f")},
                        {"status", "ok"}}));
}

TEST_F(EditToolsTest, EditFileRefusalsChangeNothing) {
    test::writeTextFile(ws("f"), "text");
    for (json args : {json{{"path", "f"}}, json{{"path", "f"}, {"edits", json::object()}},
                      json{{"path", "f"}, {"edits", "x"}}, json::array()}) {
        EXPECT_EQ(call("edit_file", args), R"({"error": "edits array required"})") << args;
    }
    // An empty search text would match everywhere: refused before any write.
    EXPECT_EQ(call("edit_file",
                   {{"path", "f"},
                    {"edits", {{{"search", "t"}, {"replace", "T"}}, {{"search", ""}, {"replace", "x"}}}}}),
              R"({"error": "edit search text must not be empty"})");
    // A search that is not text stops the call with the type error.
    json typed = edit("f", {{{"search", 1}, {"replace", "x"}}});
    ASSERT_TRUE(typed.contains("error"));
    EXPECT_NE(typed["error"].get<std::string>().find("type"), std::string::npos) << typed;
    EXPECT_EQ(test::readTextFile(ws("f")), "text");
    EXPECT_FALSE(fs::exists(dataDir() + "/edit_undo_log.json"));

    EXPECT_EQ(call("edit_file", {{"path", "nope"}, {"edits", json::array()}}),
              R"({"error": "Cannot open file: )" + ws("nope") + "\"}");
    EXPECT_FALSE(fs::exists(ws("nope")));
}

TEST_F(EditToolsTest, WriteFileCreatesFoldersAndPreviewsTheNewText) {
    EXPECT_EQ(call("write_file", {{"path", "a/b/c.txt"}, {"content", "x\ny"}}),
              dumpJson({{"diff", "--- /dev/null\n+++ " + ws("a/b/c.txt") + "\n@@ new file @@\n+x\n+y\n"},
                        {"path", ws("a/b/c.txt")},
                        {"status", "ok"}}));
    EXPECT_EQ(test::readTextFile(ws("a/b/c.txt")), "x\ny");

    auto numbered = [](int count) {
        std::string text;
        for (int k = 1; k <= count; ++k) text += std::to_string(k) + "\n";
        return text;
    };
    std::string thirty = callJson("write_file", {{"path", "t"}, {"content", numbered(30)}})["diff"];
    EXPECT_TRUE(thirty.ends_with("+29\n+30\n")) << thirty;
    std::string more = callJson("write_file", {{"path", "t"}, {"content", numbered(31)}})["diff"];
    EXPECT_TRUE(more.ends_with("+30\n... (31 lines total)\n")) << more;
    EXPECT_EQ(more.find("+31"), std::string::npos);
    EXPECT_EQ(call("write_file", {{"path", "empty"}, {"content", ""}}),
              dumpJson({{"path", ws("empty")}, {"status", "ok"}}));
    EXPECT_EQ(test::readTextFile(ws("t")), numbered(31));

    // write_file keeps no undo entry.
    EXPECT_EQ(call("undo_edit", {{"path", "t"}}),
              R"({"error": "No undo history found for: )" + ws("t") + "\"}");
    // A failed write is reported, not answered with "ok".
    EXPECT_EQ(call("write_file", {{"path", "/dev/full"}, {"content", "x"}}),
              R"({"error": "Failed to write file: /dev/full"})");
    test::writeTextFile(ws("blocker"), "");
    EXPECT_TRUE(callJson("write_file", {{"path", "blocker/x"}, {"content", "x"}})["error"]
                    .get<std::string>()
                    .starts_with("Failed to create directories: "));
}

TEST_F(EditToolsTest, UndoStepsBackThroughTheLog) {
    test::writeTextFile(ws("f"), "v1");
    edit("f", {{{"search", "v1"}, {"replace", "v2"}}});
    edit("f", {{{"search", "v2"}, {"replace", "v3"}}});
    const std::string ok = dumpJson(
        {{"message", "Restored previous version from undo log"}, {"path", ws("f")}, {"status", "ok"}});
    EXPECT_EQ(call("undo_edit", {{"path", "f"}}), ok);
    EXPECT_EQ(test::readTextFile(ws("f")), "v2");
    EXPECT_EQ(call("undo_edit", {{"path", ws("f")}}), ok);
    EXPECT_EQ(test::readTextFile(ws("f")), "v1");
    EXPECT_EQ(call("undo_edit", {{"path", "f"}}),
              R"({"error": "No undo history found for: )" + ws("f") + "\"}");

    // The log is a private state file.
    EXPECT_EQ(test::fileMode(dataDir() + "/edit_undo_log.json"), 0600);
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
}

TEST_F(EditToolsTest, FailedRestoreKeepsTheEntry) {
    test::writeTextFile(ws("f"), "old");
    edit("f", {{{"search", "old"}, {"replace", "new"}}});
    fs::remove(ws("f"));
    fs::create_directory(ws("f"));
    EXPECT_EQ(call("undo_edit", {{"path", "f"}}), R"({"error": "Cannot write file: )" + ws("f") + "\"}");
    EXPECT_EQ(undoLog().size(), 1u);
    fs::remove(ws("f"));
    EXPECT_EQ(callJson("undo_edit", {{"path", "f"}})["status"], "ok");
    EXPECT_EQ(test::readTextFile(ws("f")), "old");
    EXPECT_EQ(undoLog(), json::array());
}

TEST_F(EditToolsTest, UndoLogKeepsTheNewestFiftyOverAllFiles) {
    test::writeTextFile(ws("first"), "oldest");
    edit("first", {{{"search", "oldest"}, {"replace", "x"}}});
    test::writeTextFile(ws("f"), "0");
    for (int k = 0; k < 50; ++k)
        edit("f", {{{"search", std::to_string(k)}, {"replace", std::to_string(k + 1)}}});
    json log = undoLog();
    ASSERT_EQ(log.size(), 50u);
    EXPECT_EQ(log.front()["content"], "0");
    EXPECT_EQ(log.back()["content"], "49");
    EXPECT_EQ(log.back()["file"], ws("f"));
    EXPECT_EQ(log.back()["timestamp"].get<std::string>().size(), 20u);
    EXPECT_TRUE(callJson("undo_edit", {{"path", "first"}}).contains("error"));
}

TEST_F(EditToolsTest, DamagedLogReadsAsEmptyAndIsRewritten) {
    for (const char* stored : {"{}", "not json", "[1,"}) {
        test::writeTextFile(dataDir() + "/edit_undo_log.json", stored);
        test::writeTextFile(ws("f"), "a");
        EXPECT_TRUE(callJson("undo_edit", {{"path", "f"}}).contains("error")) << stored;
        edit("f", {{{"search", "a"}, {"replace", "b"}}});
        EXPECT_EQ(undoLog().size(), 1u) << stored;
    }
}

TEST_F(EditToolsTest, UndoLogLivesInTheDataFolderWhenHomeIsEmpty) {
    ::setenv("HOME", "", 1);
    const std::string fallback = root + "/tmp/.kelvox/edit_undo_log.json";
    test::writeTextFile(ws("f"), "a");
    edit("f", {{{"search", "a"}, {"replace", "b"}}});
    EXPECT_EQ(parseJsonOrDiscarded(test::readTextFile(fallback)).size(), 1u);
    EXPECT_EQ(test::fileMode(fallback), 0600);
    EXPECT_EQ(callJson("undo_edit", {{"path", "f"}})["status"], "ok");
}

TEST_F(EditToolsTest, ChangesAreRecordedInTheSessionEditHistory) {
    test::writeTextFile(ws("f"), "a a");
    edit("f", {{{"search", "a"}, {"replace", "b"}}});
    EXPECT_TRUE(ex->edits.empty());
    EXPECT_FALSE(fs::exists(dataDir() + "/sessions"));

    ex->sessionId = "s1";
    edit("f", {{{"search", "b"}, {"replace", "c"}}});
    edit("f", {{{"search", "zzz"}, {"replace", "c"}}});
    call("write_file", {{"path", "new.txt"}, {"content", "12345"}});
    call("write_file", {{"path", "new.txt"}, {"content", "1"}});
    call("undo_edit", {{"path", "f"}});
    EXPECT_TRUE(callJson("undo_edit", {{"path", "none"}}).contains("error"));

    struct Expected {
        std::string file, action, summary;
    } expected[] = {{ws("f"), "edit", "2 replacement(s)"},
                    {ws("f"), "edit", "0 replacement(s)"},
                    {ws("new.txt"), "create", "5 bytes"},
                    {ws("new.txt"), "overwrite", "1 bytes"},
                    {ws("f"), "undo", "Restored from undo log"}};
    std::vector<EditRecord> history = loadEditHistory("s1", 100);
    ASSERT_EQ(history.size(), std::size(expected));
    ASSERT_EQ(ex->edits.size(), std::size(expected));
    for (std::size_t k = 0; k < history.size(); ++k) {
        EXPECT_EQ(history[k].file, expected[k].file) << k;
        EXPECT_EQ(history[k].action, expected[k].action) << k;
        EXPECT_EQ(history[k].summary, expected[k].summary) << k;
        EXPECT_EQ(history[k].ts.size(), 20u) << k;
        EXPECT_EQ(ex->edits[k].action, expected[k].action) << k;
    }
}

TEST(SimpleDiffTest, LineDiffHunks) {
    struct Case {
        const char* oldText;
        const char* newText;
        const char* hunks;  // after the two header lines; empty: no diff
    } cases[] = {
        {"a\nb\nc\n", "a\nb\nc\n", ""},
        {"a\nb\nc", "a\nB\nc", "@@ -1 @@\n a\n-b\n-c\n+B\n+c\n"},
        {"a\nb\nc", "a\nc", "@@ -1 @@\n a\n-b\n c\n"},
        {"a\nX\nc", "a\nY\nc", "@@ -1 @@\n a\n-X\n-c\n+Y\n+c\n"},
        {"", "n\n", "@@ -1 @@\n+n\n"},
        {"1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\n6\n7\n", "@@ -5 @@\n 5\n 6\n+7\n"},
        {"1\n2\n3\n4\nx\n6\n7\n8\n9\n", "1\n2\n3\n4\n6\n7\n8\n9\n", "@@ -3 @@\n 3\n 4\n-x\n 6\n 7\n"},
    };
    for (const auto& c : cases) {
        std::string expected = *c.hunks ? std::string("--- p\n+++ p\n") + c.hunks : "";
        EXPECT_EQ(generateSimpleDiff(c.oldText, c.newText, "p"), expected)
            << c.oldText << " -> " << c.newText;
    }

    std::string big;
    for (int k = 0; k < 1000; ++k) big += "line " + std::to_string(k) + "\n";
    std::string diff = generateSimpleDiff("", big, "p");
    EXPECT_TRUE(diff.ends_with("\n... (truncated)\n"));
    EXPECT_LT(diff.size(), 3100u);

    EXPECT_EQ(splitLines(""), std::vector<std::string>{});
    EXPECT_EQ(splitLines("\n"), std::vector<std::string>{""});
    EXPECT_EQ(splitLines("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
}

}  // namespace
}  // namespace kelvox
