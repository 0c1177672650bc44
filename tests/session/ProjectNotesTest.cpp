#include <gtest/gtest.h>

#include <filesystem>

#include "session/ProjectNotes.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class ProjectNotesTest : public test::KelvoxTest {
protected:
    // Session folder path built by hand, so tests can compare sessionStorageDir against it and
    // write files there directly.
    std::string storage(const std::string& id) const { return home + "/.kelvox/sessions/" + id; }
};

TodoItem todo(std::string id, std::string title, std::string status, std::string description = "") {
    TodoItem t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.status = std::move(status);
    t.description = std::move(description);
    return t;
}

TEST_F(ProjectNotesTest, FreshWorkspaceGetsTemplateAndEmptyList) {
    // The ensure calls create the missing folders, parents included, before writing both files.
    const std::string ws = workspace + "/new/project";  // does not exist yet
    ensureProjectNotesExist(ws);
    ensureTodosExist(ws);
    const std::string notes = test::readTextFile(ws + "/VEDA_NOTES.md");
    // The byte count and full text pin the template exactly, so any change to its wording must be
    // made here too.
    EXPECT_EQ(notes.size(), 364u);
    EXPECT_EQ(
        notes,
        "# Project Notes\n\n## Architecture\n\n(Describe the overall architecture.)\n\n"
        "## Key Decisions\n\n(Important decisions and rationale.)\n\n## Gotchas\n\n"
        "(Common pitfalls, edge cases, things to watch out for.)\n\n## Setup Instructions\n\n"
        "(How to build, run, configure.)\n\n## Integration Notes\n\n"
        "(External systems, APIs, dependencies.)\n\n## Future Work\n\n(Planned improvements, TODOs.)\n\n");
    EXPECT_EQ(test::readTextFile(ws + "/VEDA_TODOS.json"), "[]");
    EXPECT_EQ(todosFilePath(ws), ws + "/VEDA_TODOS.json");
    // A trailing slash on the workspace does not double the separator.
    EXPECT_EQ(todosFilePath(ws + "/"), ws + "/VEDA_TODOS.json");
}

TEST_F(ProjectNotesTest, ExistingEntriesKeepTheirBytes) {
    struct Case {
        const char* name;
        void (*ensure)(const std::string&);
    } files[] = {{"VEDA_NOTES.md", ensureProjectNotesExist}, {"VEDA_TODOS.json", ensureTodosExist}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // An existing file, even an empty one or one not in the expected form, is never rewritten.
        for (const char* content : {"", "my own notes\n", "[{\"id\":\"1\"}]"}) {
            test::writeTextFile(workspace + "/" + f.name, content);
            f.ensure(workspace);
            EXPECT_EQ(test::readTextFile(workspace + "/" + f.name), content);
        }
        fs::remove(workspace + "/" + f.name);
        // A folder, and below a dangling link, in the file's place are left alone; for the link,
        // ensure must not follow it and create its target.
        fs::create_directory(workspace + "/" + f.name);  // a folder of that name stays a folder
        f.ensure(workspace);
        EXPECT_TRUE(fs::is_directory(workspace + "/" + f.name));
        fs::remove(workspace + "/" + f.name);
        fs::create_symlink(workspace + "/nowhere", workspace + "/" + f.name);  // dangling link
        f.ensure(workspace);
        EXPECT_FALSE(fs::exists(workspace + "/nowhere"));
        fs::remove(workspace + "/" + f.name);
    }
}

TEST_F(ProjectNotesTest, SavedListFormAndRoundTrip) {
    // An empty list is saved as a bare pair of brackets; a non-empty list is pretty-printed with
    // two-space indent and keys in sorted order.
    ASSERT_TRUE(saveTodosToFile(workspace, {}));
    EXPECT_EQ(test::readTextFile(workspace + "/VEDA_TODOS.json"), "[]");
    ASSERT_TRUE(saveTodosToFile(workspace, {TodoItem{}}));
    EXPECT_EQ(test::readTextFile(workspace + "/VEDA_TODOS.json"),
              "[\n  {\n    \"description\": \"\",\n    \"id\": \"\",\n    \"status\": \"\",\n    \"title\": "
              "\"\"\n  }\n]");

    // Covers a multi-byte title, an embedded newline and an invalid byte; loading into a non-empty
    // vector shows the old contents are replaced, not appended to.
    const std::vector<TodoItem> list = {todo("1", "Caf\xC3\xA9 menu", "pending", "line\nbreak"),
                                        todo("2", "Ship", "done"), todo("3", "bad \xFF", "in_progress")};
    ASSERT_TRUE(saveTodosToFile(workspace + "/", list));
    std::vector<TodoItem> loaded = {todo("x", "stale", "pending")};
    loadTodosFromFile(workspace, loaded);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], list[0]);
    EXPECT_EQ(loaded[1], list[1]);
    EXPECT_EQ(loaded[2].title, "bad \xEF\xBF\xBD");  // bad bytes never break the save

    ASSERT_TRUE(saveSessionTodos("s1", list));
    EXPECT_EQ(test::fileMode(storage("s1") + "/todos.json"), 0600);
    loadSessionTodos("s1", loaded);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0], list[0]);
}

