#include <gtest/gtest.h>

#include <filesystem>

#include "agent/SystemPrompt.h"
#include "core/Json.h"
#include "session/ProjectNotes.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class SystemPromptTest : public test::KelvoxTest {};

TEST_F(SystemPromptTest, PromptFileLookupFallsBackFromWorkspaceToParentToBuiltIn) {
    const std::string parent = std::filesystem::path(workspace).parent_path().string();
    // The suffix every prompt gets, whichever source supplied the body.
    const std::string env = "\n\n## Environment\n- Workspace: " + workspace + "\n";

    EXPECT_EQ(buildUnifiedPrompt(workspace), std::string(DEFAULT_SYSTEM_PROMPT) + env);
    // The built-in prompt ends in a newline, so joining it with the suffix leaves three newlines
    // before the heading.
    EXPECT_NE(buildUnifiedPrompt(workspace).find("\n\n\n## Environment"), std::string::npos);

    test::writeTextFile(parent + "/VEDA_SYSTEM_PROMPT.md", "parent prompt");
    test::writeTextFile(workspace + "/VEDA_SYSTEM_PROMPT.md", "");  // empty: passed over
    // The parent's file is used only because the workspace file is empty.
    EXPECT_EQ(buildUnifiedPrompt(workspace), "parent prompt" + env);

    test::writeTextFile(workspace + "/VEDA_SYSTEM_PROMPT.md", "own prompt\xFF");
    // The workspace file wins once it has content. Its stray 0xFF byte comes back as the
    // three-byte UTF-8 form of U+FFFD.
    EXPECT_EQ(buildUnifiedPrompt(workspace), "own prompt\xEF\xBF\xBD" + env);
}

TEST_F(SystemPromptTest, BuiltInPromptHasItsSections) {
    const std::string prompt = DEFAULT_SYSTEM_PROMPT;
    // rfind with position 0 can only match at the start, so this checks that the prompt opens with
    // that sentence.
    EXPECT_EQ(prompt.rfind("You are Veda, an AI coding assistant powered by xAI.", 0), 0u);
    std::size_t at = 0;
    for (const char* heading : {"## Environment", "## Tools", "## Delegating to sub-agents",
                                "## How to behave", "## Making code changes", "## Thinking", "## Safety",
                                "## Memory & todo management", "## When you're done"}) {
        // Each heading must sit on a line of its own and is searched for from just past the
        // previous match, so the list also fixes the headings' order.
        std::size_t found = prompt.find(std::string("\n") + heading + "\n", at);
        ASSERT_NE(found, std::string::npos) << heading;
        at = found + 1;
    }
    EXPECT_EQ(prompt.back(), '\n');
    EXPECT_TRUE(isValidUtf8(prompt));
}

TEST_F(SystemPromptTest, BoundedReadCutsOnCharacterBoundaries) {
    const std::string path = workspace + "/f";
    test::writeTextFile(path, std::string(4096, 'n'));
    // A file of exactly the limit comes back whole. One byte more is cut to 4096 bytes plus the
    // truncation marker.
    EXPECT_EQ(readFileContents(path, 4096), std::string(4096, 'n'));
    test::writeTextFile(path, std::string(4097, 'n'));
    EXPECT_EQ(readFileContents(path, 4096), std::string(4096, 'n') + "\n... (truncated)");
    // A cut inside a character steps back to its start; stray bytes become U+FFFD.
    test::writeTextFile(path, std::string(4095, 'n') + "\xC3\xA9\xFF");
    // 4095 ASCII bytes, then a two-byte character, then 0xFF: the 4096-byte cut falls inside the
    // character, so the result keeps only the 4095 bytes.
    EXPECT_EQ(readFileContents(path, 4096), std::string(4095, 'n') + "\n... (truncated)");
    test::writeTextFile(path, "a\xFF");
    EXPECT_EQ(readFileContents(path, 4096), "a\xEF\xBF\xBD");
    // A missing file reads as an empty string, not an error.
    EXPECT_EQ(readFileContents(workspace + "/missing", 10), "");
}

