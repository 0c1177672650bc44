/*
 * Exercises the process runner: runShellCommand and runProgram return a ShellResult with exit
 * code, merged output and a time-out flag, while spawnProcess, collectChild, signalChild and
 * terminateRunningChildren are the lower-level calls beneath them. Helpers at the top read /proc
 * and call waitpid so tests can prove that no child, and no live member of a child's process
 * group, is left after a run. Tests cover exit codes, start failures, output capping, time-outs
 * that kill whole groups, inherited descriptors and signal state, quoting, PATH search and runs
 * from several threads. Several commands print $$, and the tests use that pid as the id of the
 * command's process group.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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
    // waitpid(-1) fails with ECHILD only when no child exists at all; a running child gives 0 and
    // a finished one its pid, both false here.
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
        // Only entries named by digits alone are processes; the rest of /proc is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(entry.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // pid (comm) state ppid pgrp ...
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Skips ") " so the stream starts at the state letter.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        // Z (zombie) and X (dead) are processes that have already ended, so they are not counted.
        if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

// Waits (bounded) until `path` exists and returns the number written in it.
std::optional<int> waitForPidFile(const std::string& path) {
    // 200 tries 50 ms apart bound the wait to about ten seconds.
    for (int i = 0; i < 200; ++i) {
        std::ifstream f(path);
        int pid = 0;
        // A missing, empty or zero reading is not a pid, so the loop tries again.
        if (f >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

SpawnRequest requestFor(std::vector<std::string> argv) {
    SpawnRequest request;
    request.argv = std::move(argv);
    return request;
}

bool waitUntilGroupGone(int pgid) {
    // 100 polls 50 ms apart give the group about five seconds to die.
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
    // A signal death reports -1 rather than a shell status, and "exit 300" reports 44 because the
    // status keeps only 300 mod 256.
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
    // After every row, each child the runner started has also been reaped.
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ProcessRunnerTest, StartFailuresGive127) {
    // A missing working folder gives 127 with no output, the same code as a command the shell
    // cannot find, whose message is kept in the output.
    ShellResult missingDir = runShellCommand(workspace + "/no/such/dir", "echo hi", 5);
    EXPECT_EQ(missingDir.exitCode, 127);
    EXPECT_EQ(missingDir.output, "");

    ShellResult missingCommand = runShellCommand("", "no-such-command-kelvox", 5);
    EXPECT_EQ(missingCommand.exitCode, 127);
    EXPECT_NE(missingCommand.output.find("no-such-command-kelvox"), std::string::npos);

    ShellResult missingProgram = runProgram("", {"no-such-program-kelvox", "x"}, 5);
    EXPECT_EQ(missingProgram.exitCode, 127);
    EXPECT_FALSE(missingProgram.timedOut);

    // An empty argument list starts nothing and gives -1, not 127.
    ShellResult empty = runProgram("", {}, 5);
    EXPECT_EQ(empty.exitCode, -1);
    EXPECT_EQ(empty.output, "");
}

TEST_F(ProcessRunnerTest, LargeOutputArrivesWhole) {
    // About 589 000 bytes, more than a pipe holds, so output must be read while the child still
    // writes or it would stall until the 30 s limit.
    ShellResult r = runShellCommand("", "seq 1 100000", 30);
    std::string expected;
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, expected);
}

TEST_F(ProcessRunnerTest, OutputIsCappedWithMarker) {
    const std::size_t cap = kShellOutputCap;
    // Exactly the cap is kept whole with no marker.
    ShellResult exact = runShellCommand("", "head -c " + std::to_string(cap) + " /dev/zero", 60);
    EXPECT_EQ(exact.exitCode, 0);
    EXPECT_EQ(exact.output.size(), cap);

    // The child is not stalled by the cap: it writes everything and exits by itself.
    ShellResult over =
        runShellCommand("", "head -c " + std::to_string(cap + 100000) + " /dev/zero; echo done >&2", 60);
    EXPECT_EQ(over.exitCode, 0);
    EXPECT_FALSE(over.timedOut);
    // Past the cap the first cap bytes are kept and the marker appended; the rest, including
    // "done" from standard error, is dropped.
    ASSERT_EQ(over.output.size(), cap + kShellOutputTruncatedMarker.size());
    EXPECT_EQ(over.output.substr(cap), kShellOutputTruncatedMarker);
}

TEST_F(ProcessRunnerTest, TimeOutStopsTheCommand) {
    // Zero and negative time-outs are not taken as unlimited: each still ends as timed out well
    // before the sleep would.
    for (int timeout : {1, 0, -5}) {
        SCOPED_TRACE(timeout);
        auto start = Clock::now();
        ShellResult r = runShellCommand("", "echo started; sleep 10", timeout);
        // Six seconds leaves room above the 1 s limit while staying far below the 10 s sleep.
        EXPECT_LT(secondsSince(start), 6.0);
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_EQ(r.output, "started\n");  // output read before the deadline is kept
    }
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ProcessRunnerTest, TimeOutKillsTheWholeGroup) {
    // The pipeline gives the shell two children; the group must be gone afterwards, so killing the
    // shell alone would fail this check.
    ShellResult r = runShellCommand("", "echo $$; sleep 60 | cat", 1);
    ASSERT_TRUE(r.timedOut);
    const int pgid = std::stoi(r.output);
    EXPECT_TRUE(waitUntilGroupGone(pgid)) << "a process of the command survived the time-out";

    // The same holds for runProgram through "sh -c".
    ShellResult program = runProgram("", {"sh", "-c", "echo $$; sleep 60 | cat"}, 1);
    ASSERT_TRUE(program.timedOut);
    EXPECT_TRUE(waitUntilGroupGone(std::stoi(program.output)));
}

TEST_F(ProcessRunnerTest, BackgroundChildDoesNotHoldTheCall) {
    auto start = Clock::now();
    // The background sleep inherits the output pipe, so waiting for that pipe to close would hold
    // the call for 60 s; the test wants it back in under 10.
    ShellResult r = runShellCommand("", "echo $$; sleep 60 & echo hi", 30);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    // The first line is the shell's pid; what follows is the command's own output.
    auto newline = r.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.output.substr(newline + 1), "hi\n");
    ::kill(-std::stoi(r.output), SIGKILL);  // the background sleep is ours to clean up
}

TEST_F(ProcessRunnerTest, ChildGetsOnlyStandardDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Descriptors 0 to 2 are taken, so a new one is at least 3.
    ASSERT_GE(leaked, 3);
    // The shell lists its own descriptors; "0 1 2 " means the open descriptor above was not passed
    // on.
    ShellResult r = runShellCommand("", "ls /proc/$$/fd | tr '\\n' ' '", 5);
    ::close(leaked);
    EXPECT_EQ(r.output, "0 1 2 ");
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheProgramUnchanged) {
    // Spaces, quotes, command substitution, a newline and the empty word must each arrive as one
    // argument; the empty word must still print "[]".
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
    // Had any word been run by a shell, "$(touch pwned)" would have made this file.
    EXPECT_FALSE(std::filesystem::exists(workspace + "/pwned"));
}

TEST_F(ProcessRunnerTest, ShellQuoteForms) {
    // Each word is wrapped in single quotes and each ' inside becomes '\'' (close, escaped quote,
    // reopen), so "it's" becomes 'it'\''s'.
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("abc"), "'abc'");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

TEST_F(ProcessRunnerTest, ConcurrencyRunsKeepTheirOwnOutput) {
    // Each thread counts failures in its own slot, so no lock is needed and the failing thread is
    // named.
    std::vector<std::thread> threads;
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 5; ++i) {
                const std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                ShellResult r = runShellCommand("", "echo " + word, 20);
                // A mismatch would mean a run received another run's output or lost its own.
                if (r.output != word + "\n" || r.exitCode != 0) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(ProcessRunnerTest, ProgramsAreFoundAsTheShellFindsThem) {
    // The first "tool" on PATH cannot be executed; the second is a script
    // without "#!", which the shell runs.
    std::filesystem::create_directories(workspace + "/a");
    // a/tool is left without an execute bit, so the search must pass over it and go on to b.
    std::filesystem::create_directories(workspace + "/b");
    test::writeTextFile(workspace + "/a/tool", "echo from a\n");
    test::writeTextFile(workspace + "/b/tool", "echo from b \"$1\"\n");
    // b/tool can be executed but has no "#!"; finding it "as the shell does" means running it with
    // the shell, which prints "from b" and its argument.
    std::filesystem::permissions(workspace + "/b/tool", std::filesystem::perms::owner_all);
    ::setenv("PATH", (workspace + "/a:" + workspace + "/b:/usr/bin:/bin").c_str(), 1);

    // The argument "x y" arrives as one word, shown by $1 holding both parts.
    ShellResult r = runProgram("", {"tool", "x y"}, 5);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "from b x y\n");
}

TEST_F(ProcessRunnerTest, SpawnFailuresLeaveNothingBehind) {
    test::writeTextFile(workspace + "/plain", "not a program\n");
    struct Case {
        SpawnRequest request;
        const char* step;
        int error;
        bool childFailed;
    };
    // A failure inside the child sets childFailed and a `what` starting with the failing step; an
    // empty request fails with EINVAL before any child exists.
    SpawnRequest missingFolder = requestFor({"true"});
    missingFolder.cwd = workspace + "/missing";
    SpawnRequest badDescriptor = requestFor({"true"});
    // 9999 is not an open descriptor, so duplicating it in the child fails with EBADF.
    badDescriptor.stdoutFd = 9999;
    const Case cases[] = {
        {requestFor({"no-such-program-kelvox"}), "exec", ENOENT, true},
        {requestFor({workspace + "/plain"}), "exec", EACCES, true},
        {missingFolder, "chdir", ENOENT, true},
        {badDescriptor, "dup", EBADF, true},
        {SpawnRequest{}, "spawn", EINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Every row must give pid -1, so no failed spawn hands back a child to wait for.
        SpawnResult r = spawnProcess(c.request);
        EXPECT_EQ(r.pid, -1);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.childFailed, c.childFailed);
        // rfind at position 0 tests that `what` begins with the step name.
        EXPECT_EQ(r.what.rfind(c.step, 0), 0u) << r.what;
    }
    // Failed children were reaped inside spawnProcess, since none is left to the caller.
    EXPECT_TRUE(noChildrenLeft());
}

TEST_F(ProcessRunnerTest, ChildStartsWithCleanSignalState) {
    // The caller's blocked signals do not reach the child; ignored ones stay
    // ignored, except SIGPIPE.
    sigset_t block, previousMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // The mask is blocked on this thread only and restored after the run, so it cannot leak into
    // later tests.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previousMask), 0);
    struct sigaction ignore = {};
    struct sigaction oldPipe = {};
    struct sigaction oldUsr2 = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGUSR2, &ignore, &oldUsr2);

    // Whatever this process inherited as ignored stays so too.
    unsigned long long ignored = 0;
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    // Signal n sits at bit n-1 of SigIgn; SIGPIPE's bit is cleared because the child gets it back
    // as default.
    ignored &= ~(1ULL << (SIGPIPE - 1));
    char expectedIgnored[32];
    // /proc prints SigIgn as 16 hex digits, so the expected value is formatted the same way.
    std::snprintf(expectedIgnored, sizeof expectedIgnored, "%016llx", ignored);

    // grep reads its own status file, so the output shows the child's signal state, not this
    // process's.
    ShellResult r = runProgram("", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5);

    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    // SigBlk all zeros shows the blocked SIGTERM did not reach the child.
    EXPECT_EQ(r.output, std::string("SigBlk:\t0000000000000000\nSigIgn:\t") + expectedIgnored + "\n");
    // SIGUSR2, ignored by this test, is in the expected mask, so ignored signals other than
    // SIGPIPE stay ignored in the child.
    EXPECT_NE(ignored & (1ULL << (SIGUSR2 - 1)), 0u);
}

// Kills `pid` with SIGKILL and collects it, unless already done.
struct ChildGuard {
    // A pid of zero or less disarms the guard; tests set -1 once they have collected the child
    // themselves.
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid <= 0) return;
        signalChild(pid, SIGKILL);
        int status = 0;
        // true waits for the child to end, as the call below that must return Ended; false only
        // polls and may return Running.
        collectChild(pid, status, true);
    }
};

TEST_F(ProcessRunnerTest, CommandDiesWhenKelvoxIsKilled) {
    // The helper runs the command through the runner, as kelvox would; the
    // command tells us its pid (its group's id) and then waits.
    const std::string pidFile = workspace + "/pid";
    SpawnRequest request;
    // The pid goes to pid.tmp and is then renamed, so the file is never read half-written; exec
    // makes sleep keep that pid and group.
    request.argv = {KELVOX_TEST_PROGRAM_process_runner_helper,
                    "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 60"};
    request.cwd = workspace;
    SpawnResult helper = spawnProcess(request);
    ASSERT_GT(helper.pid, 0) << helper.what;
    ChildGuard guard{helper.pid};

    std::optional<int> command = waitForPidFile(pidFile);
    ASSERT_TRUE(command) << "the helper's command did not start";
    // Exactly one live member, the exec'd sleep, confirms that the printed pid names the command's
    // group.
    ASSERT_EQ(liveMembersOfGroup(*command), 1);

    ::kill(helper.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(collectChild(helper.pid, status, true), ChildState::Ended);
    guard.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    const bool gone = waitUntilGroupGone(*command);
    // Kills a surviving group so it does not outlast the test.
    if (!gone) ::kill(-*command, SIGKILL);
    EXPECT_TRUE(gone) << "the command outlived the process that started it";
}

TEST_F(ProcessRunnerTest, ChildOutlivesTheThreadThatStartedIt) {
    SpawnResult spawned;
    // The starting thread ends before the child does; the child must still run to its own exit 7.
    std::thread starter([&] { spawned = spawnProcess(requestFor({"sh", "-c", "sleep 1; exit 7"})); });
    starter.join();
    ASSERT_GT(spawned.pid, 0) << spawned.what;
    ChildGuard guard{spawned.pid};

    int status = 0;
    ChildState state = ChildState::Running;
    // Polls without blocking, 200 times 50 ms apart, until the child is collected.
    for (int i = 0; i < 200 && state == ChildState::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = collectChild(spawned.pid, status, false);
    }
    ASSERT_EQ(state, ChildState::Ended);
    guard.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Once collected the child's pid is no longer signalled, so signalChild returns false.
    EXPECT_FALSE(signalChild(spawned.pid, SIGTERM));  // collected children are out of reach
}

TEST_F(ProcessRunnerTest, ConcurrencyTerminateStopsRunningCommands) {
    constexpr int kRuns = 3;
    std::vector<ShellResult> results(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([this, i, &results] {
            // The workspace path is quoted so any character in it reaches the shell as one word.
            const std::string file = shellQuote(workspace + "/pid" + std::to_string(i));
            results[i] = runShellCommand(
                "", "echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file + "; sleep 60 | cat", 60);
        });
    }
    std::vector<std::optional<int>> groups;
    for (int i = 0; i < kRuns; ++i) groups.push_back(waitForPidFile(workspace + "/pid" + std::to_string(i)));
    // Returns how many running commands it signalled: all three here, and zero on the second call
    // once they have ended.
    const int signalled = terminateRunningChildren();
    const auto start = Clock::now();
    for (auto& t : threads) t.join();

    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(signalled, kRuns);
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        // A stopped run reports -1 without timedOut, which tells it apart from a time-out.
        EXPECT_EQ(results[i].exitCode, -1);
        EXPECT_FALSE(results[i].timedOut);
        ASSERT_TRUE(groups[i]);
        EXPECT_TRUE(waitUntilGroupGone(*groups[i]));
    }
    EXPECT_EQ(terminateRunningChildren(), 0);
    EXPECT_TRUE(noChildrenLeft());
}

}  // namespace
}  // namespace kelvox
