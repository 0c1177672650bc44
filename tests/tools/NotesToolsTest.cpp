#include <gtest/gtest.h>

#include <filesystem>

#include "session/ProjectNotes.h"
#include "session/SessionManager.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class NotesToolsTest : public test::ToolTest {
protected:
    json todo(const std::string& id, const std::string& status, const std::string& description = "") {
        json item = {{"id", id}, {"title", "T" + id}, {"status", status}};
        if (!description.empty()) item["description"] = description;
        return item;
    }
    // Keeps the ids in stored order so tests can check order and pruning without comparing every
    // field.
    json storedIds(const json& todos) {
        json ids = json::array();
        for (const auto& t : todos) ids.push_back(t["id"]);
        return ids;
    }
};

// Cases run at the 4096-byte limit: 4096 bytes pass unchanged, 4097 are cut to 4096 plus the
// marker, and 4095 bytes followed by the two-byte "é" would end mid-character at byte 4096, so the
// whole character is dropped and 4095 remain.
TEST_F(NotesToolsTest, ReadProjectNotesCutsLongNotes) {
    // No notes file exists yet, so a placeholder text is returned instead of an error.
    EXPECT_EQ(call("read_project_notes", json::object()),
              R"j({"project_notes":"(VEDA_NOTES.md not found)"})j");
    struct Case {
        std::string notes;
        std::string shown;
    } cases[] = {
        {std::string(4096, 'n'), std::string(4096, 'n')},
        {std::string(4097, 'n'), std::string(4096, 'n') + "\n... (truncated)"},
        // The cut never splits a character.
        {std::string(4095, 'n') + "\xC3\xA9", std::string(4095, 'n') + "\n... (truncated)"},
    };
    // Each case overwrites the same file, so only that case's text is read.
    for (const auto& c : cases) {
        test::writeTextFile(ws("VEDA_NOTES.md"), c.notes);
        EXPECT_EQ(call("read_project_notes", json::object()), dumpJson({{"project_notes", c.shown}}));
    }

    // With a session the reply gains memory_count and a session_memory list next to the notes.
    ex->sessionId = "s1";
    test::writeTextFile(ws("VEDA_NOTES.md"), "notes");
    call("add_memory", {{"content", "fact"}, {"category", "arch"}, {"tags", {"x"}}, {"pinned", true}});
    json withSession = callJson("read_project_notes", json::object());
    EXPECT_EQ(withSession["memory_count"], 1);
    // The generated id is read back from the reply because add_memory answers with "(auto)" rather
    // than the real id.
    const std::string id = withSession["session_memory"][0]["id"];
    EXPECT_EQ(withSession, json({{"memory_count", 1},
                                 {"project_notes", "notes"},
                                 {"session_memory",
                                  {{{"category", "arch"},
                                    {"content", "fact"},
                                    {"id", id},
                                    {"pinned", true},
                                    {"tags", {"x"}}}}}}));
}

TEST_F(NotesToolsTest, MemoryNeedsASession) {
    // add_memory checks content before the session (an empty object gets "content required" even
    // without a session), while a call that has its argument and no session gets the session
    // error.
    const std::string noSession = R"({"error": "No session - memory requires --session flag"})";
    EXPECT_EQ(call("add_memory", {{"content", "c"}}), noSession);
    EXPECT_EQ(call("search_memory", json::object()), noSession);
    EXPECT_EQ(call("forget_memory", {{"id", "x"}}), noSession);
    EXPECT_EQ(call("add_memory", json::object()), R"({"error": "content required"})");
    ex->sessionId = "s1";
    // An empty content string counts as missing.
    EXPECT_EQ(call("add_memory", {{"content", ""}}), R"({"error": "content required"})");
    EXPECT_EQ(call("forget_memory", json::object()), R"({"error": "id required"})");
}

