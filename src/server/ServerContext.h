#pragma once
// What the HTTP server shares with its route files.
//
// `LiveServeConfig` is the running server's settings record. Many threads read
// it while the settings routes change it, so it is only reached through a
// copy (`snapshot`) or a change made under its lock (`update`). Anything that
// outlives a request (chat workers, sub-agents, pollers) keeps its own
// snapshot, never a pointer into the record.
//
// `AskUserState` is the exchange through which the agent's question reaches
// the browser and the answer comes back: the asking side sets `pending` and
// `question` under `mutex` and waits on `cv` until `answered` is set or the
// chat's cancel flag is raised; the answering side sets `answer` and
// `answered` under `mutex` and notifies all waiters.
//
// `ServerState` is what the server object owns for its routes: the HTTP
// library's server and the small chat state. Its address never changes while
// the server lives, so pointers into it stay valid.
//
// `ServerContext` is a plain record of non-owning pointers into the server,
// built once when the routes are set up and passed by value to every
// `register...Routes` function. The pointers stay valid as long as the server
// object lives; route handlers never outlive it.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "server/ConnectionGuard.h"
#include "server/ExactRoutes.h"

namespace kelvox {

class MasterKeyManager;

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

struct AskUserState {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;    // guarded by mutex
    std::string question;    // guarded by mutex
    std::string answer;      // guarded by mutex
    bool answered = false;   // guarded by mutex
};

// Work the server's stop must end first (the chat runs): a route file adds
// its hook once while routes are set up; the stop calls every hook, in the
// order added, before the listener closes. A hook must not block for long.
class StopHooks {
public:
    void add(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hooks_.push_back(std::move(hook));
    }
    void runAll() {
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hooks = hooks_;
        }
        for (auto& hook : hooks) hook();
    }

private:
    std::mutex mutex_;  // guards hooks_
    std::vector<std::function<void()>> hooks_;
};

struct ServerState {
    std::atomic<bool> chatCancelled{false};
    std::atomic<bool> chatBusy{false};
    std::atomic<std::uint64_t> sessionPromptTokens{0};
    std::atomic<std::uint64_t> sessionCompletionTokens{0};
    AskUserState askUser;
    StopHooks stopHooks;
    ExactRoutes exactRoutes;
    // Last, so it goes first: its handlers own the chat runs, which use the
    // fields above until the handlers' destruction has joined them.
    GuardedHttpServer server;
};

struct ServerContext {
    LiveServeConfig* config = nullptr;
    MasterKeyManager* keyManager = nullptr;
    std::atomic<bool>* chatCancelled = nullptr;
    std::atomic<bool>* chatBusy = nullptr;
    std::atomic<std::uint64_t>* sessionPromptTokens = nullptr;
    std::atomic<std::uint64_t>* sessionCompletionTokens = nullptr;
    // Written once before the server listens; 0 until then.
    const std::atomic<int>* actualPort = nullptr;
    AskUserState* askUser = nullptr;
    // Null where no server stops the routes (tests of one route file).
    StopHooks* stopHooks = nullptr;
    // Where the polled GET routes go (registerExactGet); none in route tests.
    ExactRoutes* exactRoutes = nullptr;
};

}  // namespace kelvox
