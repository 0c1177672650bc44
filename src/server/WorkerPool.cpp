#include "server/WorkerPool.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace kelvox {

std::size_t WorkerPool::defaultMinThreads() {
    unsigned hardware = std::thread::hardware_concurrency();
    return std::max<std::size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : minThreads_(std::max<std::size_t>(1, minThreads)),
      maxThreads_(std::max(minThreads_, maxThreads)),
      idleTime_(std::max(idleTime, std::chrono::milliseconds(1))) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < minThreads_; ++i) addWorker();
}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::addWorker() {
    // The worker needs its own place in the list to leave it; it cannot run
    // before the caller lets go of the lock.
    Worker self = threads_.emplace(threads_.end());
    try {
        *self = std::thread([this, self] { work(self); });
    } catch (...) {
        threads_.erase(self);
        throw;
    }
}

void WorkerPool::enqueue(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        ended.swap(ended_);
        tasks_.push_back(std::move(task));
        // Each idle worker takes one task; add a worker for any task left over.
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            try {
                addWorker();
            } catch (const std::system_error& e) {
                spdlog::warn("HTTP worker pool cannot grow beyond {} threads: {}", threads_.size(), e.what());
            }
        }
    }
    wake_.notify_one();
    // Each of them has only its return left to run.
    for (auto& thread : ended) thread.join();
}

void WorkerPool::shutdown() {
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    joinEnded();
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::unjoinedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_.size();
}

void WorkerPool::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_.empty()) return;
        ended.swap(ended_);
    }
    // Each of them has only its return left to run.
    for (auto& thread : ended) thread.join();
}

void WorkerPool::work(Worker self) {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            const bool woken =
                wake_.wait_for(lock, idleTime_, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (!woken) {
                // A quiet spell after work: the memory the requests used is
                // free now, but the allocator keeps it unless asked to hand
                // it back. One worker asks, once per spell.
                const bool trim = ranSinceTrim_.exchange(false);
                // Workers that ended before have only their return left; an
                // ended thread keeps its stack until it is joined, so they
                // are joined now rather than at the next task.
                std::vector<std::thread> ended;
                ended.swap(ended_);
                if (threads_.size() <= minThreads_) {
                    lock.unlock();
                    for (auto& thread : ended) thread.join();
                    if (trim) ::malloc_trim(0);
                    continue;
                }
                // Idle beyond the minimum: leave the list, to be joined by
                // whoever comes next.
                ended_.push_back(std::move(*self));
                threads_.erase(self);
                // The last one out asks again: what the workers that left
                // after the first ask freed is handed back too.
                const bool lastOut = threads_.size() <= minThreads_;
                lock.unlock();
                for (auto& thread : ended) thread.join();
                if (trim || lastOut) ::malloc_trim(0);
                return;
            }
            if (tasks_.empty()) return;  // stopping, nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::error("HTTP worker: a request ended with an exception: {}", e.what());
        } catch (...) {
            spdlog::error("HTTP worker: a request ended with an unknown exception");
        }
        // Marked at the end: a task (a kept-alive connection) can outlast
        // another worker's quiet spell, and what it freed is trimmed after.
        ranSinceTrim_.store(true, std::memory_order_relaxed);
    }
}

}  // namespace kelvox
