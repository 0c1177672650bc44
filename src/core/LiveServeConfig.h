#pragma once
// `LiveServeConfig` is the running server's settings record. Many threads read
// it while the settings routes change it, so it is only reached through a
// copy (`snapshot`) or a change made under its lock (`update`). Anything that
// outlives a request (chat workers, sub-agents, pollers) keeps its own
// snapshot, never a pointer into the record.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/Config.h"

namespace kelvox {

class LiveServeConfig {
public:
    LiveServeConfig() = default;
    explicit LiveServeConfig(ServeConfig config) : config_(std::move(config)) {}

    // A copy of the current settings.
    ServeConfig snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return config_;
    }

    // Calls `change(ServeConfig&)` under the lock and returns what it returns.
    // `change` must not call back into this record.
    template <typename Change>
    decltype(auto) update(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        return std::forward<Change>(change)(config_);
    }

    // Calls `look(const ServeConfig&)` under the lock, to read a few fields
    // without copying the whole record. `look` must not call back into it.
    template <typename Look>
    decltype(auto) read(Look&& look) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<Look>(look)(static_cast<const ServeConfig&>(config_));
    }

    // Rises with every update(): what was built from the settings stays
    // good while it is unchanged.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;  // guards config_
    ServeConfig config_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace kelvox
