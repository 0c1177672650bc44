#pragma once
// The HTTP server's worker pool. Every connection holds a worker for as long
// as it is open (a keep-alive connection, a server-sent-event stream), so a
// fixed pool would let a handful of open streams starve every other route.
// This pool starts with `minThreads` workers and adds one whenever a task
// arrives while no worker is free, up to `maxThreads`; beyond that, tasks wait
// in order. Workers stay until shutdown.
//
// Thread-safe. An exception escaping a task is logged and the worker goes on.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvox {

class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(std::size_t minThreads, std::size_t maxThreads);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs the tasks already queued, then joins every worker. Tasks enqueued
    // afterwards are dropped.
    void shutdown() override;

    std::size_t threadCount() const;

    // The pool the server uses: the library's default size to start with,
    // room for many long-lived streams on top.
    static constexpr std::size_t kMaxThreads = 256;
    static std::size_t defaultMinThreads();

private:
    void work();

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;  // workers waiting for a task
    bool stopping_ = false;
    const std::size_t maxThreads_;
};

}  // namespace kelvox
