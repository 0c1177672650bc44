#include "core/ThreadSet.h"

namespace kelvox {

void ThreadSet::takeFinishedLocked(std::vector<std::thread>& out) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->finished->load()) {
            out.push_back(std::move(it->thread));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadSet::start(std::function<void()> work) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    takeFinishedLocked(ended);
    // A finished thread has only its return left to run.
    for (auto& thread : ended) thread.join();
    std::thread thread([this, work = std::move(work), finished]() mutable {
        work();
        work = nullptr;
        // The threads that finished before this one are joined now: an
        // ended thread keeps its stack until then, and nothing may start
        // for a long time. This one is left to the next to finish or start.
        std::vector<std::thread> before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            takeFinishedLocked(before);
            finished->store(true);
        }
        for (auto& t : before) t.join();
    });
    entries_.push_back(Entry{std::move(thread), std::move(finished)});
}

std::size_t ThreadSet::unjoinedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void ThreadSet::joinAll() {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.swap(entries_);
    }
    for (Entry& entry : entries) entry.thread.join();
}

}  // namespace kelvox
