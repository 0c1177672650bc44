#pragma once
// Threads started for work that ends by itself, such as the producer of an
// event stream. A thread that finishes joins those that finished before it,
// and each start joins the one left, so ended threads (and their stacks) do
// not pile up; joinAll waits for every one (the owner makes them end first).
// The destructor joins what is left. Thread-safe.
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
    // Threads not joined yet (for tests): the running ones and at most one
    // that finished.
    std::size_t unjoinedCount() const;

private:
    // Moves the threads of finished entries to `out`; the caller holds mutex_.
    void takeFinishedLocked(std::vector<std::thread>& out);

    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace kelvox
