// Agent-loop benchmark: the real kelvox binary answers a scripted session of
// 20 model turns (19 turns that each make one tool call, then a final answer)
// against the in-process fake xAI server, which answers at once.
//
// Two kinds of session are run, alternating:
//   shell  each tool call is run_shell with a command that stamps its own
//          start and end (`date +%s%N`) into a file, so its run time is known;
//   read   each tool call is read_file of a small file: no process at all.
//
// Figures:
//   own ms/turn      kelvox's own time per tool turn: from the last byte of a
//                    model answer (the fake server notes when the stream's end
//                    marker went out) to the arrival of the next request, minus
//                    the tool command's own run time (shell sessions). The
//                    request's arrival is noted once its body is read, so
//                    sending the body counts as kelvox's time.
//   first req ms     from fork() of the binary to the arrival of the first
//                    model request.
//   exit ms          from the last byte of the final answer to the process'
//                    exit (saving, clean-up).
//   peak MB          max RSS of the kelvox process (wait4's rusage).
//   conns            distinct client ports the fake server saw.
//
// Aims (not checked): own time < 1 ms per turn, first request < 30 ms, peak
// memory < 20 MB, at most 2 connections.
//
//   agent_loop_bench [runs]      (default 6: three of each kind)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

using namespace kelvox::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurns = 20;
const char* const kChatPath = "/v1/chat/completions";

enum class Kind { Shell, Read };

const char* kindName(Kind kind) {
    return kind == Kind::Shell ? "shell" : "read";
}

struct RunFigures {
    std::vector<double> ownMs;  // one per tool turn
    double toolMs = 0;          // the shell commands' own time, summed
    double wallMs = 0;
    double cpuMs = 0;
    double firstRequestMs = 0;
    double exitMs = 0;
    long peakKb = 0;
    std::size_t connections = 0;
    std::string failure;  // empty when the run went as scripted
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string jsonString(const std::string& text) {
    return nlohmann::json(text).dump();
}

void scriptSession(FakeXaiServer& server, Kind kind, const std::string& stampFile) {
    for (int i = 0; i + 1 < kTurns; ++i) {
        std::string args;
        if (kind == Kind::Shell) {
            const std::string command = "date +%s%N >> " + stampFile + "; date +%s%N >> " + stampFile;
            args = R"({"command":)" + jsonString(command) + "}";
        } else {
            args = R"({"path":"notes.txt"})";
        }
        FakeTurn turn;
        turn.toolCalls.push_back(FakeToolCall{
            "call_" + std::to_string(i), kind == Kind::Shell ? "run_shell" : "read_file", {args}, -1});
        turn.usage = FakeUsage{1000, 10, 900, 0};
        server.pushTurn(turn);
    }
    FakeTurn last;
    last.text = {"All done."};
    server.pushTurn(last);
}

// The shell commands' own run times, in call order.
std::vector<double> readStamps(const std::string& stampFile) {
    std::ifstream in(stampFile);
    std::vector<long long> stamps;
    long long ns = 0;
    while (in >> ns) stamps.push_back(ns);
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < stamps.size(); i += 2) out.push_back((stamps[i + 1] - stamps[i]) / 1e6);
    return out;
}

RunFigures runOnce(Kind kind, const std::string& workspace, const std::string& stampFile) {
    ::unlink(stampFile.c_str());
    FakeXaiServer server;
    scriptSession(server, kind, stampFile);
    const std::string base = server.baseUrl();
    const std::string bin = kelvoxBinary();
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
        ::execl(bin.c_str(), bin.c_str(), "-t", "benchmark task", "--mode", "agent", "-d", workspace.c_str(),
                "--non-interactive", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto end = Clock::now();
    fig.wallMs = ms(end - start);
    fig.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    fig.peakKb = usage.ru_maxrss;
    fig.connections = server.connectionCount();
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exitCode != 0) fig.failure = "exit code " + std::to_string(exitCode);

    std::vector<RecordedRequest> model;
    for (auto& r : server.requests())
        if (r.method == "POST" && r.path == kChatPath) model.push_back(std::move(r));
    if (model.size() != static_cast<std::size_t>(kTurns)) {
        fig.failure = std::to_string(model.size()) + " model requests";
        return fig;
    }
    const std::vector<double> tools = kind == Kind::Shell ? readStamps(stampFile) : std::vector<double>{};
    if (kind == Kind::Shell && tools.size() != static_cast<std::size_t>(kTurns - 1)) {
        fig.failure = std::to_string(tools.size()) + " shell stamps";
        return fig;
    }
    fig.firstRequestMs = ms(model[0].receivedAt - start);
    for (int i = 0; i + 1 < kTurns; ++i) {
        if (!model[i].answeredAt) {
            fig.failure = "answer " + std::to_string(i + 1) + " not finished";
            return fig;
        }
        const double tool = tools.empty() ? 0.0 : tools[i];
        fig.toolMs += tool;
        fig.ownMs.push_back(ms(model[i + 1].receivedAt - *model[i].answeredAt) - tool);
    }
    if (model.back().answeredAt) fig.exitMs = ms(end - *model.back().answeredAt);
    return fig;
}