TEST_F(ProjectNotesTest, LoadersStopAtDamageAndKeepWhatCameBefore) {
    // Loading a top-level object gives nothing; a missing status becomes pending and unknown
    // members are ignored; loading stops at the first element that is not an object or has a
    // wrong-typed member (5, a numeric id, a null title) and keeps the items before it; trailing
    // text, comments, truncated input and an empty file give an empty list; whitespace between
    // tokens is accepted.
    struct Case {
        const char* file;
        std::vector<TodoItem> expected;
    } cases[] = {
        {R"({"id": "1"})", {}},
        {R"([{"id": "a"}])", {todo("a", "", "pending")}},
        {R"([{"id": "a", "status": "done", "x": 1}, 5, {"id": "c"}])", {todo("a", "", "done")}},
        {R"([{"id": 1}])", {}},
        {R"([{"id": "a"}, {"title": null}])", {todo("a", "", "pending")}},
        {R"([{"id": "a"}] trailing)", {}},
        {"[/* note */]", {}},
        {"[{\"id\": \"a\"", {}},
        {"", {}},
        {"  [ { \"title\" : \"T\" , \"description\" : \"D\" } ]\n", {todo("", "T", "pending", "D")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::writeTextFile(workspace + "/VEDA_TODOS.json", c.file);
        test::writeTextFile(storage("s") + "/todos.json", c.file);
        // Both lists start with a stale item, so an empty result proves the loader cleared them
        // rather than leaving them untouched.
        std::vector<TodoItem> fromWorkspace = {todo("old", "", "")}, fromSession = {todo("old", "", "")};
        loadTodosFromFile(workspace, fromWorkspace);
        loadSessionTodos("s", fromSession);
        EXPECT_EQ(fromWorkspace, c.expected);
        EXPECT_EQ(fromSession, c.expected);
    }

    // A missing file also empties the list, and loading for an unknown session does not create its
    // folder.
    fs::remove(workspace + "/VEDA_TODOS.json");
    std::vector<TodoItem> list = {todo("old", "", "")};
    loadTodosFromFile(workspace, list);
    EXPECT_TRUE(list.empty());
    list = {todo("old", "", "")};
    loadSessionTodos("never", list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(fs::exists(storage("never")));
}

TEST_F(ProjectNotesTest, PruneDropsDoneAndKeepsNewest) {
    const std::vector<TodoItem> items = {todo("A", "", "done"), todo("B", "", "pending"),
                                         todo("C", "", "done"), todo("D", "", "in_progress"),
                                         todo("E", "", "pending")};
    struct Case {
        std::uint64_t limit;
        std::vector<std::string> kept;
    } cases[] = {{2, {"D", "E"}}, {10, {"B", "D", "E"}}, {3, {"B", "D", "E"}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto list = items;
        pruneDoneTodos(list, c.limit);
        std::vector<std::string> ids;
        for (const auto& t : list) ids.push_back(t.id);
        EXPECT_EQ(ids, c.kept);
    }
    // Status matching is exact: "DONE" and "done " with a trailing space are kept, only the exact
    // word is pruned.
    std::vector<TodoItem> odd = {todo("X", "", "DONE"), todo("Y", "", "done "), todo("Z", "", "done")};
    pruneDoneTodos(odd, 10);
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].id, "X");
    EXPECT_EQ(odd[1].id, "Y");
}

TEST_F(ProjectNotesTest, StorageFolderAndUnusableIds) {
    EXPECT_EQ(sessionStorageDir("s1"), home + "/.kelvox/sessions/s1");
    ensureSessionStorage("s1");
    EXPECT_TRUE(fs::is_directory(storage("s1")));
    // Creating session storage also creates the .kelvox parent with mode 0700.
    EXPECT_EQ(test::fileMode(home + "/.kelvox"), 0700);

    // Empty, slash-holding, dot-only and double-dot-holding ids and one with an embedded NUL are
    // all refused: no path, no folder, a failed save, and an emptied list on load.
    const std::string ids[] = {"", "a/b", "..", "x..y", ".", std::string("a\0b", 3)};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sessionStorageDir(id), "");
        ensureSessionStorage(id);
        EXPECT_FALSE(saveSessionTodos(id, {todo("1", "t", "pending")}));
        std::vector<TodoItem> list = {todo("old", "", "")};
        loadSessionTodos(id, list);
        EXPECT_TRUE(list.empty());
    }
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(home)) entries.push_back(e.path().string());
    // Only the s1 tree exists afterwards, so none of the refused ids created anything.
    EXPECT_EQ(entries.size(), 3u);  // .kelvox, sessions, s1

    ::setenv("HOME", "/home/u", 1);
    // The storage path follows HOME when it is set; with neither HOME nor TMPDIR it falls back to
    // /tmp.
    EXPECT_EQ(sessionStorageDir("s1"), "/home/u/.kelvox/sessions/s1");
    ::unsetenv("HOME");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(sessionStorageDir("s1"), "/tmp/.kelvox/sessions/s1");
}

}  // namespace
}  // namespace kelvox
