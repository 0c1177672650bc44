#include "server/WorkerPool.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace kelvox {

std::size_t WorkerPool::defaultMinThreads() {
    unsigned hardware = std::thread::hardware_concurrency();
    return std::max<std::size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(1, std::max(minThreads, maxThreads))) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, minThreads); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        // Each idle worker takes one task; add a worker for any task left over.
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                spdlog::warn("HTTP worker pool cannot grow beyond {} threads: {}", threads_.size(), e.what());
            }
        }
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void WorkerPool::work() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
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
    }
}

}  // namespace kelvox
