/*
 * Runs DepInstaller against an offline pip and npm setup and checks its results, its log lines and
 * the hash it uses to skip repeat installs. The fixture points pip at a local wheel folder and npm
 * at a local cache. It records every log line as a level and message pair, and resets the
 * installer's time limit after each test. Tests pass a previous result's hash back in to see
 * whether the work is repeated.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/ProcessRunner.h"
#include "services/DepInstaller.h"
#include "services/InstallFixtures.h"
#include "services/Runtimes.h"
#include "services/ServiceTestUtil.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::KelvoxTest;
namespace fs = std::filesystem;

class DepInstallerTest : public KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        test::setOfflineInstallEnvironment(root + "/wheels", root + "/npm-cache");
    }
    void TearDown() override {
        DepInstaller::setTimeLimitForTesting(0);
        KelvoxTest::TearDown();
    }

    std::vector<std::pair<std::string, std::string>> lines;
    // log appends to lines, which logged searches by level and substring. Tests clear lines
    // between calls to check each call's own output.
    DepInstallLog log = [this](const std::string& level, const std::string& message) {
        lines.emplace_back(level, message);
    };
    bool logged(const std::string& level, const std::string& text) const {
        for (const auto& [l, m] : lines)
            if (l == level && m.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(DepInstallerTest, PythonInstallsOnceIntoAVenvInAnAwkwardFolder) {
    ASSERT_TRUE(test::makeWheel(root + "/wheels", "tinypkg"));
    // A space and an apostrophe in the folder name make any path that reaches a shell unquoted
    // break the install.
    const std::string dir = root + "/svc with space's";
    fs::create_directories(dir);
    test::writeTextFile(dir + "/requirements.txt", "tinypkg\n");
    refreshRuntimes();

    // With an empty requirements name and no previous hash, requirements.txt in dir is used and a
    // full install runs. The log shows the venv being created and pip's output lines prefixed with
    // "pip: ".
    DepInstallResult first = DepInstaller::ensurePython(dir, dir, "", true, "", log);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_TRUE(first.installed);
    EXPECT_EQ(first.message, "deps installed");
    EXPECT_EQ(first.hash.size(), 64u);
    EXPECT_TRUE(logged("info", "creating python venv at " + dir + "/venv"));
    EXPECT_TRUE(logged("info", "pip install -r " + dir + "/requirements.txt"));
    EXPECT_TRUE(logged("info", "pip: "));
    const ShellResult imported =
        runProgram("", {DepInstaller::venvPython(dir), "-c", "import tinypkg; print(tinypkg.VALUE)"}, 60);
    EXPECT_EQ(imported.output, "42\n");

    lines.clear();
    // With first.hash passed back, nothing has changed: no install runs, nothing is logged and the
    // returned hash is empty.
    DepInstallResult second = DepInstaller::ensurePython(dir, dir, "requirements.txt", true, first.hash, log);
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(second.installed);
    EXPECT_EQ(second.message, "deps unchanged -- using cached venv");
    EXPECT_TRUE(second.hash.empty());
    EXPECT_TRUE(lines.empty());

    // A venv without its pip is made again instead of failing every time.
    fs::remove(dir + "/venv/bin/pip");
    test::writeTextFile(dir + "/requirements.txt", "nosuchpkg\n");
    lines.clear();
    DepInstallResult missing = DepInstaller::ensurePython(dir, dir, "", true, first.hash, log);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message, "pip install failed (exit=1)");
    EXPECT_TRUE(logged("info", "creating python venv at"));
    EXPECT_TRUE(logged("error", "pip: ERROR:"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"error", "pip install failed (exit=1)"}));
}

TEST_F(DepInstallerTest, SkipsWithoutWork) {
    const std::string dir = root + "/svc";
    fs::create_directories(dir);
    test::writeTextFile(dir + "/requirements.txt", "tinypkg\n");
    struct Case {
        DepInstallResult result;
        std::string message;
    };
    const Case cases[] = {
        {DepInstaller::ensurePython(dir, dir, "", false, "", log), ""},
        {DepInstaller::ensurePython("", dir, "", true, "", log), "dep install skipped: no workdir"},
        {DepInstaller::ensurePython(dir, dir, "deps/req.txt", true, "", log),
         "no requirements.txt -- skipping install"},
        {DepInstaller::ensureNode(dir, dir, true, "", log), "no package.json -- skipping npm install"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.result.ok) << c.message;
        EXPECT_FALSE(c.result.installed) << c.message;
        EXPECT_EQ(c.result.message, c.message);
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(fs::exists(dir + "/venv"));
}

TEST_F(DepInstallerTest, NpmInstallsOfflineThenUsesTheLockFile) {
    const std::string dir = root + "/app";
    fs::create_directories(dir + "/dep");
    test::writeTextFile(dir + "/dep/package.json", R"({"name":"dep","version":"1.0.0","main":"index.js"})");
    test::writeTextFile(dir + "/dep/index.js", "module.exports = 42;\n");
    test::writeTextFile(dir + "/package.json",
                        R"({"name":"app","version":"1.0.0","dependencies":{"dep":"file:./dep"}})");
    refreshRuntimes();

    DepInstallResult first = DepInstaller::ensureNode(dir, dir, true, "", log);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_TRUE(first.installed);
    EXPECT_TRUE(logged("info", "npm install (cwd=" + dir + ")"));
    EXPECT_TRUE(fs::exists(dir + "/node_modules/dep/package.json"));
    ASSERT_TRUE(fs::exists(dir + "/package-lock.json"));

    // The lock file written by the install changes the fingerprint once.
    lines.clear();
    // The first install wrote package-lock.json, so first.hash no longer matches and the second
    // run installs again, now with npm ci. The third call, given the second hash, finds nothing
    // changed.
    DepInstallResult second = DepInstaller::ensureNode(dir, dir, true, first.hash, log);
    EXPECT_TRUE(second.installed) << second.message;
    EXPECT_TRUE(logged("info", "npm ci (cwd=" + dir + ")"));
    DepInstallResult third = DepInstaller::ensureNode(dir, dir, true, second.hash, log);
    EXPECT_EQ(third.message, "deps unchanged -- using cached node_modules");
}

TEST_F(DepInstallerTest, TimeOutKillsTheInstallerGroup) {
    const std::string dir = root + "/app";
    fs::create_directories(dir);
    test::writeTextFile(dir + "/package.json", R"({"name":"app","version":"1.0.0"})");
    const std::string npm = root + "/slow-npm";
    // The fake npm answers --version so detection accepts it. Otherwise it writes its process
    // group id (field 5 of its /proc stat) to npm.pgid and blocks in two sleeps, one of them in
    // the background.
    test::writeTextFile(npm,
                        "#!/bin/sh\n[ \"$1\" = --version ] && { echo 10.0.0; exit 0; }\n"
                        "cut -d' ' -f5 /proc/$$/stat > '" +
                            root + "/npm.pgid'\nsleep 300 &\nsleep 300\n");
    ::chmod(npm.c_str(), 0755);
    ::setenv("ZAZUVIZODE_NPM", npm.c_str(), 1);
    refreshRuntimes();
    // With a 2 s limit the call must return within 10 s and report exit -1 for the killed install.
    DepInstaller::setTimeLimitForTesting(2);

    const auto start = std::chrono::steady_clock::now();
    DepInstallResult r = DepInstaller::ensureNode(dir, dir, true, "", log);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "npm install failed (exit=-1)");
    EXPECT_TRUE(logged("info", "npm install (cwd="));
    const long pgid = std::stol(test::readTextFile(root + "/npm.pgid"));
    ASSERT_GT(pgid, 1);
    // Both sleeps share the fake npm's group, so zero live members shows that the time-out ended
    // the whole group, not only the shell.
    EXPECT_TRUE(
        test::eventually([&] { return test::liveMembersOfGroup(pgid) == 0; }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace kelvox
