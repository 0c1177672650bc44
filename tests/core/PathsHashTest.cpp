/*
 * Checks the path helpers and the SHA-256 helpers against tables of inputs. PathsTest sets HOME
 * and TMPDIR for each row and reads back the raw home, the home after fallback, and the data and
 * sessions folders built on it; it also checks that the data folder is kept at mode 0700. A table
 * with no fixture checks how a workspace and a relative or absolute path are joined and tidied.
 * HashTest compares file digests with sha256Hex of the same bytes and with the system sha256sum
 * tool.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/Hash.h"
#include "core/Paths.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::KelvoxTest;

class PathsTest : public KelvoxTest {};

TEST_F(PathsTest, HomeAndFallback) {
    // Stands for a variable removed with unsetenv, which is a different case from one set to the
    // empty string.
    const std::optional<std::string> unset;
    struct Case {
        std::optional<std::string> home, tmpdir;
        const char* rawHome;   // userHomeDirectory()
        const char* fallback;  // userHomeDirectoryOrFallback()
    } cases[] = {
        {"/home/u", "/var/tmp", "/home/u", "/home/u"},
        {"", "/var/tmp", "", "/var/tmp"},
        {unset, "/var/tmp", "", "/var/tmp"},
        {unset, "", "", "/tmp"},
        {unset, unset, "", "/tmp"},
        // A relative folder would follow the current folder: passed over.
        {"home/u", "/var/tmp", "home/u", "/var/tmp"},
        {"~", unset, "~", "/tmp"},
        {"", "tmp", "", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)") + " / " + c.tmpdir.value_or("(unset)"));
        // Both variables are set or removed on every pass, so nothing from the previous row
        // carries over.
        for (auto [name, value] : {std::pair{"HOME", c.home}, std::pair{"TMPDIR", c.tmpdir}}) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        // The raw home is HOME as it stands, even "~" or a relative value; only the fallback
        // passes such values over.
        EXPECT_EQ(userHomeDirectory(), c.rawHome);
        EXPECT_EQ(userHomeDirectoryOrFallback(), c.fallback);
        // Both folders hang off the fallback home, so an unusable HOME moves them too, e.g. HOME
        // "" and TMPDIR "/var/tmp" give "/var/tmp/.kelvox".
        EXPECT_EQ(dataDirectory(), std::string(c.fallback) + "/.kelvox");
        EXPECT_EQ(sessionsDirectory(), std::string(c.fallback) + "/.kelvox/sessions");
    }
}

TEST_F(PathsTest, DataDirIsPrivate) {
    ASSERT_TRUE(ensureDataDir());
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
    ::chmod(dataDir().c_str(), 0755);
    // ensureDataDir also tightens a folder that already exists: the 0755 set just above goes back
    // to 0700.
    ASSERT_TRUE(ensureDataDir());
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
}

// An absolute path ignores the workspace, and a path ending in ".", ".." or "/" keeps a trailing
// slash; ".." stops at "/" but, with an empty workspace, one that runs past the start stays, so
// "a/../../b" gives "../b".
TEST(ResolveWorkspacePath, Table) {
    struct Case {
        const char* workspace;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/ws", "", "/ws"},
        {"/ws/", "", "/ws/"},
        {"/ws", "src/../main.cpp", "/ws/main.cpp"},
        {"/ws", "a//b/./c", "/ws/a/b/c"},
        {"/ws", ".", "/ws/"},
        {"/ws", "src/..", "/ws/"},
        {"/ws", "dir/", "/ws/dir/"},
        {"/ws", "../etc/hosts", "/etc/hosts"},
        {"/ws", "../../../..", "/"},
        {"/ws", "/tmp//x/../y", "/tmp/y"},
        {"", "a/../../b", "../b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveWorkspacePath(c.workspace, c.path), c.expected) << c.workspace << " + " << c.path;
    EXPECT_FALSE(pathIsAbsolute(""));
    // A leading "~" is not expanded here, so "~/x" counts as relative.
    EXPECT_FALSE(pathIsAbsolute("~/x"));
    EXPECT_TRUE(pathIsAbsolute("/"));
}

class HashTest : public KelvoxTest {};

TEST_F(HashTest, DigestsMatchKnownValues) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(sha256Hex(""), empty);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty path or a missing file gives "", which differs from the digest of an existing empty
    // file checked below.
    EXPECT_EQ(sha256File(""), "");
    EXPECT_EQ(sha256File(root + "/missing"), "");
    test::writeTextFile(root + "/empty", "");
    EXPECT_EQ(sha256File(root + "/empty"), empty);

    // A file larger than one read block.
    std::string big(200000, 'x');
    test::writeTextFile(root + "/big", big);
    EXPECT_EQ(sha256File(root + "/big"), sha256Hex(big));

    // sha256sum prints the 64 hex digits first, then the file name; only the digits are compared.
    auto r = test::runProcess("/usr/bin/sha256sum", {root + "/big"});
    EXPECT_EQ(r.out.substr(0, 64), sha256File(root + "/big"));
}

TEST_F(HashTest, CombinedDigestDependsOnOrderAndPresence) {
    const std::string a = root + "/missing", b = root + "/b";
    test::writeTextFile(b, "hello");
    // The expected text is each file's digest followed by "|", a missing file giving an empty
    // digest, so {missing, b} hashes "|<digest of b>|".
    EXPECT_EQ(sha256Files({a, b}), sha256Hex("|" + sha256File(b) + "|"));
    // Swapped, the text becomes "<digest of b>||", so the combined digest changes with order.
    EXPECT_NE(sha256Files({a, b}), sha256Files({b, a}));
    EXPECT_EQ(sha256Files({}), sha256Hex(""));
}

}  // namespace
}  // namespace kelvox
