/*
 * Tests the session store, which keeps each session as session.json in its own folder under the
 * sessions directory: the exact pretty-printed form of a save, which parts of a load are lenient
 * and which are fatal, moving a damaged file aside under a timestamped name, refusing ids that
 * could escape the folder, replacing invalid UTF-8, keeping the old file when a save fails
 * part-way, default paths and conversation ids, and concurrent saves and loads of one session.
 * Each test builds a SessionManager on defaultSessionsDir, which lies under the fixture's home,
 * and checks the files on disk directly.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/Json.h"
#include "session/SessionManager.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class SessionManagerTest : public test::KelvoxTest {
protected:
    std::string sessionsDir() const { return home + "/.kelvox/sessions"; }
    // Built by hand rather than through sessionPath, so location checks do not rely on the code
    // under test.
    std::string fileOf(const std::string& id) const { return sessionsDir() + "/" + id + "/session.json"; }

    // Names in a session folder that start with "session.json.bad-".
    std::vector<std::string> quarantined(const std::string& id) const {
        std::vector<std::string> names;
        // The error_code overload makes a missing folder give an empty list instead of throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sessionsDir() + "/" + id, ec)) {
            std::string name = e.path().filename().string();
            // rfind from position 0 is a prefix test.
            if (name.rfind("session.json.bad-", 0) == 0) names.push_back(name);
        }
        return names;
    }
};

Message makeMessage(std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

// Compares every field a save keeps; content parts only by count, since they are not saved.
void expectSameSession(const SessionData& a, const SessionData& b) {
    ASSERT_EQ(a.messages.size(), b.messages.size());
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Message& x = a.messages[i];
        const Message& y = b.messages[i];
        EXPECT_EQ(x.role, y.role);
        EXPECT_EQ(x.content, y.content);
        EXPECT_EQ(x.tool_call_id, y.tool_call_id);
        EXPECT_EQ(x.reasoning_content, y.reasoning_content);
        EXPECT_EQ(x.content_parts.size(), y.content_parts.size());
        ASSERT_EQ(x.tool_calls.size(), y.tool_calls.size());
        for (std::size_t k = 0; k < x.tool_calls.size(); ++k) {
            EXPECT_EQ(x.tool_calls[k].id, y.tool_calls[k].id);
            EXPECT_EQ(x.tool_calls[k].name, y.tool_calls[k].name);
            EXPECT_EQ(x.tool_calls[k].arguments, y.tool_calls[k].arguments);
        }
    }
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.total_prompt_tokens, b.total_prompt_tokens);
    EXPECT_EQ(a.total_completion_tokens, b.total_completion_tokens);
    EXPECT_EQ(a.project_notes, b.project_notes);
    EXPECT_EQ(a.todos, b.todos);
    EXPECT_EQ(a.conv_id, b.conv_id);
    EXPECT_EQ(a.last_response_id, b.last_response_id);
    EXPECT_EQ(a.last_submitted_count, b.last_submitted_count);
}

// Sets every field, including two content parts, reasoning with a tool call, and a tool message
// whose tool_call_id is set but empty, which must stay distinct from having no id.
SessionData fullRecord() {
    SessionData d;
    Message user = makeMessage("user", "Fix the bug in \xC3\xA9.cpp");
    ContentPart text;
    text.type = "text";
    text.text = "Fix the bug";
    ContentPart image;
    image.type = "image_url";
    image.url = "data:image/png;base64,AAAA";
    user.content_parts = {text, image};
    d.messages.push_back(user);

    Message assistant = makeMessage("assistant", "");
    assistant.reasoning_content = "thinking";
    ToolCall call;
    call.id = "call_1";
    call.name = "read_file";
    call.arguments = R"({"path":"a.txt"})";
    assistant.tool_calls.push_back(call);
    d.messages.push_back(assistant);

    Message result = makeMessage("tool", "file text");
    result.tool_call_id = "call_1";
    d.messages.push_back(result);
    Message emptyId = makeMessage("tool", "");
    emptyId.tool_call_id = "";
    d.messages.push_back(emptyId);

    d.mode = Mode::Agent;
    d.total_prompt_tokens = 120;
    d.total_completion_tokens = 45;
    d.project_notes = {"note one"};
    TodoItem todo;
    todo.id = "1";
    todo.title = "Write tests";
    todo.status = "in_progress";
    d.todos = {todo};
    d.conv_id = "conv-abc";
    d.last_response_id = "resp_1";
    d.last_submitted_count = 3;
    return d;
}

TEST_F(SessionManagerTest, SavedFileHasExactFormAndLoadsBackEqual) {
    SessionManager store(SessionManager::defaultSessionsDir());
    const SessionData saved = fullRecord();
    ASSERT_TRUE(store.save("work", saved));
    // Keys are sorted with two-space indent; content parts are absent; reasoning_content and
    // tool_calls appear only where set; tool_call_id appears on both tool messages, the empty one
    // included, but not on the user message.
    EXPECT_EQ(test::readTextFile(fileOf("work")), R"JSON({
  "conv_id": "conv-abc",
  "last_response_id": "resp_1",
  "last_submitted_count": 3,
  "messages": [
    {
      "content": "Fix the bug in é.cpp",
      "role": "user"
    },
    {
      "content": "",
      "reasoning_content": "thinking",
      "role": "assistant",
      "tool_calls": [
        {
          "arguments": "{\"path\":\"a.txt\"}",
          "id": "call_1",
          "name": "read_file"
        }
      ]
    },
    {
      "content": "file text",
      "role": "tool",
      "tool_call_id": "call_1"
    },
    {
      "content": "",
      "role": "tool",
      "tool_call_id": ""
    }
  ],
  "mode": "Agent",
  "project_notes": [
    "note one"
  ],
  "todos": [
    {
      "description": "",
      "id": "1",
      "status": "in_progress",
      "title": "Write tests"
    }
  ],
  "total_completion_tokens": 45,
  "total_prompt_tokens": 120
})JSON");
    // Mode 0600: owner read and write only.
    EXPECT_EQ(test::fileMode(fileOf("work")), 0600);

    SessionData loaded;
    loaded.project_notes = {"stale"};  // nothing of the old content survives a load
    ASSERT_TRUE(store.load("work", loaded));
    SessionData expected = saved;
    expected.messages[0].content_parts.clear();  // content parts are not kept
    expectSameSession(loaded, expected);
    // The user message loads with no tool_call_id, while message 3 keeps its empty one as present.
    EXPECT_FALSE(loaded.messages[0].tool_call_id.has_value());
    ASSERT_TRUE(loaded.messages[3].tool_call_id.has_value());
    EXPECT_EQ(*loaded.messages[3].tool_call_id, "");
}

TEST_F(SessionManagerTest, EmptyRecordOmitsOptionalMembers) {
    SessionManager store(SessionManager::defaultSessionsDir());
    ASSERT_TRUE(store.save("empty", SessionData{}));
    // Conv_id, last_response_id and last_submitted_count are left out when unset, and the default
    // mode is written as Question.
    EXPECT_EQ(test::readTextFile(fileOf("empty")), R"JSON({
  "messages": [],
  "mode": "Question",
  "project_notes": [],
  "todos": [],
  "total_completion_tokens": 0,
  "total_prompt_tokens": 0
})JSON");
    // Loading over a full record resets every field, even those the file lacks.
    SessionData loaded = fullRecord();
    ASSERT_TRUE(store.load("empty", loaded));
    expectSameSession(loaded, SessionData{});
    EXPECT_TRUE(store.exists("empty"));
}

TEST_F(SessionManagerTest, ModeWordsAndLenientMembersOnLoad) {
    SessionManager store(SessionManager::defaultSessionsDir());
    struct Case {
        const char* file;
        Mode mode;
    } cases[] = {
        {R"({"mode":"Agent"})", Mode::Agent},      {R"({"mode":"agent"})", Mode::Agent},
        {R"({"mode":"AGENT"})", Mode::Agent},      {R"({"mode":"plan"})", Mode::Plan},
        {R"({"mode":"Unknown"})", Mode::Question}, {R"({"mode":"Question"})", Mode::Question},
        {R"({"mode":""})", Mode::Question},        {R"({})", Mode::Question},
    };
    // Mode words match in any case; an unknown, empty or absent mode gives Question, replacing the
    // Plan set before each load.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::writeTextFile(fileOf("m"), c.file);
        SessionData d;
        d.mode = Mode::Plan;
        ASSERT_TRUE(store.load("m", d));
        EXPECT_EQ(d.mode, c.mode);
    }

    // Members of other types that are ignored rather than fatal, and counts
    // given as fractions or booleans.
    test::writeTextFile(fileOf("m"), R"({
        "messages": [{"role": "tool", "content": "x", "tool_call_id": 7, "tool_calls": {"id": "c"}}],
        "todos": [{"id": "t1", "title": "T"}],
        "total_prompt_tokens": 12.9, "total_completion_tokens": true, "extra": 1})");
    SessionData d;
    ASSERT_TRUE(store.load("m", d));
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_FALSE(d.messages[0].tool_call_id.has_value());
    EXPECT_TRUE(d.messages[0].tool_calls.empty());
    ASSERT_EQ(d.todos.size(), 1u);
    EXPECT_EQ(d.todos[0].status, "pending");
    EXPECT_EQ(d.total_prompt_tokens, 12u);
    EXPECT_EQ(d.total_completion_tokens, 1u);
}

TEST_F(SessionManagerTest, UnusableFileIsMovedAsideAndNeverOverwritten) {
    SessionManager store(SessionManager::defaultSessionsDir());
    // A non-text mode, a null message content, a non-text note, a top-level array, a numeric
    // conv_id followed by a comment and an empty file each make the whole load fail.
    const char* badFiles[] = {
        "not json at all",
        R"({"mode": 2})",
        R"({"messages": [{"role": "user", "content": null}]})",
        R"([1, 2])",
        R"({"project_notes": [1]})",
        R"({"conv_id": 5} // comment)",
        "",
    };
    int round = 0;
    for (const char* bad : badFiles) {
        SCOPED_TRACE(bad);
        // A new id per case, so each folder starts with no quarantined file.
        const std::string id = "s" + std::to_string(round++);
        test::writeTextFile(fileOf(id), bad);
        SessionData d = fullRecord();
        EXPECT_FALSE(store.load(id, d));
        expectSameSession(d, fullRecord());  // untouched on failure

        // The damaged file now sits beside, byte for byte; a save makes a new one.
        EXPECT_FALSE(fs::exists(fileOf(id)));
        auto aside = quarantined(id);
        ASSERT_EQ(aside.size(), 1u);
        // The name is the prefix plus a UTC timestamp: eight date digits, T, six time digits, Z.
        EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(session\.json\.bad-\d{8}T\d{6}Z)")));
        EXPECT_EQ(test::readTextFile(sessionsDir() + "/" + id + "/" + aside[0]), bad);
        // A fresh save then loads fine and leaves the quarantined copy alone.
        ASSERT_TRUE(store.save(id, SessionData{}));
        EXPECT_TRUE(store.load(id, d));
        EXPECT_EQ(quarantined(id).size(), 1u);
    }

    // A second bad file within the same second gets its own name.
    test::writeTextFile(fileOf("s0"), "again bad");
    SessionData d;
    EXPECT_FALSE(store.load("s0", d));
    // s0 already had one quarantined file from the loop; the second gets a name of its own, giving
    // two.
    EXPECT_EQ(quarantined("s0").size(), 2u);
}

TEST_F(SessionManagerTest, MissingFileIsNotFoundAndNothingMoves) {
    SessionManager store(SessionManager::defaultSessionsDir());
    // A session folder without session.json: not existing, not loaded, and nothing quarantined
    // since there is no file to move.
    fs::create_directories(sessionsDir() + "/folder-only");
    EXPECT_FALSE(store.exists("folder-only"));
    SessionData d = fullRecord();
    EXPECT_FALSE(store.load("folder-only", d));
    expectSameSession(d, fullRecord());
    EXPECT_TRUE(quarantined("folder-only").empty());
    EXPECT_FALSE(store.exists("never-saved"));
}

TEST_F(SessionManagerTest, UnusableIdsTouchNothing) {
    SessionManager store(SessionManager::defaultSessionsDir());
    // Empty, slash-holding, absolute, "..", double-dot-holding, "." and NUL-holding ids each give
    // an empty path, and exists, save and load all fail.
    const std::string ids[] = {"", "a/b", "/abs", "..", "a..b", "../escape", ".", std::string("x\0y", 3)};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store.sessionPath(id), "");
        EXPECT_FALSE(store.exists(id));
        EXPECT_FALSE(store.save(id, fullRecord()));
        SessionData d;
        EXPECT_FALSE(store.load(id, d));
    }
    // No refused id wrote anything: ".." would have reached .kelvox/session.json and "../escape"
    // .kelvox/escape.
    EXPECT_TRUE(fs::is_empty(sessionsDir()));
    EXPECT_FALSE(fs::exists(home + "/.kelvox/session.json"));
    EXPECT_FALSE(fs::exists(home + "/.kelvox/escape"));
    // A name that merely starts with a dot is an ordinary folder name.
    EXPECT_TRUE(store.save(".hidden", SessionData{}));
    EXPECT_TRUE(store.exists(".hidden"));
}

TEST_F(SessionManagerTest, InvalidUtf8IsReplacedSoSavesKeepWorking) {
    SessionManager store(SessionManager::defaultSessionsDir());
    SessionData d;
    d.messages.push_back(makeMessage("tool", "bad \xFF byte"));
    // Each of the three strings holds invalid UTF-8: in message content, in a note and in
    // tool-call arguments.
    d.project_notes = {"cut \xE2\x82"};
    ToolCall call;
    call.arguments = "{\"x\":\"\xC0\"}";
    d.messages.back().tool_calls.push_back(call);
    ASSERT_TRUE(store.save("u", d));
    // The saved file is valid UTF-8, and each bad sequence loads back as one replacement sequence
    // with the rest of the text unchanged.
    EXPECT_TRUE(isValidUtf8(test::readTextFile(fileOf("u"))));
    SessionData loaded;
    ASSERT_TRUE(store.load("u", loaded));
    EXPECT_EQ(loaded.messages[0].content, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(loaded.project_notes[0], "cut \xEF\xBF\xBD");
    EXPECT_EQ(loaded.messages[0].tool_calls[0].arguments, "{\"x\":\"\xEF\xBF\xBD\"}");
}

TEST_F(SessionManagerTest, FailedSaveReportsFalseAndKeepsOldFile) {
    SessionManager store(SessionManager::defaultSessionsDir());
    SessionData small;
    small.conv_id = "conv-1";
    ASSERT_TRUE(store.save("w", small));
    const std::string before = test::readTextFile(fileOf("w"));

    // Cap the size of files this process may write: the big save must fail
    // part-way (works also when the tests run as root).
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit cap = old;
    // 4096 bytes is far below the 100000-byte message, so the save must fail part-way.
    cap.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
    SessionData big;
    big.messages.push_back(makeMessage("user", std::string(100000, 'x')));
    const bool saved = store.save("w", big);
    ::setrlimit(RLIMIT_FSIZE, &old);

    // The failed save returns false, the previous file is unchanged byte for byte, and only
    // session.json remains in the folder.
    EXPECT_FALSE(saved);
    EXPECT_EQ(test::readTextFile(fileOf("w")), before);
    for (const auto& e : fs::directory_iterator(sessionsDir() + "/w"))
        EXPECT_EQ(e.path().filename(), "session.json");  // no temporary left behind
}

TEST_F(SessionManagerTest, PathsAndConversationIds) {
    EXPECT_EQ(SessionManager::defaultSessionsDir(), home + "/.kelvox/sessions");
    SessionManager store(SessionManager::defaultSessionsDir());
    EXPECT_EQ(store.sessionPath("abc"), home + "/.kelvox/sessions/abc/session.json");
    // Constructing the store creates the sessions folder, with .kelvox at mode 0700.
    EXPECT_TRUE(fs::is_directory(sessionsDir()));
    EXPECT_EQ(test::fileMode(home + "/.kelvox"), 0700);

    // Ids are "conv-" plus one to sixteen lowercase hex digits, and two calls must differ.
    const std::regex form("conv-[0-9a-f]{1,16}");
    std::string a = SessionManager::generateConvId();
    std::string b = SessionManager::generateConvId();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);

    // Without a usable HOME the sessions stay in the fallback data folder.
    for (const char* unusable : {"", "relative/home"}) {
        ::setenv("HOME", unusable, 1);
        // An empty or relative HOME counts as unusable, so the fallback folder under root/tmp is
        // used, as it is with HOME unset.
        EXPECT_EQ(SessionManager::defaultSessionsDir(), root + "/tmp/.kelvox/sessions") << unusable;
    }
    ::unsetenv("HOME");
    EXPECT_EQ(SessionManager::defaultSessionsDir(), root + "/tmp/.kelvox/sessions");
}

TEST_F(SessionManagerTest, ConcurrencySavesOfOneSessionNeverMix) {
    SessionManager store(SessionManager::defaultSessionsDir());
    SessionData first = fullRecord();
    SessionData second;
    // The large message makes the two records differ greatly in size, so a torn or mixed file
    // would fail to parse on load.
    second.messages.push_back(makeMessage("user", std::string(20000, 'y')));
    second.conv_id = SessionManager::generateConvId();
    ASSERT_TRUE(store.save("shared", first));

    std::atomic<bool> stop{false};
    std::atomic<int> failedLoads{0};
    // Loads run without pause until all writers finish; a load that saw a partial file would fail
    // and also quarantine it.
    std::thread reader([&] {
        SessionManager mine(SessionManager::defaultSessionsDir());
        while (!stop) {
            SessionData d;
            if (!mine.load("shared", d)) ++failedLoads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            SessionManager mine(SessionManager::defaultSessionsDir());
            // Four writers save 40 times each, odd-numbered ones the first record and even ones
            // the second.
            for (int i = 0; i < 40; ++i) EXPECT_TRUE(mine.save("shared", t % 2 ? first : second));
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();

    // No load failed and nothing was moved aside, so every load saw one complete record, and the
    // final file holds one of the two.
    EXPECT_EQ(failedLoads.load(), 0);
    EXPECT_TRUE(quarantined("shared").empty());
    SessionData d;
    ASSERT_TRUE(store.load("shared", d));
    EXPECT_TRUE(d.conv_id == first.conv_id || d.conv_id == second.conv_id);
}

}  // namespace
}  // namespace kelvox
