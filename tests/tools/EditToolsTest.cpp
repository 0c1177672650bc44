/*
 * Tests the file tools through the executor. edit_file applies search-and-replace edits in order
 * and reports a line diff. write_file creates folders and previews new text. undo_edit steps back
 * through one log in the data folder, where each edit_file call saves the prior text, with a cap
 * of fifty entries and a byte limit; a damaged log reads as empty. Other cases check that killed
 * or failing writes leave either the old or the new text, that modes and links survive, that paths
 * into the data folder or holding a NUL byte are refused, and that generateSimpleDiff builds hunks
 * and truncates long output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/FileUtil.h"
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
        // edits_applied counts replacements, not edits: one edit on foo foo counts 2.
        EXPECT_EQ(result["edits_applied"], c.applied) << c.edits;
        EXPECT_EQ(result["status"], "ok");
        EXPECT_EQ(result["path"], ws(file));
        // A diff is included only when something was replaced.
        EXPECT_EQ(result.contains("diff"), c.applied > 0) << result;
    }
    // Every call saved the previous text, also the ones that changed nothing.
    EXPECT_EQ(undoLog().size(), std::size(cases));
}

TEST_F(EditToolsTest, EditFileReportsTheLineDiff) {
    test::writeTextFile(ws("f"), "a\nb\nc\n");
    // The hunk spans all three lines, with context around the changed b.
    EXPECT_EQ(call("edit_file", {{"path", "f"}, {"edits", {{{"search", "b\nc"}, {"replace", "B\nc"}}}}}),
              dumpJson({{"diff", "--- " + ws("f") + "\n+++ " + ws("f") + "\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
                        {"edits_applied", 1},
                        {"path", ws("f")},
                        {"status", "ok"}}));
}

TEST_F(EditToolsTest, EditFileRefusalsChangeNothing) {
    test::writeTextFile(ws("f"), "text");
    // Missing edits, an object, a string, and an array in place of the whole argument object all
    // give the same error.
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
    // The error text mentions the type; neither the file nor the undo log is touched.
    EXPECT_NE(typed["error"].get<std::string>().find("type"), std::string::npos) << typed;
    EXPECT_EQ(test::readTextFile(ws("f")), "text");
    EXPECT_FALSE(fs::exists(dataDir() + "/edit_undo_log.json"));

    // A missing file is reported and is not created, even with an empty list of edits.
    EXPECT_EQ(call("edit_file", {{"path", "nope"}, {"edits", json::array()}}),
              R"({"error": "Cannot open file: )" + ws("nope") + "\"}");
    EXPECT_FALSE(fs::exists(ws("nope")));
}

TEST_F(EditToolsTest, WriteFileCreatesFoldersAndPreviewsTheNewText) {
    // The diff for a new file is headed by /dev/null and marked as a new file.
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
    // Up to 30 lines are shown; with 31, the diff stops at +30 and gives the total line count.
    EXPECT_TRUE(thirty.ends_with("+29\n+30\n")) << thirty;
    std::string more = callJson("write_file", {{"path", "t"}, {"content", numbered(31)}})["diff"];
    EXPECT_TRUE(more.ends_with("+30\n... (31 lines total)\n")) << more;
    EXPECT_EQ(more.find("+31"), std::string::npos);
    // Empty content gives no diff key at all.
    EXPECT_EQ(call("write_file", {{"path", "empty"}, {"content", ""}}),
              dumpJson({{"path", ws("empty")}, {"status", "ok"}}));
    EXPECT_EQ(test::readTextFile(ws("t")), numbered(31));

    // write_file keeps no undo entry.
    EXPECT_EQ(call("undo_edit", {{"path", "t"}}),
              R"({"error": "No undo history found for: )" + ws("t") + "\"}");
    // Only regular files are replaced; a device or FIFO is left alone.
    ASSERT_EQ(::mkfifo(ws("fifo").c_str(), 0600), 0);
    // /dev/full and the FIFO are not regular files, so both are refused and the FIFO stays as it
    // was.
    for (const std::string& target : {std::string("/dev/full"), ws("fifo")})
        EXPECT_EQ(call("write_file", {{"path", target}, {"content", "x"}}),
                  R"({"error": "Cannot open file for writing: )" + target + "\"}");
    EXPECT_TRUE(fs::is_fifo(ws("fifo")));
    // A regular file named blocker stops the folder creation needed for blocker/x.
    test::writeTextFile(ws("blocker"), "");
    EXPECT_TRUE(callJson("write_file", {{"path", "blocker/x"}, {"content", "x"}})["error"]
                    .get<std::string>()
                    .starts_with("Failed to create directories: "));
}

TEST_F(EditToolsTest, UndoStepsBackThroughTheLog) {
    test::writeTextFile(ws("f"), "v1");
    // The two edits save v1 and then v2. Undo restores them newest first, and the relative and
    // absolute paths name the same entries.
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
    // The log is expected with mode 0600 and the data folder with 0700.
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
}

TEST_F(EditToolsTest, FailedRestoreKeepsTheEntry) {
    test::writeTextFile(ws("f"), "old");
    edit("f", {{{"search", "old"}, {"replace", "new"}}});
    fs::remove(ws("f"));
    // Turning f into a directory makes the restore fail. The entry is kept, so after the directory
    // is removed a second undo succeeds and empties the log.
    fs::create_directory(ws("f"));
    EXPECT_EQ(call("undo_edit", {{"path", "f"}}), R"({"error": "Cannot write file: )" + ws("f") + "\"}");
    EXPECT_EQ(undoLog().size(), 1u);
    fs::remove(ws("f"));
    EXPECT_EQ(callJson("undo_edit", {{"path", "f"}})["status"], "ok");
    EXPECT_EQ(test::readTextFile(ws("f")), "old");
    EXPECT_EQ(undoLog(), json::array());
}

// Worked: one edit on first and 50 on f make 51 entries, so first's entry is dropped. f's entries
// hold 0 to 49, oldest first, and undo on first then finds nothing.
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
    // Each timestamp is expected as 20 characters of text.
    EXPECT_EQ(log.back()["timestamp"].get<std::string>().size(), 20u);
    EXPECT_TRUE(callJson("undo_edit", {{"path", "first"}}).contains("error"));
}

TEST_F(EditToolsTest, DamagedLogReadsAsEmptyAndIsRewritten) {
    // An object, non-JSON text and truncated JSON each read as an empty log: undo finds nothing,
    // and the next edit leaves exactly one entry.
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
    // With HOME empty, the log is expected under root/tmp/.kelvox, still with mode 0600.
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
    // Without a session id nothing is recorded, neither in memory nor on disk.
    EXPECT_TRUE(ex->edits.empty());
    EXPECT_FALSE(fs::exists(dataDir() + "/sessions"));

    ex->sessionId = "s1";
    edit("f", {{{"search", "b"}, {"replace", "c"}}});
    edit("f", {{{"search", "zzz"}, {"replace", "c"}}});
    call("write_file", {{"path", "new.txt"}, {"content", "12345"}});
    call("write_file", {{"path", "new.txt"}, {"content", "1"}});
    call("undo_edit", {{"path", "f"}});
    EXPECT_TRUE(callJson("undo_edit", {{"path", "none"}}).contains("error"));

    // Worked: f holds b b after the unrecorded edit, so b to c makes 2 replacements. The zzz edit
    // is still recorded, with 0. new.txt is created with 5 bytes and then overwritten with 1. The
    // failed undo of none adds nothing.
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

// Kills a forked child and reaps it, also when an assertion ends the test early.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() { stop(); }
    void stop() {
        // A pid of -1 or 0 means there is nothing to stop; resetting it afterwards keeps the
        // destructor from killing a second time.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Counts the files in folder whose names start with a dot, then name, then .kelvox-tmp-, the
// temporaries the tools must clean up.
std::size_t temporariesOf(const std::string& folder, const std::string& name) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("." + name + ".kelvox-tmp-")) ++count;
    return count;
}

TEST_F(EditToolsTest, KillAtAnyMomentLeavesTheOldOrTheNewText) {
    std::string filler;
    while (filler.size() < (4u << 20)) filler += "a line of text that fills the file up to a few megabytes\n";
    const std::string a = filler + "A\n", b = filler + "B\n";
    test::writeTextFile(ws("big"), a);
    for (int round = 0; round < 8; ++round) {
        removeStaleTemporaries(workspace, "big");  // the last round's, so that only new ones are seen
        ChildGuard child;
        child.pid = ::fork();
        ASSERT_GE(child.pid, 0);
        // The child loops without end through a write of b, an edit back to A and two undos, so
        // the file keeps switching until the child is killed.
        if (child.pid == 0) {
            ::alarm(30);  // never outlives a parent that stopped waiting
            ToolExecutor writer(workspace, Mode::Agent, {});
            for (int k = 0;; ++k) {
                switch (k % 4) {
                    case 0:
                        writer.execute("write_file", json{{"path", "big"}, {"content", b}}.dump());
                        break;
                    case 1:
                        writer.execute("edit_file", json{{"path", "big"},
                                                         {"edits", {{{"search", "B\n"}, {"replace", "A\n"}}}}}
                                                        .dump());
                        break;
                    case 2:
                    case 3:
                        writer.execute("undo_edit", json{{"path", "big"}}.dump());
                        break;
                }
            }
        }
        // Even rounds wait up to 10 seconds for signs of a write in progress; odd rounds sleep
        // 150, 450, 750 and 1050 ms.
        if (round % 2 == 0) {
            // Mid-write: as soon as the child's temporary shows up (or the
            // file itself is only partly written).
            auto midWrite = [&] {
                std::error_code ec;
                const auto size = fs::file_size(ws("big"), ec);
                // A temporary file, or a size other than a's, means a write is under way.
                return temporariesOf(workspace, "big") > 0 || (!ec && size != a.size());
            };
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!midWrite() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else {
            // Anywhere in the cycle of writes, edits and undos.
            std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
        }
        // SIGKILL gives the child no chance to clean up.
        child.stop();
        const std::string now = test::readTextFile(ws("big"));
        // Whenever the kill lands, the file must be whole: exactly a or exactly b.
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        if (fs::exists(dataDir() + "/edit_undo_log.json")) {
            // The log, if it exists, must still be a valid array.
            EXPECT_TRUE(undoLog().is_array()) << round;
        }
    }

    // The temporaries of the killed writers go with the next write, and the
    // ones in the data folder with the start-up sweep.
    EXPECT_EQ(callJson("write_file", {{"path", "big"}, {"content", "done"}})["status"], "ok");
    EXPECT_EQ(temporariesOf(workspace, "big"), 0u);
    fs::create_directories(dataDir());
    // The sweep is called without a name, and the undo log's temporaries must be gone afterwards.
    removeStaleTemporaries(dataDir());
    EXPECT_EQ(temporariesOf(dataDir(), "edit_undo_log.json"), 0u);
}

TEST_F(EditToolsTest, ReplacedFilesKeepTheirModeAndLinks) {
    test::writeTextFile(ws("run.sh"), "echo a");
    ::chmod(ws("run.sh").c_str(), 0750);
    fs::create_symlink("run.sh", ws("link.sh"));
    // Editing through link.sh changes run.sh, keeps its 0750 mode and leaves link.sh a link; undo
    // behaves the same way.
    edit("link.sh", {{{"search", "a"}, {"replace", "b"}}});
    EXPECT_EQ(test::readTextFile(ws("run.sh")), "echo b");
    EXPECT_EQ(test::fileMode(ws("run.sh")), 0750);
    EXPECT_TRUE(fs::is_symlink(ws("link.sh")));
    EXPECT_EQ(callJson("undo_edit", {{"path", "link.sh"}})["status"], "ok");
    EXPECT_EQ(test::readTextFile(ws("run.sh")), "echo a");
    EXPECT_EQ(test::fileMode(ws("run.sh")), 0750);

    const mode_t saved = ::umask(027);
    call("write_file", {{"path", "new.txt"}, {"content", "x"}});
    ::umask(saved);
    // Worked: with umask 027 a new file is expected at 0666 masked, which is 0640.
    EXPECT_EQ(test::fileMode(ws("new.txt")), 0640);
}

TEST_F(EditToolsTest, FailedWriteKeepsTheOldFileAndNoTemporary) {
    test::writeTextFile(ws("f"), "old text");
    // Writes past 1 KB fail with EFBIG (the signal is ignored).
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // With RLIMIT_FSIZE at 1024 bytes, the 4096-byte writes fail. SIGXFSZ is ignored so the
    // process gets an error instead of being killed.
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string write = call("write_file", {{"path", "f"}, {"content", std::string(4096, 'n')}});
    const std::string editResult = call(
        "edit_file", {{"path", "f"}, {"edits", {{{"search", "old"}, {"replace", std::string(4096, 'n')}}}}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(write, R"({"error": "Failed to write file: )" + ws("f") + "\"}");
    // edit_file fails with the same message as write_file; the file keeps its old text and no
    // temporary is left.
    EXPECT_EQ(editResult, write);
    EXPECT_EQ(test::readTextFile(ws("f")), "old text");
    EXPECT_EQ(temporariesOf(workspace, "f"), 0u);
}

TEST_F(EditToolsTest, UndoLogIsLimitedByBytes) {
    // The limit scaled down from 64 MB to 64 KB, so the test stays quick.
    struct RestoreLimit {
        // The limit is reset when the scope ends, even if an assertion ends the test early.
        ~RestoreLimit() { setUndoLogByteLimit(0); }
    } restore;
    setUndoLogByteLimit(64 << 10);
    // Two 33 KB entries do not fit in 64 KB: the older one goes.
    const std::string filler(33 << 10, 'x');
    const std::string logPath = dataDir() + "/edit_undo_log.json";
    test::writeTextFile(ws("one"), "1" + filler);
    test::writeTextFile(ws("two"), "2" + filler);
    // Worked: each entry holds about 33 KB and two exceed 64 KB, so after the second edit only
    // two's entry remains and the log is under 34 KB. A kept entry adds no undo_available key.
    EXPECT_FALSE(edit("one", {{{"search", "1"}, {"replace", "one"}}}).contains("undo_available"));
    EXPECT_FALSE(edit("two", {{{"search", "2"}, {"replace", "two"}}}).contains("undo_available"));
    const std::string log = test::readTextFile(logPath);
    EXPECT_LT(log.size(), filler.size() + 1000);
    EXPECT_NE(log.find("\"file\":\"" + ws("two") + "\""), std::string::npos);
    EXPECT_EQ(log.find("\"file\":\"" + ws("one") + "\""), std::string::npos);

    // An entry larger than the whole log is not kept, and the edit says so.
    test::writeTextFile(ws("huge"), "h" + std::string(65 << 10, 'x'));
    // At 65 KB this entry alone exceeds the limit. The edit still applies and reports
    // undo_available false, and the log stays exactly as it was.
    json result = edit("huge", {{{"search", "h"}, {"replace", "H"}}});
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["edits_applied"], 1);
    EXPECT_EQ(result["undo_available"], false);
    EXPECT_EQ(test::readTextFile(ws("huge")).substr(0, 2), "Hx");
    EXPECT_TRUE(test::readTextFile(logPath) == log);
}

TEST_F(EditToolsTest, FailedBookkeepingAfterTheWriteStillReportsSuccess) {
    ex->sessionId = "s1";
    // The session folder and the undo log cannot be written.
    fs::create_directories(dataDir());
    // A file named sessions and a directory at the log's path block both bookkeeping writes.
    test::writeTextFile(dataDir() + "/sessions", "in the way");
    fs::create_directories(dataDir() + "/edit_undo_log.json/x");
    test::writeTextFile(ws("f"), "old");

    json result = edit("f", {{{"search", "old"}, {"replace", "new"}}});
    EXPECT_EQ(result["status"], "ok") << result;
    EXPECT_EQ(result["edits_applied"], 1);
    EXPECT_EQ(result["undo_available"], false);
    EXPECT_EQ(test::readTextFile(ws("f")), "new");
    EXPECT_EQ(callJson("write_file", {{"path", "g"}, {"content", "g"}})["status"], "ok");
    EXPECT_EQ(test::readTextFile(ws("g")), "g");
    // The run's own list still has both changes.
    ASSERT_EQ(ex->edits.size(), 2u);
    // The in-memory list is expected to keep both changes even though nothing could be saved.
    EXPECT_EQ(ex->edits[0].action, "edit");
}

TEST_F(EditToolsTest, PathsIntoTheDataFolderAreRefusedAlsoThroughLinks) {
    // Links whose targets do not exist yet: a write would create them.
    fs::create_symlink(dataDir() + "/accounts.json", ws("dangling"));
    fs::create_symlink(ws("dangling"), ws("chain"));
    fs::create_symlink(dataDir(), ws("data"));
    fs::create_symlink("../home/.kelvox/x", ws("relative"));
    for (const char* link : {"dangling", "chain", "data/accounts.json", "relative"}) {
        for (const char* tool : {"write_file", "edit_file", "undo_edit", "read_file"}) {
            // One argument set serves all four tools, and each must refuse with an error that
            // mentions the data folder.
            json result = callJson(tool, {{"path", link}, {"content", "{}"}, {"edits", json::array()}});
            ASSERT_TRUE(result.contains("error")) << tool << " " << link << " " << result;
            EXPECT_NE(result["error"].get<std::string>().find("data folder"), std::string::npos)
                << tool << " " << link << " " << result;
        }
    }
    // No write went through any of the links.
    EXPECT_FALSE(fs::exists(dataDir() + "/accounts.json"));
    EXPECT_FALSE(fs::exists(dataDir() + "/x"));

    // A NUL byte would cut the path the system sees short of what was checked.
    test::writeTextFile(ws("f"), "text");
    const std::string withNul("f\0.txt", 6);
    // Every tool that takes a path must refuse the NUL path with the same message, and the file
    // keeps its text.
    for (const char* tool : {"write_file", "edit_file", "read_file", "list_directory", "glob_files"}) {
        json result = callJson(tool, {{"path", withNul},
                                      {"directory", withNul},
                                      {"pattern", "*"},
                                      {"content", "x"},
                                      {"edits", json::array()}});
        EXPECT_EQ(result, json({{"error", "Invalid path: it holds a NUL byte"}})) << tool;
    }
    EXPECT_EQ(test::readTextFile(ws("f")), "text");
}

TEST(SimpleDiffTest, LineDiffHunks) {
    struct Case {
        const char* oldText;
        const char* newText;
        const char* hunks;  // after the two header lines; empty: no diff
    } cases[] = {
        {"a\nb\nc\n", "a\nb\nc\n", ""},
        {"a\nb\nc", "a\nB\nc", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
        {"a\nb\nc", "a\nc", "@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
        {"a\nX\nc", "a\nY\nc", "@@ -1,3 +1,3 @@\n a\n-X\n+Y\n c\n"},
        {"", "n\n", "@@ -0,0 +1 @@\n+n\n"},
        {"n\n", "", "@@ -1 +0,0 @@\n-n\n"},
        {"1\n2\n3\n4\n5\n6\n", "1\n2\n3\n4\n5\n6\n7\n", "@@ -4,3 +4,4 @@\n 4\n 5\n 6\n+7\n"},
        {"1\n2\n3\n4\nx\n6\n7\n8\n9\n", "1\n2\n3\n4\n6\n7\n8\n9\n",
         "@@ -2,7 +2,6 @@\n 2\n 3\n 4\n-x\n 6\n 7\n 8\n"},
        // One changed line among unchanged ones is one line out, one in.
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nFIVE\n6\n7\n8\n9\n",
         "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+FIVE\n 6\n 7\n 8\n"},
        // A moved line: the longest common run stays.
        {"a\nb\nc\nd\n", "b\nc\nd\na\n", "@@ -1,4 +1,4 @@\n-a\n b\n c\n d\n+a\n"},
        // Changes far apart make hunks of their own; near ones share one.
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n",
         "1\nB\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\nR\n19\n20\n",
         "@@ -1,5 +1,5 @@\n 1\n-2\n+B\n 3\n 4\n 5\n@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+R\n 19\n 20\n"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\nB\n3\n4\n5\n6\n7\n8\nI\n",
         "@@ -1,9 +1,9 @@\n 1\n-2\n+B\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+I\n"},
    };
    for (const auto& c : cases) {
        // Non-empty cases get the two header lines first; an empty hunks value means equal texts
        // must give an empty string.
        std::string expected = *c.hunks ? std::string("--- p\n+++ p\n") + c.hunks : "";
        EXPECT_EQ(generateSimpleDiff(c.oldText, c.newText, "p"), expected)
            << c.oldText << " -> " << c.newText;
    }

    std::string big;
    for (int k = 0; k < 1000; ++k) big += "line " + std::to_string(k) + "\n";
    // 1000 added lines are truncated to under 3100 bytes, ending with the truncated marker.
    std::string diff = generateSimpleDiff("", big, "p");
    EXPECT_TRUE(diff.ends_with("\n... (truncated)\n"));
    EXPECT_LT(diff.size(), 3100u);
    // One long line (a minified file) is cut too, on a character boundary.
    const std::string longLine(1 << 20, 'x');
    // A single 1 MB line is cut as well, and the output must stay valid UTF-8 at the cut.
    diff = generateSimpleDiff(longLine + "\xC3\xA9", "y" + longLine, "p");
    EXPECT_TRUE(diff.starts_with("--- p\n+++ p\n@@ -1 +1 @@\n-xxx")) << diff.substr(0, 40);
    EXPECT_TRUE(diff.ends_with("x\n... (truncated)\n")) << diff.substr(diff.size() - 40);
    EXPECT_LT(diff.size(), 3100u);
    std::string nearCut(2976, 'x');  // the cut falls inside the last character
    diff = generateSimpleDiff(nearCut + "\xC3\xA9", "", "p");
    EXPECT_TRUE(isValidUtf8(diff));

    // In splitLines, empty text gives no lines and a lone newline gives one empty line; only \n
    // splits, so \r stays in the line.
    EXPECT_EQ(splitLines(""), std::vector<std::string>{});
    EXPECT_EQ(splitLines("\n"), std::vector<std::string>{""});
    EXPECT_EQ(splitLines("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
}

}  // namespace
}  // namespace kelvox