// The non-string tag 3 is dropped, and a missing category becomes "custom".
TEST_F(NotesToolsTest, MemoryAddSearchForget) {
    ex->sessionId = "s1";
    EXPECT_EQ(call("add_memory", {{"content", "Uses SQLite"}, {"tags", {"a", 3, "b"}}}),
              R"j({"category":"custom","id":"(auto)","status":"ok"})j");
    EXPECT_EQ(call("add_memory", {{"content", "port 8080"}, {"category", "config"}}),
              R"j({"category":"config","id":"(auto)","status":"ok"})j");
    // Entries come back in the order they were added.
    std::vector<MemoryEntry> stored = loadAllMemory("s1");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].tags, (std::vector<std::string>{"a", "b"}));

    // With no filters every entry is returned, including its ts and pinned, which defaults to
    // false.
    json all = callJson("search_memory", json::object());
    EXPECT_EQ(all["count"], 2);
    EXPECT_EQ(all["results"][0], json({{"category", "custom"},
                                       {"content", "Uses SQLite"},
                                       {"id", stored[0].id},
                                       {"pinned", false},
                                       {"tags", {"a", "b"}},
                                       {"ts", stored[0].ts}}));
    // The query matches regardless of case: "sqlite" finds "Uses SQLite".
    EXPECT_EQ(callJson("search_memory", {{"query", "sqlite"}})["count"], 1);
    EXPECT_EQ(callJson("search_memory", {{"category", "config"}})["results"][0]["content"], "port 8080");

    // An unknown id is a not_found status, not an error.
    EXPECT_EQ(call("forget_memory", {{"id", "nope"}}), R"({"status":"not_found"})");
    EXPECT_EQ(call("forget_memory", {{"id", stored[0].id}}), R"({"status":"ok"})");
    EXPECT_EQ(loadAllMemory("s1").size(), 1u);
}

// read_todos on an empty store returns an empty array.
TEST_F(NotesToolsTest, TodosCreateUpdateAndPrune) {
    EXPECT_EQ(call("read_todos", json::object()), R"({"todos":[]})");
    EXPECT_EQ(call("create_update_todo", {{"todos", {todo("1", "pending", "d1"), todo("2", "pending")}}}),
              R"({"count":2,"status":"ok"})");
    // Without a session the list is the workspace file.
    std::vector<TodoItem> stored;
    loadTodosFromFile(workspace, stored);
    ASSERT_EQ(stored.size(), 2u);

    // Updating replaces the item whole; "done" leaves the list; incomplete elements are skipped.
    json update = {
        {"todos", {todo("1", "in_progress"), todo("2", "done"), {{"id", "3"}, {"title", "no status"}}, "x"}}};
    // Count 1: item 1 is replaced (its description becomes ""), item 2 is "done" and removed, item
    // 3 lacks a status and "x" is not an object, so both are skipped.
    EXPECT_EQ(call("create_update_todo", update), R"({"count":1,"status":"ok"})");
    // The arguments here are a JSON string, not an object, and the list is still returned.
    EXPECT_EQ(call("read_todos", ""),
              R"({"todos":[{"description":"","id":"1","status":"in_progress","title":"T1"}]})");

    json many = json::array();
    // Item 1 plus these 25 make 26, and the list keeps the newest 20, so item 1 and n0..n4 are
    // dropped, leaving n5 first and n24 last.
    for (int k = 0; k < 25; ++k) many.push_back(todo("n" + std::to_string(k), "pending"));
    EXPECT_EQ(call("create_update_todo", {{"todos", many}}), R"({"count":20,"status":"ok"})");
    json ids = storedIds(callJson("read_todos", json::object())["todos"]);
    EXPECT_EQ(ids.front(), "n5");
    EXPECT_EQ(ids.back(), "n24");
    // An empty array is accepted and changes nothing.
    EXPECT_EQ(call("create_update_todo", {{"todos", json::array()}}), R"({"count":20,"status":"ok"})");

    for (json bad : {json::object(), json{{"todos", "x"}}, json::array()})
        EXPECT_EQ(call("create_update_todo", bad), R"({"error": "todos array required"})") << bad;
    // A mistyped member fails the call through the general path and saves nothing.
    json typed =
        callJson("create_update_todo",
                 {{"todos", {todo("new", "pending"), {{"id", 5}, {"title", "t"}, {"status", "s"}}}}});
    ASSERT_TRUE(typed.contains("error"));
    EXPECT_NE(typed["error"].get<std::string>().find("type"), std::string::npos) << typed;
    // The valid "new" element in the failed call was not saved, so the list is still 20.
    EXPECT_EQ(callJson("read_todos", json::object())["todos"].size(), 20u);
}

TEST_F(NotesToolsTest, SessionTodosLiveInTheSession) {
    ex->sessionId = "s1";
    EXPECT_EQ(call("create_update_todo", {{"todos", {todo("a", "pending")}}}),
              R"({"count":1,"status":"ok"})");
    std::vector<TodoItem> session;
    loadSessionTodos("s1", session);
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].id, "a");
    EXPECT_FALSE(fs::exists(ws("VEDA_TODOS.json")));
    EXPECT_EQ(storedIds(callJson("read_todos", json::object())["todos"]), json::array({"a"}));
}

