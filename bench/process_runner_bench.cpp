// Process-runner benchmark: the time to run `true` through runShellCommand,
// first in a small idle process, then with a large touched heap spread over
// many threads (each thread allocates and touches its share, then waits), as
// in a long-running server. Starting a child must not get slower with the
// size of the parent's memory.
//
//   process_runner_bench [runs] [heap MiB] [threads]   (defaults 200, 1024, 64)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ProcessRunner.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double medianMs = 0;
    double p90Ms = 0;
    double meanMs = 0;
    double maxMs = 0;
    int failures = 0;
};

Figures measure(int runs) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(runs));
    Figures f;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        kelvox::ShellResult r = kelvox::runShellCommand("", "true", 10);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r.exitCode != 0) ++f.failures;
    }
    std::sort(ms.begin(), ms.end());
    f.medianMs = ms[ms.size() / 2];
    f.p90Ms = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    double sum = 0;
    for (double v : ms) sum += v;
    f.meanMs = sum / static_cast<double>(ms.size());
    f.maxMs = ms.back();
    return f;
}

void print(const char* label, const Figures& f) {
    std::printf("%-34s median %7.3f ms  p90 %7.3f ms  mean %7.3f ms  max %7.3f ms  failures %d\n", label,
                f.medianMs, f.p90Ms, f.meanMs, f.maxMs, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::size_t heapMiB = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1024;
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;

    measure(5);  // warm-up: page cache, lazy start-up
    print("small process, one thread", measure(runs));

    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool stop = false;
    const std::size_t share = (heapMiB << 20) / static_cast<std::size_t>(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::unique_ptr<char[]> block(new char[share]);
            std::memset(block.get(), 1, share);
            std::unique_lock lock(m);
            ++ready;
            cv.notify_all();
            cv.wait(lock, [&] { return stop; });
        });
    }
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready == threads; });
    }
    char label[64];
    std::snprintf(label, sizeof label, "%zu MiB touched, %d threads", heapMiB, threads);
    print(label, measure(runs));

    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& w : workers) w.join();
    return 0;
}
