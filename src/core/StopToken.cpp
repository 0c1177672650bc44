/*
 * Provides a stop flag that background loops wait on, plus a process-wide divisor that shortens
 * loop intervals. A loop sleeps in waitFor on the condition variable until its interval passes or
 * requestStop sets the flag. The divisor comes from a test override when one is at least 1,
 * otherwise from the environment, which is read once.
 */
#include "core/StopToken.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace kelvox {

namespace {

// 0 means no override; loopTimeScale ignores any value below 1.
std::atomic<double> scaleOverride{0.0};

double scaleFromEnvironment() {
    const char* text = std::getenv("KELVOX_LOOP_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The text must parse in full and lie in [1, 1e6], otherwise the scale is 1. The negated
    // comparison also rejects NaN.
    if (end == text || *end != '\0' || !(value >= 1.0) || value > 1e6) return 1.0;
    return value;
}

}  // namespace

void StopToken::requestStop() {
    {
        // The store happens under the mutex so that a waiter between its predicate check and its
        // sleep cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

bool StopToken::waitFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A duration of zero or less just reports the current flag without waiting.
    if (duration.count() > 0) {
        cv_.wait_for(lock, duration, [this] { return stop_.load(std::memory_order_acquire); });
    }
    return stop_.load(std::memory_order_acquire);
}

void StopToken::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(false, std::memory_order_release);
}

double loopTimeScale() {
    const double forced = scaleOverride.load();
    if (forced >= 1.0) return forced;
    static const double fromEnvironment = scaleFromEnvironment();
    return fromEnvironment;
}

void setLoopTimeScaleForTesting(double scale) {
    scaleOverride.store(scale);
}

std::chrono::milliseconds scaledInterval(std::chrono::milliseconds normal) {
    const double scale = loopTimeScale();
    if (scale <= 1.0 || normal.count() <= 0) return normal;
    // For example, 5000 ms at scale 10 gives 500 ms. 5 ms at scale 10 gives 0, which is raised to
    // 1 ms.
    auto scaled = static_cast<long long>(static_cast<double>(normal.count()) / scale);
    return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

}  // namespace kelvox
