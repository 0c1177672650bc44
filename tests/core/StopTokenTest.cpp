/*
 * Checks that requestStop ends a ten-minute waitFor promptly and before any loop cycle runs, that
 * reset clears the request, and that scaledInterval divides intervals by the test scale, with a
 * one-millisecond floor for nonzero values and a scale of 0 leaving them unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/StopToken.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;

TEST(StopTokenTest, StopWakesAWaitingLoopAtOnce) {
    StopToken token;
    int cycles = 0;
    std::thread loop([&] {
        while (!token.waitFor(10min)) ++cycles;
    });
    // The sleep lets the loop enter its ten-minute wait, so a join within 2s shows the stop woke
    // it rather than the timeout.
    std::this_thread::sleep_for(20ms);
    const auto asked = std::chrono::steady_clock::now();
    token.requestStop();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(cycles, 0);
    EXPECT_TRUE(token.stopRequested());

    token.reset();
    EXPECT_FALSE(token.stopRequested());
    EXPECT_FALSE(token.waitFor(1ms));
}

TEST(StopTokenTest, ScaledIntervalsShrinkByTheTestScale) {
    setLoopTimeScaleForTesting(1000);
    // 30s divided by the scale of 1000 gives 30ms.
    EXPECT_EQ(scaledInterval(30s), 30ms);
    EXPECT_EQ(scaledInterval(1ms), 1ms);  // never below a millisecond
    EXPECT_EQ(scaledInterval(0ms), 0ms);
    setLoopTimeScaleForTesting(0);
    EXPECT_EQ(scaledInterval(30s), std::chrono::milliseconds(30s));
}

}  // namespace
}  // namespace kelvox
