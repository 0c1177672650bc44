#pragma once
// Threads started for work that ends by itself, such as the producer of an
// event stream. Each start first joins the threads that have finished, so
// they do not pile up; joinAll waits for every one (the owner makes them end
// first). The destructor joins what is left. Thread-safe.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvox {

class ThreadSet {
public:
    ThreadSet() = default;
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() { joinAll(); }

    // Runs `work` on a thread of its own; `work` must not throw.
    void start(std::function<void()> work);
    void joinAll();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace kelvox