// Nearest-rank percentile of a non-empty list.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct KindTotals {
    std::vector<double> ownMs;
    std::vector<double> firstMs;
    std::vector<double> exitMs;
    std::vector<double> toolMs;  // per turn
    long peakKb = 0;
    std::size_t connections = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const std::string root = makeTempDir("kelvox-bench");
    const std::string home = root + "/home";
    const std::string workspace = root + "/ws";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(workspace.c_str(), 0755);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    // A fresh model cache, as after the first run of the day: no model-list requests.
    ::mkdir((home + "/.kelvox").c_str(), 0700);
    writeTextFile(home + "/.kelvox/models-cache.json",
                  R"([{"id":"veda-4-1-reasoning","reasoning":true,"max_tokens":81920}])");
    writeTextFile(workspace + "/notes.txt", "first line\nsecond line\nthird line\n");
    const std::string stampFile = root + "/stamps.txt";

    std::printf("%-4s %-6s %9s %9s %9s %9s %9s %9s %9s %8s %6s\n", "run", "kind", "wall ms", "cpu ms",
                "own med", "own max", "tool/turn", "first req", "exit ms", "peak MB", "conns");
    KindTotals totals[2];
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        const Kind kind = i % 2 == 0 ? Kind::Shell : Kind::Read;
        RunFigures f = runOnce(kind, workspace, stampFile);
        if (!f.failure.empty()) {
            ++failures;
            std::printf("%-4d %-6s failed: %s (wall %.1f ms)\n", i + 1, kindName(kind), f.failure.c_str(),
                        f.wallMs);
            continue;
        }
        KindTotals& t = totals[static_cast<int>(kind)];
        t.ownMs.insert(t.ownMs.end(), f.ownMs.begin(), f.ownMs.end());
        t.firstMs.push_back(f.firstRequestMs);
        t.exitMs.push_back(f.exitMs);
        t.toolMs.push_back(f.toolMs / (kTurns - 1));
        t.peakKb = std::max(t.peakKb, f.peakKb);
        t.connections = std::max(t.connections, f.connections);
        std::printf("%-4d %-6s %9.1f %9.1f %9.2f %9.2f %9.2f %9.1f %9.1f %8.1f %6zu\n", i + 1, kindName(kind),
                    f.wallMs, f.cpuMs, percentile(f.ownMs, 0.5), percentile(f.ownMs, 1.0),
                    f.toolMs / (kTurns - 1), f.firstRequestMs, f.exitMs, f.peakKb / 1024.0, f.connections);
    }

    std::printf("\nper kind, over all runs (%d tool turns per run):\n", kTurns - 1);
    std::printf("%-6s %9s %9s %9s %9s %11s %11s %9s %8s %6s\n", "kind", "own med", "own p90", "own max",
                "tool med", "first med", "first max", "exit med", "peak MB", "conns");
    for (Kind kind : {Kind::Shell, Kind::Read}) {
        const KindTotals& t = totals[static_cast<int>(kind)];
        if (t.ownMs.empty()) continue;
        std::printf("%-6s %9.2f %9.2f %9.2f %9.2f %11.1f %11.1f %9.1f %8.1f %6zu\n", kindName(kind),
                    percentile(t.ownMs, 0.5), percentile(t.ownMs, 0.9), percentile(t.ownMs, 1.0),
                    percentile(t.toolMs, 0.5), percentile(t.firstMs, 0.5), percentile(t.firstMs, 1.0),
                    percentile(t.exitMs, 0.5), t.peakKb / 1024.0, t.connections);
    }
    std::printf("aims: own < 1 ms/turn, first request < 30 ms, peak < 20 MB, conns <= 2\n");
    removeTree(root);
    return failures == 0 ? 0 : 1;
}
