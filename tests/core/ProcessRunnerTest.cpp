#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ProcessRunner.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::KelvoxTest;
using Clock = std::chrono::steady_clock;

class ProcessRunnerTest : public KelvoxTest {};

// True when this process has no child left, running or unreaped.
bool noChildrenLeft() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processes of group `pgid` that are still alive (zombies do not count).
int liveMembersOfGroup(int pgid) {
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(entry.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // pid (comm) state ppid pgrp ...
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

bool waitUntilGroupGone(int pgid) {
    for (int i = 0; i < 100; ++i) {
        if (liveMembersOfGroup(pgid) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(ProcessRunnerTest, CommandsEndAsTheyShould) {
    struct Case {
        const char* command;
        int exitCode;
        const char* output;  // exact output, or nullptr to skip
    };
    const Case cases[] = {
        {"echo out; echo err >&2", 0, "out\nerr\n"},
        {"exit 3", 3, ""},
        {"kill -9 $$", -1, ""},
        {"cat", 0, ""},  // standard input is at its end at once
        {"printf '%s|' \"a b\" 'c;d' | tr '|' '\\n'; echo x > f; cat < f", 0, "a b\nc;d\nx\n"},
        {"exit 300", 44, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ShellResult r = runShellCommand(workspace, c.command, 5);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_FALSE(r.timedOut);
        if (c.output) {
            EXPECT_EQ(r.output, c.output);
        }
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ProcessRunnerTest, StartFailuresGive127) {
    ShellResult missingDir = runShellCommand(workspace + "/no/such/dir", "echo hi", 5);
    EXPECT_EQ(missingDir.exitCode, 127);
    EXPECT_EQ(missingDir.output, "");

    ShellResult missingCommand = runShellCommand("", "no-such-command-kelvox", 5);
    EXPECT_EQ(missingCommand.exitCode, 127);
    EXPECT_NE(missingCommand.output.find("no-such-command-kelvox"), std::string::npos);

    ShellResult missingProgram = runProgram("", {"no-such-program-kelvox", "x"}, 5);
    EXPECT_EQ(missingProgram.exitCode, 127);
    EXPECT_FALSE(missingProgram.timedOut);

    ShellResult empty = runProgram("", {}, 5);
    EXPECT_EQ(empty.exitCode, -1);
    EXPECT_EQ(empty.output, "");
}

TEST_F(ProcessRunnerTest, LargeOutputArrivesWhole) {
    ShellResult r = runShellCommand("", "seq 1 100000", 30);
    std::string expected;
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, expected);
}

TEST_F(ProcessRunnerTest, OutputIsCappedWithMarker) {
    const std::size_t cap = kShellOutputCap;
    ShellResult exact = runShellCommand("", "head -c " + std::to_string(cap) + " /dev/zero", 60);
    EXPECT_EQ(exact.exitCode, 0);
    EXPECT_EQ(exact.output.size(), cap);

    // The child is not stalled by the cap: it writes everything and exits by itself.
    ShellResult over =
        runShellCommand("", "head -c " + std::to_string(cap + 100000) + " /dev/zero; echo done >&2", 60);
    EXPECT_EQ(over.exitCode, 0);
    EXPECT_FALSE(over.timedOut);
    ASSERT_EQ(over.output.size(), cap + kShellOutputTruncatedMarker.size());
    EXPECT_EQ(over.output.substr(cap), kShellOutputTruncatedMarker);
}

TEST_F(ProcessRunnerTest, TimeOutStopsTheCommand) {
    for (int timeout : {1, 0, -5}) {
        SCOPED_TRACE(timeout);
        auto start = Clock::now();
        ShellResult r = runShellCommand("", "echo started; sleep 10", timeout);
        EXPECT_LT(secondsSince(start), 6.0);
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_EQ(r.output, "started\n");  // output read before the deadline is kept
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ProcessRunnerTest, TimeOutKillsTheWholeGroup) {
    ShellResult r = runShellCommand("", "echo $$; sleep 60 | cat", 1);
    ASSERT_TRUE(r.timedOut);
    const int pgid = std::stoi(r.output);
    EXPECT_TRUE(waitUntilGroupGone(pgid)) << "a process of the command survived the time-out";

    ShellResult program = runProgram("", {"sh", "-c", "echo $$; sleep 60 | cat"}, 1);
    ASSERT_TRUE(program.timedOut);
    EXPECT_TRUE(waitUntilGroupGone(std::stoi(program.output)));
}

TEST_F(ProcessRunnerTest, BackgroundChildDoesNotHoldTheCall) {
    auto start = Clock::now();
    ShellResult r = runShellCommand("", "echo $$; sleep 60 & echo hi", 30);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    auto newline = r.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.output.substr(newline + 1), "hi\n");
    ::kill(-std::stoi(r.output), SIGKILL);  // the background sleep is ours to clean up
}

TEST_F(ProcessRunnerTest, ChildGetsOnlyStandardDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    ShellResult r = runShellCommand("", "ls /proc/$$/fd | tr '\\n' ' '", 5);
    ::close(leaked);
    EXPECT_EQ(r.output, "0 1 2 ");
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> words = {"a b",  "it's",       "$(touch pwned)", "`id`",
                                            "x\"y", "semi;colon", "line\nbreak",    ""};
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), words.begin(), words.end());
    ShellResult direct = runProgram(workspace, argv, 5);
    std::string expected;
    for (const auto& w : words) expected += "[" + w + "]";
    EXPECT_EQ(direct.exitCode, 0);
    EXPECT_EQ(direct.output, expected);

    // The same words quoted into a shell line arrive as they were.
    std::string line = "printf '[%s]'";
    for (const auto& w : words) line += " " + shellQuote(w);
    ShellResult viaShell = runShellCommand(workspace, line, 5);
    EXPECT_EQ(viaShell.output, expected);
    EXPECT_FALSE(std::filesystem::exists(workspace + "/pwned"));
}

TEST_F(ProcessRunnerTest, ShellQuoteForms) {
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("abc"), "'abc'");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

TEST_F(ProcessRunnerTest, ConcurrencyRunsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 5; ++i) {
                const std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                ShellResult r = runShellCommand("", "echo " + word, 20);
                if (r.output != word + "\n" || r.exitCode != 0) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kelvox
