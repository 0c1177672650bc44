/*
 * Tests the file helpers and the JSON helpers inside the scratch folder `root` that the KelvoxTest
 * fixture provides. Atomic writes and replacements are checked for content, file mode, symlink
 * handling and what is left behind when they fail. Removal of stale temporaries is checked against
 * a set of name patterns and against whether the owning process still runs. Reads are checked to
 * refuse anything but regular files, and locked appends from several threads are checked to land
 * as whole lines. UTF-8 repair, truncation and JSON member lookup are checked against fixed cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class FileUtilTest : public test::KelvoxTest {};

TEST_F(FileUtilTest, AtomicWriteReplacesWholeFileWithMode) {
    const std::string path = root + "/state.json";
    ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
    EXPECT_EQ(test::readTextFile(path), "one");
    EXPECT_EQ(test::fileMode(path), 0600);
    // The second write passes a different mode, and that mode is applied, so each write sets the
    // mode it is given rather than keeping the old file's mode.
    ASSERT_TRUE(writeFileAtomic(path, "two", 0644));
    EXPECT_EQ(test::readTextFile(path), "two");
    EXPECT_EQ(test::fileMode(path), 0644);
}

TEST_F(FileUtilTest, FailedRenameKeepsTargetAndLeavesNoTemporary) {
    // A non-empty folder in the way makes the final rename fail, even for root.
    const std::string target = root + "/busy";
    test::writeTextFile(target + "/inner", "good");
    std::string error;
    // The target is a folder that holds a file, so renaming the temporary onto it fails; the error
    // text must name the rename step.
    EXPECT_FALSE(writeFileAtomic(target, "bad", 0600, &error));
    EXPECT_NE(error.find("cannot rename"), std::string::npos);
    EXPECT_EQ(test::readTextFile(target + "/inner"), "good");
    // Counting every entry in root catches a leftover temporary whatever its name; only the
    // fixture's folders and busy may remain.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 4);  // home, workspace, tmp, busy
}

TEST_F(FileUtilTest, WriteIntoMissingFolderFails) {
    std::string error;
    // Missing parent folders are not created, so the failure comes when the temporary cannot be
    // created.
    EXPECT_FALSE(writeFileAtomic(root + "/no/such/f", "x", 0600, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos);
}

TEST_F(FileUtilTest, ReplaceKeepsTheModeAndWritesThroughLinks) {
    const std::string kept = root + "/kept.sh";
    test::writeTextFile(kept, "old");
    ::chmod(kept.c_str(), 0751);
    // replaceFileAtomic takes no mode, so the existing 0751 must carry over to the new content.
    ASSERT_EQ(replaceFileAtomic(kept, "new"), ReplaceFailure::None);
    EXPECT_EQ(test::readTextFile(kept), "new");
    EXPECT_EQ(test::fileMode(kept), 0751);

    // A new file gets the mode a plain create gives.
    const mode_t saved = ::umask(027);
    EXPECT_EQ(replaceFileAtomic(root + "/fresh", "x"), ReplaceFailure::None);
    ::umask(saved);
    // With umask 027, a create at 0666 gives 0666 & ~027 = 0640.
    EXPECT_EQ(test::fileMode(root + "/fresh"), 0640);

    // A link, also one whose target does not exist yet, stays a link.
    std::filesystem::create_symlink("real", root + "/link");
    // The link points at the relative name real, which does not exist yet; the content lands in
    // real and the link itself stays a link.
    ASSERT_EQ(replaceFileAtomic(root + "/link", "through"), ReplaceFailure::None);
    EXPECT_TRUE(std::filesystem::is_symlink(root + "/link"));
    EXPECT_EQ(test::readTextFile(root + "/real"), "through");

    // Only regular files are replaced.
    std::filesystem::create_directory(root + "/dir");
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    for (const char* other : {"/dir", "/fifo"}) {
        std::string error;
        EXPECT_EQ(replaceFileAtomic(root + other, "x", &error), ReplaceFailure::Open) << other;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
    // The FIFO still exists as a FIFO, so the refusal left it untouched.
    EXPECT_TRUE(std::filesystem::is_fifo(root + "/fifo"));
}

TEST_F(FileUtilTest, OnlyStaleTemporariesOfDeadProcessesAreRemoved) {
    // No process has a pid this large (the kernel's limit is far below it).
    const std::string dead = "999999999", live = std::to_string(::getpid());
    // Names that count as ours are a dot, the target name, .kelvox-tmp-, a pid, a dash and 16
    // lowercase hex digits; each kept entry breaks one part of that pattern.
    const std::string hex = "-0123456789abcdef";
    const std::string dir = root + "/d";
    const std::vector<std::string> stale = {".a.kelvox-tmp-" + dead + hex,
                                            ".b.json.kelvox-tmp-" + dead + hex};
    const std::vector<std::string> kept = {
        ".a.kelvox-tmp-" + live + hex,      // its writer still runs
        "a.kelvox-tmp-" + dead + hex,       // not one of ours: no leading dot
        ".a.kelvox-tmp-" + dead + "-0123",  // not one of ours: short tail
        ".a.kelvox-tmp-" + dead + "-0123456789ABCDEF",
        ".a.kelvox-tmp-x1" + hex,
        "a",
    };
    for (const auto& name : stale) test::writeTextFile(dir + "/" + name, "partial");
    for (const auto& name : kept) test::writeTextFile(dir + "/" + name, "keep");
    // A folder with a stale name is not touched.
    std::filesystem::create_directories(dir + "/.c.kelvox-tmp-" + dead + hex);

    // Given a target name, only that target's temporaries are removed. The one for b.json stays,
    // and the return value counts removals.
    EXPECT_EQ(removeStaleTemporaries(dir, "a"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + stale[0]));
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + stale[1]));
    // With no name, every stale temporary in the folder is a candidate, so the one left for b.json
    // now goes. The entry whose pid is live stays.
    EXPECT_EQ(removeStaleTemporaries(dir), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + stale[1]));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/.c.kelvox-tmp-" + dead + hex));
    // A missing folder yields zero removals rather than a failure.
    EXPECT_EQ(removeStaleTemporaries(root + "/missing"), 0u);

    // A replacement clears its target's stale temporaries first.
    test::writeTextFile(dir + "/" + stale[0], "partial");
    ASSERT_EQ(replaceFileAtomic(dir + "/a", "new"), ReplaceFailure::None);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + stale[0]));
}

TEST_F(FileUtilTest, ReadFileReadsRegularFilesOnly) {
    // A sentinel value shows that each failed read leaves the output unchanged.
    std::string out = "untouched";
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    // A FIFO without a writer would block a plain open; a device never ends.
    for (const std::string& path : {root + "/fifo", std::string("/dev/zero"), root, root + "/missing"})
        EXPECT_FALSE(readFile(path, out)) << path;
    EXPECT_EQ(out, "untouched");
    test::writeTextFile(root + "/f", "text");
    ASSERT_TRUE(readFile(root + "/f", out));
    EXPECT_EQ(out, "text");
}

TEST_F(FileUtilTest, ConcurrencyLockedAppendsNeverInterleave) {
    const std::string path = root + "/log.jsonl";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes one letter repeated 4000 times, so any interleaving would show up
            // as a line with a wrong length or a mixed letter.
            std::string line(4000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) appendFileLocked(path, line + "\n");
        });
    for (auto& th : threads) th.join();
    std::string data = test::readTextFile(path);
    std::size_t lines = 0, pos = 0;
    while (pos < data.size()) {
        auto nl = data.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = data.substr(pos, nl - pos);
        ASSERT_EQ(line.size(), 4000u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        ++lines;
        pos = nl + 1;
    }
    // 8 threads × 50 appends = 400 complete lines.
    EXPECT_EQ(lines, 400u);
}

TEST(Utf8, SanitiseAndTruncate) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                  // cut sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& c : cases) {
        // Each invalid byte becomes U+FFFD (EF BF BD). The surrogate and overlong cases give one
        // replacement per byte, so their 3 and 2 bytes yield 3 and 2 replacements.
        EXPECT_EQ(sanitizeUtf8(c.in), c.out);
        EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
    }
    const std::string euro = "\xE2\x82\xAC\xE2\x82\xAC";  // two 3-byte characters
    // A 4-byte limit fits the first 3-byte character but would split the second, so only the first
    // is kept. A 2-byte limit fits neither, giving an empty string.
    EXPECT_EQ(utf8Truncate(euro, 4), "\xE2\x82\xAC");
    EXPECT_EQ(utf8Truncate(euro, 2), "");
    EXPECT_EQ(utf8Truncate(euro, 6), euro);
    // dumpJson repairs invalid bytes inside string values, and the keys come out in order a, b.
    EXPECT_EQ(dumpJson(json{{"b", 1}, {"a", "x\xFF"}}), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(JsonValue, MemberOrDefault) {
    json j = {{"n", 3}, {"s", "t"}, {"z", nullptr}};
    // A member of the wrong type or a null member gives the default rather than throwing.
    EXPECT_EQ(jsonValue<int>(j, "n", 0), 3);
    EXPECT_EQ(jsonValue<int>(j, "s", 7), 7);
    EXPECT_EQ(jsonValue<int>(j, "z", 7), 7);
    EXPECT_EQ(jsonString(j, "s"), "t");
    EXPECT_EQ(jsonString(j, "n", "d"), "d");
    // Bad text gives a discarded value instead of an exception.
    EXPECT_TRUE(parseJsonOrDiscarded("{bad").is_discarded());
}

}  // namespace
}  // namespace kelvox
