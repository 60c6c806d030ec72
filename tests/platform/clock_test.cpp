#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A thread tied to a wakeup pauses from ms to ms + slack: with no slack as always, with a slack until
// a notify (one that came since its previous pause ended counts) but never under ms, and at most
// ms + slack. Virtual time shows how long each pause lasted.
TEST(FakeClock, PauseTiedToAWakeupEndsAtTheNotifyWithinItsWindow) {
    struct Case {
        const char* name;
        std::uint32_t slackMs;
        bool notifiedBefore;  // notified after the previous pause, before this one began
        std::uint64_t lasts;
    };
    const Case cases[] = {
        {"no slack: the exact pause", 0, false, 1},
        {"no slack, notified: the exact pause", 0, true, 1},
        {"slack, nothing comes: to the slack's end", 200, false, 201},
        {"slack, notified while busy: the minimum", 200, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(FakeClock::Mode::AutoAdvance, 0);
        ScopedClock installed(clock);
        Wakeup wakeup;
        SetSleepWakeup(&wakeup);
        SetSleepSlack(c.slackMs);
        Sleep(1);  // a previous pause
        if (c.notifiedBefore) {
            wakeup.Notify();
        }
        const auto start = GetTickCount64();
        Sleep(1);
        EXPECT_EQ(GetTickCount64() - start, c.lasts);
        // The notify was used up by the pause it ended; the next waits again.
        const auto next = GetTickCount64();
        Sleep(1);
        EXPECT_EQ(GetTickCount64() - next, c.slackMs + 1u);
        SetSleepSlack(0);
        SetSleepWakeup(nullptr);
    }
}

// On a thread of its own in manual time: a notify during the pause ends it without time moving,
// but not before its minimum; without one it lasts to ms + slack.
TEST(FakeClock, ManualPauseTiedToAWakeupEndsAtANotifyDuringIt) {
    FakeClock clock(FakeClock::Mode::Manual, 0);
    ScopedClock installed(clock);
    Wakeup wakeup;
    std::atomic<int> pausesDone{0};
    std::vector<std::uint64_t> ends;
    std::thread sleeper([&] {
        SetSleepWakeup(&wakeup);
        SetSleepSlack(200);
        for (int i = 0; i < 3; ++i) {
            Sleep(10);
            ends.push_back(GetTickCount64());
            ++pausesDone;
        }
        SetSleepSlack(0);
        SetSleepWakeup(nullptr);
    });
    // First pause: notified at 5 ms, ends at its minimum of 10 ms.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5);
    wakeup.Notify();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(pausesDone.load(), 0);
    clock.Advance(5);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(pausesDone.load(), 1);
    // Second pause: notified at 50 ms in, ends there with no Advance.
    clock.Advance(50);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(pausesDone.load(), 1);
    wakeup.Notify();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(pausesDone.load(), 2);
    // Third pause: nothing comes; over at 210 ms.
    clock.Advance(209);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(pausesDone.load(), 2);
    clock.Advance(1);
    sleeper.join();
    EXPECT_EQ(ends, (std::vector<std::uint64_t>{10, 60, 270}));
}

// The system clock: a notify from another thread ends a pause with a wide slack long before the
// slack's end, and a thread tied to a wakeup keeps the kernel's default timer slack.
TEST(Clock, SystemClockPauseTiedToAWakeupEndsAtTheNotify) {
    std::thread([] {
        const long before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        Wakeup wakeup;
        SetSleepWakeup(&wakeup);
        SetSleepSlack(60000);
        EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
        std::thread notifier([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            wakeup.Notify();
        });
        const auto start = GetTickCount64();
        Sleep(1);
        EXPECT_LT(GetTickCount64() - start, 30000u);
        notifier.join();
        SetSleepSlack(0);
        SetSleepWakeup(nullptr);
    }).join();
}
