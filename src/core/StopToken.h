#pragma once
// The stop signal and the wait of a background loop (service ticks, pollers,
// the mesh cycle, relay polls).
//
// A loop waits between cycles with waitFor(); requestStop() wakes every
// waiter at once, so stopping a loop never waits out its interval. reset()
// makes a stopped token usable again for a new run of the loop.
//
// Loop intervals go through scaledInterval(): tests (in process, or a real
// binary started with KELVOX_LOOP_TIME_SCALE in its environment) shrink every
// loop's intervals and time-outs by one factor, so no test sleeps real
// seconds. The scale is read once per process; setLoopTimeScaleForTesting
// overrides it.
//
// Threads: any thread may call any member; the token's mutex guards `stop_`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvox {

class StopToken {
public:
    void requestStop();
    bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
    // Waits `duration` or until a stop is requested; true when stopped. The
    // duration is taken as given: scale it with scaledInterval first.
    bool waitFor(std::chrono::milliseconds duration);
    // Clears a requested stop, for the next run of the loop.
    void reset();

private:
    std::mutex mutex_;  // guards the wake-up of waiters on `cv_`
    std::condition_variable cv_;
    std::atomic<bool> stop_{false};
};

// `normal` divided by the loop time scale (at least 1 ms when `normal` is
// positive); `normal` itself when no scale is set.
std::chrono::milliseconds scaledInterval(std::chrono::milliseconds normal);
// The divisor in force: KELVOX_LOOP_TIME_SCALE (a number >= 1) or 1.
double loopTimeScale();
// Overrides the scale for this process (tests); 0 returns to the environment's.
void setLoopTimeScaleForTesting(double scale);

}  // namespace kelvox
