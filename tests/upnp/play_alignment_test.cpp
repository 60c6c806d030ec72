// The Plays of one sound start, lined up: starts that join a round wait for each other before their
// Play, never longer than the limit; a start alone never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake_clock.h"
#include "upnp/play_alignment.h"

namespace {

constexpr std::uint64_t kStart = 50000;

}  // namespace

TEST(PlayAlignment, StartsOfOneRoundPlayTogetherWithinTheLimit) {
    enum class Other { ArrivesAt, LeavesAt, NeverComes };
    struct Case {
        const char* name;
        Other other;
        std::uint64_t at;        // when the other start arrives or leaves
        std::uint64_t released;  // when the first one's Play may go
    };
    const Case cases[] = {
        {"the other arrives 300 ms later", Other::ArrivesAt, 300, 300},
        {"the other gives up 200 ms later", Other::LeavesAt, 200, 200},
        {"the other hangs", Other::NeverComes, 0, CPlayAlignment::kAlignLimitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock(platform::FakeClock::Mode::Manual, kStart);
        platform::ScopedClock scoped(clock);
        CPlayAlignment alignment;
        const auto first = alignment.Join();
        const auto second = alignment.Join();
        ASSERT_EQ(first, second) << "joined within the window: one round";
        std::atomic<std::uint64_t> releasedAt{0};
        std::thread waiting([&] {
            alignment.Arrive(first);
            releasedAt = clock.NowMs();
        });
        EXPECT_TRUE(clock.AdvanceUntil([&] { return clock.NowMs() >= kStart + c.at; }, 5000));
        if (c.other == Other::ArrivesAt) {
            alignment.Arrive(second);
        } else if (c.other == Other::LeavesAt) {
            alignment.Leave(second);
        }
        EXPECT_TRUE(clock.AdvanceUntil([&] { return releasedAt.load() != 0; }, 5000));
        waiting.join();
        EXPECT_GE(releasedAt.load(), kStart + c.released);
        EXPECT_LE(releasedAt.load(), kStart + c.released + 10);
    }
}

TEST(PlayAlignment, AStartAloneNeverWaitsAndALateOneOpensARoundOfItsOwn) {
    platform::FakeClock clock(platform::FakeClock::Mode::Manual, kStart);
    platform::ScopedClock scoped(clock);
    CPlayAlignment alignment;
    const auto alone = alignment.Join();
    alignment.Arrive(alone);  // would block in manual time if it waited
    EXPECT_EQ(clock.NowMs(), kStart);
    const auto next = alignment.Join();
    EXPECT_NE(next, alone) << "a round already released takes no one";
    clock.Advance(CPlayAlignment::kJoinWindowMs);
    EXPECT_NE(alignment.Join(), next) << "a start beyond the window opens a round of its own";
}