TEST_F(NotesToolsTest, AskUser) {
    // The question is checked before the callback: with a question and no callback the reply is
    // the not-configured error.
    EXPECT_EQ(call("ask_user", {{"question", "Which?"}}),
              R"({"error": "ask_user not configured - no UI callback"})");
    // execute takes the raw JSON text, so "null" arguments can be sent; they count as a missing
    // question.
    EXPECT_EQ(ex->execute("ask_user", "null"), R"({"error": "question required"})");
    std::string asked;
    // The answer contains quotes to show that the reply escapes them as JSON.
    ex->askUser = [&](const std::string& q) {
        asked = q;
        return std::string("the \"blue\" one");
    };
    EXPECT_EQ(call("ask_user", {{"question", "Which?"}}), R"({"answer":"the \"blue\" one"})");
    EXPECT_EQ(asked, "Which?");
    EXPECT_EQ(call("ask_user", json::object()), R"({"error": "question required"})");
}

TEST_F(NotesToolsTest, HandOverCreatesASessionTheStoreCanLoad) {
    // summary is checked before continuation_prompt.
    EXPECT_EQ(call("summarize_and_new_chat", {{"continuation_prompt", "go"}}),
              R"({"error": "summary required"})");
    EXPECT_EQ(call("summarize_and_new_chat", {{"summary", "s"}}),
              R"({"error": "continuation_prompt required"})");

    json result =
        callJson("summarize_and_new_chat", {{"summary", "We did X."}, {"continuation_prompt", "Now do Y."}});
    const std::string id = result["session"];
    // 26 characters: the 10-character "continued_" prefix plus 16 more.
    EXPECT_EQ(id.size(), 26u);
    EXPECT_TRUE(id.starts_with("continued_"));
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(
        result["message"],
        "New session created with conversation summary. The user should switch to this session to continue.");

    // Reads the new session back through SessionManager at its default directory to prove the
    // saved format loads.
    SessionManager store(SessionManager::defaultSessionsDir());
    SessionData loaded;
    ASSERT_TRUE(store.load(id, loaded));
    ASSERT_EQ(loaded.messages.size(), 1u);
    EXPECT_EQ(loaded.messages[0].role, "user");
    // The one user message joins a fixed heading, the summary and the continuation prompt around a
    // "---" rule.
    EXPECT_EQ(loaded.messages[0].content,
              "## Conversation Summary (continued from previous session)\n\nWe did X.\n\n---\n\nNow do Y.");
    EXPECT_EQ(loaded.mode, Mode::Agent);

    // A store that cannot be written is reported.
    test::writeTextFile(home + "/blocked", "");
    ::setenv("HOME", (home + "/blocked").c_str(), 1);
    // HOME now names a regular file, so no sessions directory can be created beneath it.
    json failed = callJson("summarize_and_new_chat", {{"summary", "s"}, {"continuation_prompt", "c"}});
    EXPECT_TRUE(failed.contains("error")) << failed;
}

// Without a registered custom tool of this name the call is unknown; after registration the reply
// and file change come from the executor's own notes handling, not from the registered tool's
// empty handler.
TEST_F(NotesToolsTest, UpdateProjectNotesRunsOnlyWhileACustomToolHoldsItsName) {
    EXPECT_EQ(call("update_project_notes", {{"section", "s"}, {"content", "c"}}),
              R"({"error": "Unknown tool: update_project_notes"})");
    ToolRegistry::registerCustomTool(makeTool("update_project_notes", "d", json::object(), {}));

    test::writeTextFile(ws("VEDA_NOTES.md"), "# Notes\n");
    EXPECT_EQ(call("update_project_notes", {{"section", "API"}, {"content", "REST"}}),
              dumpJson({{"path", ws("VEDA_NOTES.md")}, {"status", "ok"}}));
    // The section is appended after the existing text as a blank line, a "## API" heading and the
    // content.
    EXPECT_EQ(test::readTextFile(ws("VEDA_NOTES.md")), "# Notes\n\n## API\nREST\n");
    EXPECT_EQ(call("update_project_notes", {{"section", "API"}}),
              R"({"error": "section and content required"})");
    // A notes file that cannot be written is reported.
    fs::remove(ws("VEDA_NOTES.md"));
    // A directory in place of the file makes the write fail.
    fs::create_directory(ws("VEDA_NOTES.md"));
    EXPECT_TRUE(callJson("update_project_notes", {{"section", "a"}, {"content", "b"}}).contains("error"));

    // With a session the same call saves to session memory, using the section as the category,
    // instead of the file.
    ex->sessionId = "s1";
    EXPECT_EQ(call("update_project_notes", {{"section", "API"}, {"content", "REST"}}),
              R"j({"note":"Saved to session memory (category: API)","status":"ok"})j");
    ASSERT_EQ(loadAllMemory("s1").size(), 1u);
    EXPECT_EQ(loadAllMemory("s1")[0].category, "API");
}

}  // namespace
}  // namespace kelvox