TEST_F(SystemPromptTest, ProjectSnapshotShowsNotesAndOpenTodos) {
    EXPECT_EQ(loadContextSnapshot(workspace, ""), "");

    test::writeTextFile(workspace + "/VEDA_NOTES.md", "# Notes");
    test::writeTextFile(workspace + "/VEDA_TODOS.json",
                        R"([{"id":"1","status":"done"},{"id":"2","status":"pending","x":1},{"id":"3"}])");
    EXPECT_EQ(loadContextSnapshot(workspace, ""),
              "\n\n## Project Notes (VEDA_NOTES.md)\n```\n# Notes\n```\n"
              "\n## Active TODOs\n```json\n" +
                  dumpJson(json::parse(R"([{"id":"2","status":"pending","x":1},{"id":"3"}])"), 2) +
                  "\n```\n");

    struct Case {
        const char* todos;
        std::string section;
    };
    // When no item is open the section is omitted. Text that is not an array of objects with
    // string statuses is shown as the file's raw text, unfiltered.
    const std::vector<Case> cases = {
        {R"([{"status":"done"}])", ""},
        {R"({"a":1})", "\n## Active TODOs\n```json\n{\"a\":1}\n```\n"},
        {R"([{"status":3}])", "\n## Active TODOs\n```json\n[{\"status\":3}]\n```\n"},
        {R"([1])", "\n## Active TODOs\n```json\n[1]\n```\n"},
        {"not json", "\n## Active TODOs\n```json\nnot json\n```\n"},
    };
    std::filesystem::remove(workspace + "/VEDA_NOTES.md");
    for (const auto& c : cases) {
        test::writeTextFile(workspace + "/VEDA_TODOS.json", c.todos);
        EXPECT_EQ(loadContextSnapshot(workspace, ""), c.section) << c.todos;
    }
}

}  // namespace
}  // namespace kelvox

namespace kelvox {
namespace {

TEST_F(SystemPromptTest, SessionSnapshotShowsBoundedTodosMemoryAndEdits) {
    const std::string id = "snap";
    std::vector<TodoItem> todos;
    for (int i = 0; i < 25; ++i) {
        TodoItem t;
        t.id = std::to_string(i);
        t.title = "t" + std::to_string(i);
        t.status = "pending";
        t.description = "not shown";
        todos.push_back(t);
    }
    todos[24].status = "done";
    ASSERT_TRUE(saveSessionTodos(id, todos));
    for (int i = 0; i < 33; ++i) {
        MemoryEntry m;
        m.category = i % 11 == 0 ? "pin" : "c";
        m.content = "m" + std::to_string(i);
        // Pinned entries with category pin sit at 0, 11 and 22; the other 30 entries are unpinned.
        m.pinned = i % 11 == 0;  // 0, 11, 22
        ASSERT_TRUE(addMemoryEntry(id, m));
    }
    EditRecord withSummary;
    withSummary.file = "a.cpp";
    withSummary.action = "edit";
    withSummary.summary = "fix";
    EditRecord bare;
    bare.file = "b.cpp";
    bare.action = "create";
    ASSERT_TRUE(addEditRecord(id, withSummary));
    ASSERT_TRUE(addEditRecord(id, bare));

    const std::string snapshot = loadContextSnapshot(workspace, id);

    json expectedTodos = json::array();
    for (int i = 4; i < 24; ++i)
        expectedTodos.push_back(
            {{"id", std::to_string(i)}, {"status", "pending"}, {"title", "t" + std::to_string(i)}});
    std::string expected = "\n## Active TODOs\n```json\n" + dumpJson(expectedTodos, 2) + "\n```\n";
    // Pinned memory comes first, in insertion order, each entry marked as pinned.
    expected += "\n## Session Memory\n- [pin] m0 (pinned)\n- [pin] m11 (pinned)\n- [pin] m22 (pinned)\n";
    int shown = 0;
    // Then come the 15 newest unpinned entries, newest first, skipping the pinned indexes: 32 down
    // to 23, then 21 down to 17.
    for (int i = 32; shown < 15; --i) {
        if (i % 11 == 0) continue;
        expected += "- [c] m" + std::to_string(i) + "\n";
        ++shown;
    }
    // An edit with a summary shows it in parentheses; one without shows just the action and the
    // file.
    expected += "\n## Recent File Edits\n- edit a.cpp (fix)\n- create b.cpp\n";
    EXPECT_EQ(snapshot, expected);

    // Without a session id neither memory nor edits are read.
    EXPECT_EQ(loadContextSnapshot(workspace, ""), "");
}

}  // namespace
}  // namespace kelvox
