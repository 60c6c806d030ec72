// Lines up the Plays of the starts that one sound start makes on several renderers. Each start
// joins a round when its sequence begins (the round opened by the first start of the last
// kJoinWindowMs, or a new one) and, just before its Play, waits until every start of its round has
// reached its Play or given up, but never longer than kAlignLimitMs. So renderers whose sequences
// take different times (a HEAD of the stream, a metadata retry, a transport that settles) still get
// their Plays within moments of each other, and one that hangs holds the others back by at most that
// limit, once. A start alone in its round never waits.
//
// Threads: any; the rounds' state is under their own small lock, never held across a wait. Waits go
// through the platform clock (platform::SleepUntilWoken), so tests can run them in virtual time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"

class CPlayAlignment {
public:
    static constexpr std::uint32_t kJoinWindowMs = 300;
    static constexpr std::uint32_t kAlignLimitMs = 1000;

    struct Round;

    // A start begins: the round it belongs to.
    std::shared_ptr<Round> Join();
    // Its Play is next: waits for the round (see above). Once per start.
    void Arrive(const std::shared_ptr<Round>& round);
    // It ends without a Play (refused, taken away): the others no longer wait for it. Nothing after
    // Arrive.
    void Leave(const std::shared_ptr<Round>& round);

    struct Round {
        std::mutex lock;
        std::uint64_t opened = 0;  // tick of the first join
        int members = 0;
        int done = 0;              // arrived or left
        bool released = false;     // someone stopped waiting: no more members
        platform::Wakeup wakeup;
    };

private:
    std::mutex m_lock;
    std::shared_ptr<Round> m_open;
};
