// The stop request as the driver's pauses see it: once pbxhost has made
// them stoppable, a pause the driver takes through the runtime ends when a
// stop is asked, and lasts its full length otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/runtime/stop_signal.h"
#include "platform/pbxrt.h"

namespace {

using namespace pbxhost;
using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(StopSignal, DriverPausesEndAtAStop) {
    ASSERT_TRUE(InitStopSignal());
    MakeDriverPausesStoppable();

    auto start = Clock::now();
    pbxrt::SleepMilliseconds(40);
    EXPECT_GE(MillisecondsSince(start), 40) << "without a stop a pause lasts its length";

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RequestStop();
    });
    start = Clock::now();
    pbxrt::SleepMilliseconds(10000);
    const int64_t pausedMs = MillisecondsSince(start);
    stopper.join();
    EXPECT_LT(pausedMs, 1000) << "the stop ended the pause";

    start = Clock::now();
    pbxrt::SleepMilliseconds(10000);
    EXPECT_LT(MillisecondsSince(start), 1000) << "a pause begun after the stop does not wait";

    ClearStopRequest();
    pbxrt::InstallPlatformSeam(nullptr);
}

// What is left to do after a stop gets what remains of a second from the
// first request, however often the signal comes again.
TEST(StopSignal, TimeSinceTheStopCountsFromTheFirstRequest) {
    ClearStopRequest();
    EXPECT_EQ(MillisecondsSinceStopAsked(), -1);
    RequestStop();
    const long long first = MillisecondsSinceStopAsked();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    RequestStop();
    EXPECT_GE(MillisecondsSinceStopAsked(), 30) << "a second request is no new stop";
    ClearStopRequest();
    EXPECT_EQ(MillisecondsSinceStopAsked(), -1);
}

}  // namespace
