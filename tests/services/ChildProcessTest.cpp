/*
 * Spawns real sh and sleep children through spawnChild and checks their output, exit codes,
 * group-wide stopping, environment and open descriptors. shell wraps a script as sh -c, and
 * runToEnd drains the child's pipe until it has ended. The later tests read /proc entries for the
 * child's pid, so they need a Linux /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/ChildProcess.h"
#include "services/ServiceTestUtil.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;
using test::KelvoxTest;

class ChildProcessTest : public KelvoxTest {};

SpawnSpec shell(const std::string& script) {
    SpawnSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    return spec;
}

// Reads until the child has ended and the pipe is empty (bounded).
std::string runToEnd(ChildProcess& child) {
    std::string out;
    test::eventually([&] {
        while (child.readAvailable(out, 4096) > 0) {
        }
        return !child.alive();
    });
    // This last drain picks up output written between the final read inside the wait and the
    // child's exit.
    while (child.readAvailable(out, 4096) > 0) {
    }
    return out;
}

TEST_F(ChildProcessTest, OutputAndExitCodes) {
    struct Case {
        SpawnSpec spec;
        std::string output;
        int exitCode;
    };
    SpawnSpec missingProgram;
    missingProgram.program = "no-such-program-here";
    SpawnSpec missingFolder = shell("echo never");
    // The test expects a missing working folder to end like a missing program, with exit 127, but
    // with no output line.
    missingFolder.cwd = root + "/does/not/exist";
    const std::vector<Case> cases = {
        {shell("echo out; echo err >&2; exit 3"), "out\nerr\n", 3},
        {shell("kill -9 $$"), "", 137},
        {missingProgram, kExecFailedLine, 127},
        {missingFolder, "", 127},
    };
    // Exit codes above 128 follow the shell convention: kill -9 gives 128 + 9 = 137.
    for (const Case& c : cases) {
        auto child = spawnChild(c.spec);
        EXPECT_EQ(runToEnd(*child), c.output) << c.spec.program;
        EXPECT_EQ(child->exitCode(), c.exitCode) << c.spec.program;
    }
}

TEST_F(ChildProcessTest, StopEndsTheWholeGroupAndLeavesNoZombie) {
    // A plain group; a leader that dies of SIGTERM while its own child
    // ignores it; a leader that ignores SIGTERM and needs the forced kill.
    struct Case {
        const char* script;
        bool forced;
        int exitCode;
    };
    const Case cases[] = {
        {"sleep 300 & sleep 300", false, 143},
        {"(trap '' TERM; sleep 300) & sleep 300", false, 143},
        {"trap '' TERM; sleep 300 & sleep 300; sleep 300", true, 137},
    };
    for (const Case& c : cases) {
        auto child = spawnChild(shell(c.script));
        const long pid = child->pid();
        ASSERT_GT(pid, 0);
        // The test waits for at least two live group members, the shell and a sleep, so the
        // background job exists before the signal is sent.
        ASSERT_TRUE(test::eventually([&] { return test::liveMembersOfGroup(pid) >= 2; })) << c.script;
        const auto start = std::chrono::steady_clock::now();
        child->sendTerm();
        if (c.forced) {
            // The 200 ms pause shows that the leader survives the term signal, so only the forced
            // kill can end it.
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(child->alive()) << c.script;
            child->kill();
        }
        EXPECT_TRUE(test::eventually([&] { return !child->alive(); }, 2s)) << c.script;
        // Stopping must finish well inside the 300 s sleeps: under 1.5 s from the first signal,
        // including the forced case.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.script;
        EXPECT_EQ(child->exitCode(), c.exitCode) << c.script;
        // Zero live members means the background sleeps ended too, including the one that ignores
        // SIGTERM in the second case.
        EXPECT_TRUE(test::eventually([&] { return test::liveMembersOfGroup(pid) == 0; }, 1s)) << c.script;
        // The test expects processState to return 0 for the pid, which its message ties to the
        // child having been reaped.
        EXPECT_EQ(test::processState(pid), 0) << c.script << ": the child was not reaped";
    }
}

TEST_F(ChildProcessTest, ChildSeesItsOwnEnvironmentAndDescriptorsOnly) {
    ::setenv("XAI_API_KEY", "xai-secret-value", 1);
    ::setenv("VULTR_API_KEY", "vultr-secret-value", 1);
    ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-pass-phrase", 1);
    ::setenv("KELVOX_TEST_INHERITED", "kept", 1);
    // A descriptor of the server's that is not close-on-exec must not leak.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are already taken, so a fresh open lands at 3 or above. It stays open
    // until after spawnChild, so the later descriptor check shows it did not reach the child.
    ASSERT_GE(leaky, 3);

    SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    // An own setting replaces the inherited value of the same name, and A_FIRST is added. The test
    // expects the final environment sorted by name.
    spec.env = {{"VULTR_API_KEY", "own-setting"}, {"A_FIRST", "1"}};
    auto child = spawnChild(spec);
    ::close(leaky);
    const long pid = child->pid();
    ASSERT_GT(pid, 0);

    std::string environ;
    // The test polls until the inherited marker appears in the child's environ, retrying while the
    // child is still starting.
    ASSERT_TRUE(test::eventually([&] {
        environ = test::readTextFile("/proc/" + std::to_string(pid) + "/environ");
        return environ.find("KELVOX_TEST_INHERITED") != std::string::npos;
    }));
    std::vector<std::string> entries;
    // The environ file holds NUL-separated NAME=value entries, which this loop splits into
    // strings.
    for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = environ.find('\0', at);
        entries.push_back(environ.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    auto has = [&](const std::string& e) {
        return std::find(entries.begin(), entries.end(), e) != entries.end();
    };
    EXPECT_TRUE(has("A_FIRST=1"));
    EXPECT_TRUE(has("KELVOX_TEST_INHERITED=kept"));
    EXPECT_TRUE(has("VULTR_API_KEY=own-setting"));
    // The two secret values must not appear anywhere in the child's environment, under any name.
    EXPECT_EQ(environ.find("xai-secret-value"), std::string::npos);
    EXPECT_EQ(environ.find("vault-pass-phrase"), std::string::npos);

    // The program may hold a file open for a moment while it starts (its
    // locale data); a leaked descriptor would stay.
    std::vector<std::string> fds;
    EXPECT_TRUE(test::eventually(
        [&] {
            fds.clear();
            for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
                fds.push_back(e.path().filename());
            std::sort(fds.begin(), fds.end());
            // Only standard input, output and error may remain open.
            return fds == std::vector<std::string>{"0", "1", "2"};
        },
        std::chrono::seconds(2)))
        << ::testing::PrintToString(fds);

    child->kill();
    // kill sends SIGKILL, so the exit code is 128 + 9 = 137.
    EXPECT_EQ(child->exitCode(), 137);
    EXPECT_EQ(test::processState(pid), 0);
}

}  // namespace
}  // namespace kelvox
