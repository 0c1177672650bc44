#pragma once
// What the HTTP server shares with its route files.
//
// `LiveServeConfig` (core/LiveServeConfig.h) is the running server's
// settings record.
//
// `AskUserState` is the exchange through which the agent's question reaches
// the browser and the answer comes back: the asking side sets `pending` and
// `question` under `mutex` and waits on `cv` until `answered` is set or the
// chat's cancel flag is raised; the answering side sets `answer` and
// `answered` under `mutex` and notifies all waiters.
//
// `StopHooks` is the work the server's stop must end first (the chat runs):
// a route file adds its hook once while routes are set up; the stop calls
// every hook, in the order added, before the listener closes. A hook must not
// block for long.
//
// `ServerContext` is a plain record of non-owning pointers into the server,
// built once when the routes are set up and passed by value to every
// `register...Routes` function. The pointers stay valid as long as the server
// object lives; route handlers never outlive it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/LiveServeConfig.h"

namespace kelvox {

class ExactRoutes;
class MasterKeyManager;

struct AskUserState {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;    // guarded by mutex
    std::string question;    // guarded by mutex
    std::string answer;      // guarded by mutex
    bool answered = false;   // guarded by mutex
};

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
