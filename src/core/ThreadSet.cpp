#include "core/ThreadSet.h"

namespace kelvox {

void ThreadSet::start(std::function<void()> work) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    // A finished thread has only its return left to run.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    std::thread thread([work = std::move(work), finished] {
        work();
        finished->store(true);
    });
    entries_.push_back(Entry{std::move(thread), std::move(finished)});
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
