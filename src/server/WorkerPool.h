#pragma once
// The HTTP server's worker pool. Every connection holds a worker for as long
// as it is open (a keep-alive connection, a server-sent-event stream), so a
// fixed pool would let a handful of open streams starve every other route.
// This pool starts with `minThreads` workers and adds one whenever a task
// arrives while no worker is free, up to `maxThreads`; beyond that, tasks wait
// in order. A worker beyond `minThreads` that finds no task for `idleTime`
// ends, so the threads and memory a burst or a round of streams took come
// back; after such a quiet spell that followed work, the freed heap memory is
// handed back to the system (once per spell).
//
// Thread-safe. An exception escaping a task is logged and the worker goes on.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvox {

class WorkerPool : public httplib::TaskQueue {
public:
    // How long a worker beyond the minimum waits for a task before it ends.
    static constexpr std::chrono::milliseconds kIdleTime{5000};

    WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idleTime = kIdleTime);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs the tasks already queued, then joins every worker. Tasks enqueued
    // afterwards are dropped.
    void shutdown() override;

    // Workers alive now (ended idle workers no longer count).
    std::size_t threadCount() const;
    // Workers that ended and are not joined yet (for tests): the next worker
    // to end or to find no task joins them.
    std::size_t unjoinedCount() const;

    // The pool the server uses: the library's default size to start with,
    // room for many long-lived streams on top.
    static constexpr std::size_t kMaxThreads = 256;
    static std::size_t defaultMinThreads();

private:
    using Worker = std::list<std::thread>::iterator;
    // Starts one more worker; the caller holds mutex_.
    void addWorker();
    void work(Worker self);
    // Joins the workers that ended idle; the caller does not hold mutex_.
    void joinEnded();

    std::atomic<bool> ranSinceTrim_{false};  // a task ended since the heap was last trimmed
    mutable std::mutex mutex_;               // guards everything below
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::list<std::thread> threads_;  // live workers
    std::vector<std::thread> ended_;  // workers that ended idle, not joined yet
    std::size_t idle_ = 0;            // workers waiting for a task
    bool stopping_ = false;
    const std::size_t minThreads_;
    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleTime_;
};

}  // namespace kelvox
