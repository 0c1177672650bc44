// Agent-loop benchmark: the real kelvox binary answers a scripted session of
// 20 model turns (19 turns that each call run_shell with `true`, then a final
// answer) against the in-process fake xAI server, which answers at once.
// Reports wall time, CPU time (user + system of the child) and peak memory
// per run and per turn, and the time from start to the first model request.
//
//   agent_loop_bench [runs]      (default 5)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

using namespace kelvox::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurns = 20;

struct RunFigures {
    double wallMs = 0;
    double cpuMs = 0;
    double firstRequestMs = 0;
    long peakKb = 0;
    int exitCode = -1;
};

void scriptSession(FakeXaiServer& server) {
    for (int i = 0; i + 1 < kTurns; ++i) {
        FakeTurn turn;
        turn.toolCalls.push_back(
            FakeToolCall{"call_" + std::to_string(i), "run_shell", {R"({"command":"true"})"}, -1});
        turn.usage = FakeUsage{1000, 10, 900, 0};
        server.pushTurn(turn);
    }
    FakeTurn last;
    last.text = {"All done."};
    server.pushTurn(last);
}

RunFigures runOnce(const std::string& workspace) {
    FakeXaiServer server;
    scriptSession(server);
    const std::string base = server.baseUrl();
    RunFigures fig;
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::setenv("KELVOX_XAI_BASE_URL", base.c_str(), 1);
        ::setenv("XAI_API_KEY", "bench-key", 1);
        const std::string bin = kelvoxBinary();
        ::execl(bin.c_str(), bin.c_str(), "-t", "benchmark task", "--mode", "agent", "-d", workspace.c_str(),
                "--non-interactive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::thread watcher([&] {
        if (server.waitForRequests(1, std::chrono::seconds(30))) {
            fig.firstRequestMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
    });
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    fig.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    watcher.join();
    fig.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    fig.peakKb = usage.ru_maxrss;
    fig.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::size_t modelRequests = 0;
    for (const auto& r : server.requests()) modelRequests += r.method == "POST" ? 1 : 0;
    if (modelRequests != static_cast<std::size_t>(kTurns)) fig.exitCode = -2;
    return fig;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string root = makeTempDir("kelvox-bench");
    const std::string home = root + "/home";
    const std::string workspace = root + "/ws";
    // Figures of the last failed run help to see why.
    (void)0;
    ::mkdir(home.c_str(), 0700);
    ::mkdir(workspace.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    // A fresh model cache, as after the first run of the day: no model-list requests.
    ::mkdir((home + "/.kelvox").c_str(), 0700);
    writeTextFile(home + "/.kelvox/models-cache.json",
                  R"([{"id":"veda-4-1-reasoning","reasoning":true,"max_tokens":81920}])");

    std::printf("%-5s %10s %10s %12s %12s %14s %10s\n", "run", "wall ms", "cpu ms", "wall/turn", "cpu/turn",
                "first req ms", "peak MB");
    double wallSum = 0, cpuSum = 0, firstSum = 0;
    long peakMax = 0;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        RunFigures f = runOnce(workspace);
        if (f.exitCode != 0) ++failures;
        wallSum += f.wallMs;
        cpuSum += f.cpuMs;
        firstSum += f.firstRequestMs;
        peakMax = std::max(peakMax, f.peakKb);
        std::printf("%-5d %10.1f %10.1f %12.2f %12.2f %14.1f %10.1f%s\n", i + 1, f.wallMs, f.cpuMs,
                    f.wallMs / kTurns, f.cpuMs / kTurns, f.firstRequestMs, f.peakKb / 1024.0,
                    f.exitCode == 0 ? "" : "  (failed)");
    }
    std::printf("mean  %10.1f %10.1f %12.2f %12.2f %14.1f %10.1f (max)\n", wallSum / runs, cpuSum / runs,
                wallSum / runs / kTurns, cpuSum / runs / kTurns, firstSum / runs, peakMax / 1024.0);
    removeTree(root);
    return failures == 0 ? 0 : 1;
}
