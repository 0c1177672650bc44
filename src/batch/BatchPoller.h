#pragma once
// BatchPoller: the process-wide background worker that keeps the `batches`
// table in step with the xAI batch API. About every 30 s (first after about
// 5 s), and at once when nudged, one cycle reads the state of up to 100 open
// ('processing') batches, those checked longest ago first, writes counts, cost
// and expiry back, and for a finished batch fetches every result page once and
// stores the results with the final state ("complete" or "cancelled"). A batch
// whose results could not all be read stays open and is tried again in a
// later cycle; a partial result set is never stored.
//
// The server sets the auth source (key and batch base URL, resolved anew for
// each cycle) and starts the poller; it stops it after listening ends. Cycles
// never overlap (cycleMutex_). pollNow() runs one cycle on a short-lived
// thread and returns at once; it does nothing while the poller is stopped.
// stop() wakes the loop at once, waits for the cycle under way (a cycle checks
// the stop request between batches) and for nudged cycles, and drops the auth
// source, so nothing reaches the server's settings after it returns.
//
// Intervals go through scaledInterval(). Failures are logged ("[batch]"
// lines on the process-wide logger), never thrown. Any thread may call any
// member.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/StopToken.h"

namespace kelvox {

struct BatchAuth {
    std::string apiKey;   // empty: nothing is sent
    std::string baseUrl;  // batch API base, e.g. "<xAI base>/v1"
};

class BatchPoller {
public:
    using AuthSource = std::function<BatchAuth()>;

    static BatchPoller& instance();

    BatchPoller() = default;
    ~BatchPoller();
    BatchPoller(const BatchPoller&) = delete;
    BatchPoller& operator=(const BatchPoller&) = delete;

    // Where each cycle takes its key and base URL; an empty source makes
    // every cycle end at once. Must stay callable until stop() returns.
    void setAuthSource(AuthSource source);
    void start();
    void stop();
    bool running() const { return running_.load(); }
    void pollNow();
    // One cycle on the calling thread (the loop and the nudges use it).
    void pollOnce();

    // Cycle size and the bound on result pages of one batch.
    static constexpr int kBatchesPerCycle = 100;
    static constexpr int kResultsPageSize = 100;
    static constexpr int kMaxResultPages = 10000;

private:
    void runLoop();
    void runCycle();
    BatchAuth currentAuth();
    // Every result page of a batch as the compact snapshot text, with the sum
    // of the results' costs; false (reason in `error`) when a page failed, a
    // page token repeated or the page bound was reached.
    bool snapshotResults(const BatchAuth& auth, const std::string& batchId, std::string& resultsJson,
                         std::int64_t& costTicks, std::string& error);

    std::mutex sourceMutex_;  // guards source_; held while the source is called
    AuthSource source_;

    std::mutex cycleMutex_;  // held for the whole of every cycle
    std::thread thread_;     // the loop; touched only by start() and stop()
    std::mutex lifeMutex_;   // serialises start() and stop()
    std::atomic<bool> running_{false};
    StopToken stop_;

    std::mutex nudgeMutex_;  // guards nudgesInFlight_
    std::condition_variable nudgesDone_;
    int nudgesInFlight_ = 0;
    std::atomic<bool> nudgeQueued_{false};  // a nudge waits for the cycle lock
};

}  // namespace kelvox
