// The one path guard: verdicts on resolved paths (link chains at and past the
// limit, loops, the data folder), roots that must lie inside their enclosing
// folder, and opening exactly what was checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/FileUtil.h"
#include "core/PathGuard.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class PathGuardTest : public test::KelvoxTest {
protected:
    // folder/l0 -> folder/l1 -> ... -> folder/l<links-1> -> target
    void chain(const std::string& folder, int links, const std::string& target) {
        fs::create_directories(folder);
        for (int i = 0; i + 1 < links; ++i)
            fs::create_symlink("l" + std::to_string(i + 1), folder + "/l" + std::to_string(i));
        fs::create_symlink(target, folder + "/l" + std::to_string(links - 1));
    }
};

TEST_F(PathGuardTest, VerdictsFollowLinksUpToTheLimitAndFailClosedPastIt) {
    const std::string outside = root + "/outside";
    test::writeTextFile(workspace + "/a.txt", "a");
    test::writeTextFile(outside + "/secret.txt", "s");
    test::writeTextFile(dataDir() + "/settings.json", "{}");
    chain(workspace + "/c40", 40, workspace + "/a.txt");
    chain(workspace + "/c41", 41, workspace + "/a.txt");
    fs::create_symlink("loop2", workspace + "/loop1");
    fs::create_symlink("loop1", workspace + "/loop2");
    fs::create_symlink(dataDir(), workspace + "/data");
    fs::create_symlink(outside, workspace + "/out");

    const PathGuard guard(workspace);
    using V = PathGuard::Verdict;
    struct Case {
        std::string path;
        V verdict;
    };
    const std::vector<Case> cases = {
        {workspace + "/a.txt", V::Inside},
        {workspace + "/c40/l0", V::Inside},
        {workspace + "/c41/l0", V::Outside},
        {workspace + "/loop1", V::Outside},
        {workspace + "/out/secret.txt", V::Outside},
        {workspace + "/out/../a.txt", V::Outside},  // ".." after a link leaves from its target
        {workspace + "/data/settings.json", V::DataFolder},
        {workspace + "/missing/new.txt", V::Inside},
        {workspace + std::string("/a.txt\0/x", 9), V::Outside},
    };
    for (const Case& c : cases) {
        std::string resolved;
        EXPECT_EQ(guard.check(c.path, resolved), c.verdict) << c.path;
    }
    EXPECT_EQ(guard.confine(workspace + "/c40/l0"), fs::canonical(workspace).string() + "/a.txt");

    // A root must resolve inside its enclosing folder, else the guard is closed.
    fs::create_directory_symlink("/", workspace + "/uploads");
    const PathGuard uploads(workspace + "/uploads", workspace);
    EXPECT_FALSE(uploads.usable());
    std::string resolved;
    EXPECT_EQ(uploads.check(workspace + "/uploads" + outside + "/secret.txt", resolved), V::Outside);
    EXPECT_TRUE(PathGuard(workspace + "/c40", workspace).usable());
    fs::remove(workspace + "/uploads");
}

TEST_F(PathGuardTest, OpensWhatWasCheckedAndNotAFolderSwappedForALinkSince) {
    const std::string outside = root + "/outside";
    test::writeTextFile(workspace + "/sub/f.txt", "inside");
    test::writeTextFile(outside + "/f.txt", "outside");
    const PathGuard guard(workspace);
    const std::string resolved = guard.confine(workspace + "/sub/f.txt");
    ASSERT_FALSE(resolved.empty());

    std::string content, error;
    EXPECT_EQ(guard.readFile(resolved, content, 100, error), PathGuard::Verdict::Inside);
    EXPECT_EQ(content, "inside");
    EXPECT_EQ(guard.readFile(workspace + "/sub/f.txt", content, 3, error), PathGuard::Verdict::Inside);
    EXPECT_EQ(error, "too large");
    EXPECT_EQ(guard.readFile(workspace + "/sub", content, 100, error), PathGuard::Verdict::Inside);
    EXPECT_EQ(error, "folder");
    EXPECT_EQ(guard.readFile(workspace + "/none.txt", content, 100, error), PathGuard::Verdict::Inside);
    EXPECT_EQ(error, "missing");

    // A folder held open keeps naming the folder that was checked.
    const CheckedFolder held(guard.confine(workspace + "/sub"));
    ASSERT_TRUE(held.ok());

    // The folder becomes a link after the check: the open fails instead of leaving.
    fs::rename(workspace + "/sub", workspace + "/sub.old");
    fs::create_directory_symlink(outside, workspace + "/sub");
    errno = 0;
    const int fd = PathGuard::openChecked(resolved, O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(guard.readFile(resolved, content, 100, error), PathGuard::Verdict::Outside);

    ASSERT_TRUE(writeFileAtomic(held.path() + "/g.txt", "written"));
    EXPECT_EQ(test::readTextFile(workspace + "/sub.old/g.txt"), "written");
    EXPECT_FALSE(fs::exists(outside + "/g.txt"));
}

}  // namespace
}  // namespace kelvox
