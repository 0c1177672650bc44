/*
 * Tests the per-session memory and edit-history stores, which keep one JSON object per line in
 * memory.jsonl and edits.jsonl under the fixture's home directory. Each test writes through
 * addMemoryEntry and addEditRecord, or writes raw file text, and then reads back through
 * loadAllMemory, searchMemory, forgetMemory and loadEditHistory. The helpers build MemoryEntry and
 * EditRecord values, collect ids, and turn a UTC stamp into seconds so it can be bounded. Together
 * the checks pin down the exact line format, which malformed lines readers skip, how forget
 * rewrites the file, which session ids are refused, and that racing appends and forgets lose no
 * line.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "session/ProjectNotes.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class SessionMemoryTest : public test::KelvoxTest {
protected:
    // Path where the store is expected to put a session's memory lines; `home` comes from the
    // fixture, and every test uses the default session "s".
    std::string memoryFile(const std::string& id = "s") const {
        return home + "/.kelvox/sessions/" + id + "/memory.jsonl";
    }
    std::string editsFile(const std::string& id = "s") const {
        return home + "/.kelvox/sessions/" + id + "/edits.jsonl";
    }
};

// Leaves ts empty, so the store has to stamp it, and leaves id as given, where an empty id asks
// the store for a generated one.
MemoryEntry memory(std::string id, std::string category, std::string content,
                   std::vector<std::string> tags = {}, bool pinned = false) {
    MemoryEntry e;
    e.id = std::move(id);
    e.category = std::move(category);
    e.content = std::move(content);
    e.tags = std::move(tags);
    e.pinned = pinned;
    return e;
}

// Takes ts explicitly; an empty ts is stamped by addEditRecord, as the edit-history test checks.
EditRecord edit(std::string file, std::string action, std::string ts, std::string summary) {
    EditRecord r;
    r.file = std::move(file);
    r.action = std::move(action);
    r.ts = std::move(ts);
    r.summary = std::move(summary);
    return r;
}

std::vector<std::string> ids(const std::vector<MemoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
}

// timegm reads the fields as UTC rather than local time, so the result compares directly with
// std::time in any time zone.
std::time_t parseUtc(const std::string& ts) {
    std::tm tm{};
    strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return timegm(&tm);
}

TEST_F(SessionMemoryTest, LineFormWithGeneratedAndGivenIdAndTime) {
    // before and after bracket both adds, so the generated stamp must fall between them; both
    // sides are whole seconds, which is why GE and LE are used.
    const std::time_t before = std::time(nullptr);
    // Empty id, so one is generated; the content holds a newline and a two-byte UTF-8 character,
    // which the expected line shows escaped as \n and written raw respectively.
    ASSERT_TRUE(addMemoryEntry("s", memory("", "facts", "two\nlines \xC3\xA9", {"a", "b"}, true)));
    // An id with a space and '!', an empty category and a ts that is not a date are all stored
    // verbatim, so none of them is validated.
    MemoryEntry given = memory("my id!", "", "x");
    given.ts = "yesterday";
    ASSERT_TRUE(addMemoryEntry("s", given));
    const std::time_t after = std::time(nullptr);

    // regex_match must cover the whole file: exactly two lines, each ending in a newline, with
    // keys in alphabetical order; group 1 captures the generated 12-hex-digit id and group 2 the
    // stamp.
    const std::string text = test::readTextFile(memoryFile());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(
            "\\{\"category\":\"facts\",\"content\":\"two\\\\nlines \xC3\xA9\",\"id\":\"([0-9a-f]{12})\","
            "\"pinned\":true,\"tags\":\\[\"a\",\"b\"\\],\"ts\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)"
            "\"\\}\n"
            "\\{\"category\":\"\",\"content\":\"x\",\"id\":\"my id!\",\"pinned\":false,\"tags\":\\[\\],"
            "\"ts\":\"yesterday\"\\}\n")))
        << text;
    const std::time_t stamped = parseUtc(m[2]);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(test::fileMode(memoryFile()), 0600);

    // Round trip: once the generated id and stamp are filled in, each loaded entry equals what was
    // added, in file order.
    auto loaded = loadAllMemory("s");
    ASSERT_EQ(loaded.size(), 2u);
    MemoryEntry first = memory(m[1], "facts", "two\nlines \xC3\xA9", {"a", "b"}, true);
    first.ts = m[2];
    EXPECT_EQ(loaded[0], first);
    EXPECT_EQ(loaded[1], given);
}

TEST_F(SessionMemoryTest, ReaderSkipsBadLinesOnly) {
    // Each line probes one reader rule; the line for id 6 ends in CRLF and the last line has no
    // newline at all.
    test::writeTextFile(memoryFile(), R"({"id":"1","content":"first"}
not json
["array"]

{"id":"2","pinned":"true"}
{"id":3}
{}
{"id":"4","tags":"solo"}
{"content":null}
{"id":"5","tags":["t",7,"u"],"extra":{"x":1}}
{"id":"6"})"
                                      "\r\n"
                                      R"({"id":"7"})");
    auto loaded = loadAllMemory("s");
    // Dropped: non-JSON, a top-level array, the blank line, a bool given as a string, a numeric id
    // and a null content. Kept: {} as an empty entry, tags given as a string, and a line with an
    // unknown key.
    EXPECT_EQ(ids(loaded), (std::vector<std::string>{"1", "", "4", "5", "6", "7"}));
    EXPECT_EQ(loaded[1], MemoryEntry{});
    // A wrong-typed tags field empties the tags instead of dropping the line, unlike a wrong-typed
    // pinned or id.
    EXPECT_TRUE(loaded[2].tags.empty());
    // The non-string item 7 is skipped while its neighbours are kept.
    EXPECT_EQ(loaded[3].tags, (std::vector<std::string>{"t", "u"}));
}

TEST_F(SessionMemoryTest, SearchByQueryAndCategory) {
    // Category "Build" is capitalised on purpose: the query search below ignores letter case,
    // while the category filter does not.
    addMemoryEntry("s", memory("1", "Build", "use ninja for builds"));
    addMemoryEntry("s", memory("2", "style", "four spaces", {"Formatting"}));
    addMemoryEntry("s", memory("3", "gotchas", "nothing here"));
    addMemoryEntry("s", memory("zzz", "style", "tabs never"));
    // found lists the expected ids in file order, so the order of results is checked too.
    struct Case {
        const char* query;
        const char* category;
        std::vector<std::string> found;
    } cases[] = {
        {"", "", {"1", "2", "3", "zzz"}},
        {"NINJA", "", {"1"}},         // letter case of the query does not count
        {"format", "", {"2"}},        // found in a tag only
        {"gotcha", "", {"3"}},        // found in the category only
        {"zzz", "", {}},              // the id is not searched
        {"", "style", {"2", "zzz"}},  // category filter alone
        {"", "Style", {}},            // ... compares exactly
        {"tabs", "style", {"zzz"}},
        {"ninja", "style", {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with "query|category".
        SCOPED_TRACE(std::string(c.query) + "|" + c.category);
        EXPECT_EQ(ids(searchMemory("s", c.query, c.category)), c.found);
    }
}

TEST_F(SessionMemoryTest, ForgetRemovesEveryMatchAndKeepsOtherLines) {
    // Two lines carry id "a"; the last one has pinned "yes", which the reader rejects, and there
    // is also a garbage line and a line with an unknown key.
    const std::string original =
        "{\"id\":\"a\",\"content\":\"one\"}\n"
        "garbage line\n"
        "{\"id\":\"b\",\"content\":\"two\",\"unknown\":1}\n"
        "{\"id\":\"a\",\"content\":\"three\"}\n"
        "{\"id\":\"a\",\"pinned\":\"yes\"}\n";
    test::writeTextFile(memoryFile(), original);

    // Neither an unknown nor an empty id matches, and the file must stay byte for byte unchanged.
    EXPECT_FALSE(forgetMemory("s", "nope"));
    EXPECT_FALSE(forgetMemory("s", ""));
    EXPECT_EQ(test::readTextFile(memoryFile()), original);

    // Only lines that parse as entries with id "a" go; the garbage line, the unknown key and the
    // rejected pinned "yes" line all stay verbatim, so kept lines are copied rather than
    // re-serialised.
    EXPECT_TRUE(forgetMemory("s", "a"));
    EXPECT_EQ(test::readTextFile(memoryFile()),
              "garbage line\n"
              "{\"id\":\"b\",\"content\":\"two\",\"unknown\":1}\n"
              "{\"id\":\"a\",\"pinned\":\"yes\"}\n");
    // The leftover "a" line is still in the file, but the reader skips it, so only "b" loads.
    EXPECT_EQ(ids(loadAllMemory("s")), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(forgetMemory("s", "a"));
    // A session with no file reports false and must not get a file created.
    EXPECT_FALSE(forgetMemory("other", "a"));
    EXPECT_FALSE(fs::exists(memoryFile("other")));
}

TEST_F(SessionMemoryTest, EditHistoryLastRecordsOldestFirst) {
    // Empty ts is stamped; the summary's newline is escaped, and the keys are again alphabetical.
    ASSERT_TRUE(addEditRecord("s", edit("src/a.cpp", "edit", "", "line\nfeed")));
    const std::string firstLine = test::readTextFile(editsFile());
    EXPECT_TRUE(std::regex_match(
        firstLine, std::regex("\\{\"action\":\"edit\",\"file\":\"src/a.cpp\",\"summary\":\"line\\\\nfeed\","
                              "\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\\}\n")))
        << firstLine;
    // Adds f2..f40 with a fixed stamp; after f20, a non-JSON line, a wrong-typed file field and a
    // blank line are appended, and none of them may count as a record.
    for (int i = 2; i <= 40; ++i) {
        addEditRecord(
            "s", edit("f" + std::to_string(i), "create", "2026-01-01T00:00:00Z", "n" + std::to_string(i)));
        if (i == 20)
            test::writeTextFile(editsFile(), test::readTextFile(editsFile()) + "bad\n{\"file\":1}\n\n");
    }
    // The 40 valid records are src/a.cpp then f2..f40; the last 15 are f26..f40, returned oldest
    // first.
    auto last = loadEditHistory("s", 15);
    ASSERT_EQ(last.size(), 15u);
    EXPECT_EQ(last.front(), edit("f26", "create", "2026-01-01T00:00:00Z", "n26"));
    EXPECT_EQ(last.back().file, "f40");
    EXPECT_TRUE(loadEditHistory("s", 0).empty());
    // A limit above the count returns all 40 valid records; the three bad lines are not among
    // them.
    auto all = loadEditHistory("s", 1000);
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all[0].summary, "line\nfeed");
    EXPECT_EQ(all[1].file, "f2");
}

TEST_F(SessionMemoryTest, UnusableIdsTouchNothing) {
    // Empty, a slash, "..", an embedded "..", "." and an embedded NUL (kept by the explicit length
    // of 3).
    const std::string badIds[] = {"", "a/b", "..", "a..b", ".", std::string("q\0r", 3)};
    for (const auto& id : badIds) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(addMemoryEntry(id, memory("1", "c", "x")));
        EXPECT_FALSE(addEditRecord(id, edit("f", "edit", "", "")));
        EXPECT_TRUE(loadAllMemory(id).empty());
        EXPECT_TRUE(searchMemory(id, "", "").empty());
        EXPECT_FALSE(forgetMemory(id, "1"));
        EXPECT_TRUE(loadEditHistory(id, 10).empty());
    }
    // No file and no directory may appear for any refused id.
    EXPECT_TRUE(fs::is_empty(home));
    // A valid session with no files reads as empty rather than as an error.
    EXPECT_TRUE(loadAllMemory("missing").empty());
    EXPECT_TRUE(loadEditHistory("missing", 5).empty());
}

TEST_F(SessionMemoryTest, ConcurrencyAppendsAndForgetsLoseNothing) {
    // Seed entries that a forgetting thread removes while others append.
    for (int i = 0; i < 30; ++i) addMemoryEntry("s", memory("old" + std::to_string(i), "c", "x"));
    // Lines of over 3000 bytes make it likely that any interleaving of two writers would leave a
    // mixed or broken line, which the checks below would catch.
    const std::string big(3000, 'm');
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                addMemoryEntry("s", memory("t" + std::to_string(t) + "-" + std::to_string(i), "c", big));
                addEditRecord("s", edit("f", "edit", "", big));
            }
        });
    threads.emplace_back([] {
        // Every seeded id must still be found when its turn comes, so no concurrent rewrite may
        // drop it early.
        for (int i = 0; i < 30; ++i) EXPECT_TRUE(forgetMemory("s", "old" + std::to_string(i)));
    });
    for (auto& th : threads) th.join();

    auto entries = loadAllMemory("s");
    std::set<std::string> seen;
    for (const auto& e : entries) {
        // Every survivor is an appended "t" entry, so all 30 seeded ones were removed; its content
        // must also be whole.
        EXPECT_EQ(e.id.rfind("t", 0), 0u) << e.id;
        EXPECT_EQ(e.content, big);
        seen.insert(e.id);
    }
    // 6 threads x 40 appends = 240 entries and 240 distinct ids: no append was lost to a racing
    // forget and none was duplicated.
    EXPECT_EQ(entries.size(), 240u);
    EXPECT_EQ(seen.size(), 240u);
    // The edit log, which no forget touches, must also hold all 240 records.
    EXPECT_EQ(loadEditHistory("s", 1000).size(), 240u);
}

}  // namespace
}  // namespace kelvox
