#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/fake_clock.h"

using namespace platform;

TEST(Clock, SystemClockIsMonotonicAndNeverZero) {
    const auto a = GetTickCount64();
    Sleep(2);
    const auto b = GetTickCount64();
    EXPECT_GT(a, 0u);
    EXPECT_GE(b, a + 2);
}

TEST(FakeClock, AutoAdvanceMovesTimeBySleeps) {
    FakeClock clock(FakeClock::Mode::AutoAdvance, 5000);
    ScopedClock installed(clock);
    for (int i = 0; i < 1000; ++i) {
        Sleep(1);
    }
    EXPECT_EQ(GetTickCount64(), 6000u);
}

TEST(FakeClock, ManualModeWakesSleeperOnlyAtItsDeadline) {
    FakeClock clock(FakeClock::Mode::Manual, 100);
    ScopedClock installed(clock);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        Sleep(500);
        woke = true;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(499);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(woke.load());
    clock.Advance(1);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(GetTickCount64(), 600u);
}

TEST(Clock, SleepUntilWokenReturnsEarlyOnNotifyAndOnAnEarlierNotify) {
    Wakeup wakeup;
    const auto generation = wakeup.Generation();
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wakeup.Notify();
    });
    const auto start = GetTickCount64();
    EXPECT_TRUE(SleepUntilWoken(wakeup, generation, 10000));
    EXPECT_LT(GetTickCount64() - start, 5000u);
    notifier.join();
    // Notified between taking the generation and sleeping: no sleep at all.
    EXPECT_TRUE(SleepUntilWoken(wakeup, generation, 10000));
    EXPECT_FALSE(SleepUntilWoken(wakeup, wakeup.Generation(), 30));
}

TEST(FakeClock, SleepUntilWokenSleepsInClockTime) {
    FakeClock clock(FakeClock::Mode::AutoAdvance, 0);
    ScopedClock installed(clock);
    Wakeup wakeup;
    EXPECT_FALSE(SleepUntilWoken(wakeup, wakeup.Generation(), 100));
    EXPECT_EQ(GetTickCount64(), 100u);
}

// The system clock's slack is the calling thread's timer slack: widened in milliseconds, and 0
// puts back what the thread had before; another thread's is untouched.
TEST(Clock, SystemClockSleepSlackIsTheThreadsOwnAndZeroRestoresTheDefault) {
    const long mine = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_GT(mine, 0);
    std::thread([] {
        const long before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        SetSleepSlack(15);
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 15000000L);
        SetSleepSlack(0);
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
        SetSleepSlack(15);  // left wide as the thread ends
    }).join();
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), mine);
}
