// A clock for tests.
//
// Two modes:
//  - Auto-advance (default): Sleep(ms) moves virtual time forward by ms and returns at once. Suits
//    code under test that runs on one thread (a 1000 x 1 ms wait finishes instantly, and the time it
//    covered is visible in NowMs()).
//  - Manual: Sleep(ms) blocks the calling thread until the test has moved time to or past its
//    deadline with Advance(). The test can wait until a given number of threads are asleep
//    (WaitForSleepers) so that it knows where each thread stands before it moves time on.
//
// SetSleepSlack changes nothing in either mode; the clock keeps the slack last set (by any thread)
// and how often it was set, for tests of code that widens and narrows it.
//
// The pause of a thread tied to a wakeup while its slack is set (SleepMsOrWoken): auto-advance
// moves time by ms when the wakeup has already moved on and by ms + slack otherwise; manual blocks
// until time reaches ms + slack, or reaches ms with the wakeup moved on (a Notify from another
// thread is seen within a millisecond of real time, with no Advance needed).
//
// SleepUntilWoken: auto-advance sleeps in 10 ms steps, looking at the wakeup between them (as every
// test clock does); manual blocks until time reaches the end of the pause, or until the wakeup
// moves on, whichever comes first (seen within a millisecond of real time, as above).
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <list>

#include "platform/clock.h"

namespace platform {

class FakeClock final : public IClock {
public:
    enum class Mode { AutoAdvance, Manual };

    explicit FakeClock(Mode mode = Mode::AutoAdvance, std::uint64_t startMs = 1000);

    std::uint64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;
    void SetSleepSlack(std::uint32_t ms) override;
    void SleepMsOrWoken(std::uint32_t ms, std::uint32_t slackMs, Wakeup& wakeup,
                        std::uint64_t generation) override;
    bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) override;

    void SetMode(Mode mode);
    // Moves time forward and wakes every sleeper whose deadline has come.
    void Advance(std::uint64_t ms);
    // Sets the time (never backwards) and wakes sleepers whose deadline has come.
    void SetNow(std::uint64_t nowMs);
    // Number of threads blocked in SleepMs, SleepMsOrWoken or SleepUntilWoken (manual mode) whose pause is not over.
    int Sleepers();
    // Waits (in real time, up to `timeout`) until at least `count` threads sleep with their pause not
    // over and no thread whose pause is over is still on its way out. True when reached.
    bool WaitForSleepers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The sleep slack last set (0 until set) and the number of SetSleepSlack calls.
    std::uint32_t SleepSlack();
    int SleepSlackChanges();
    // Advances in steps of `stepMs` until `predicate` holds or `limitMs` of virtual time has passed,
    // letting `sleepers` threads settle into their sleeps between steps. True when the predicate held.
    template <typename Pred>
    bool AdvanceUntil(Pred predicate, std::uint64_t limitMs, std::uint64_t stepMs = 10, int sleepers = 1) {
        for (std::uint64_t done = 0; done <= limitMs; done += stepMs) {
            WaitForSleepers(sleepers, std::chrono::milliseconds(200));
            if (predicate()) {
                return true;
            }
            Advance(stepMs);
        }
        return predicate();
    }

private:
    // One blocked thread: its pause is over at `maxMs`, or at `minMs` once `wakeup` (if any) has
    // moved past `generation`.
    struct Sleeper {
        std::uint64_t minMs;
        std::uint64_t maxMs;
        Wakeup* wakeup;
        std::uint64_t generation;
    };
    bool Over(const Sleeper& sleeper) const;  // m_mutex held
    void Block(const Sleeper& sleeper, std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Mode m_mode;
    std::uint64_t m_now;
    std::list<Sleeper> m_sleepers;  // one entry per blocked thread
    std::uint32_t m_slackMs = 0;
    int m_slackChanges = 0;
};

// Installs a clock for the lifetime of the guard and puts the previous one (the system clock) back.
class ScopedClock {
public:
    explicit ScopedClock(IClock& clock) { SetClock(&clock); }
    ~ScopedClock() { SetClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
