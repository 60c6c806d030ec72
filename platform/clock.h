// Monotonic millisecond clock and sleeps.
//
// All program code reads time through GetTickCount64() and pauses through Sleep(); both go to the
// clock installed with SetClock(), the system's steady clock by default. Tests install a FakeClock
// (fake_clock.h) so that timing logic runs in virtual time instead of waiting for real seconds.
//
// Threads: GetTickCount64() and Sleep() may be called from any thread. SetClock() must be called
// while no other thread uses the clock (before a test starts its threads, after it joined them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Something a sleeping thread can be woken by early (see SleepUntilWoken). Notify() moves the
// generation on; a sleeper started from an older generation wakes.
class Wakeup {
public:
    void Notify();
    std::uint64_t Generation();

private:
    friend class SteadyClock;
    friend class IClock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_generation = 0;
};

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start, never decreasing. Never 0 for the system clock.
    virtual std::uint64_t NowMs() = 0;
    // Suspends the calling thread for at least `ms` milliseconds of this clock's time.
    virtual void SleepMs(std::uint32_t ms) = 0;
    // Sleeps up to `ms`, or less once `wakeup` has moved past `generation`. True when woken.
    // The default sleeps in 10 ms steps of SleepMs (what test clocks use); the system clock blocks
    // on a condition variable instead, so a resting thread costs nothing.
    virtual bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms);
};

// The real clock: CLOCK_MONOTONIC, offset so that it never reads 0.
IClock& SystemClock();

// Installs `clock` (not owned; must outlive its use) or, with nullptr, the system clock again.
void SetClock(IClock* clock);

std::uint64_t GetTickCount64();
void Sleep(std::uint32_t ms);
bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms);

}  // namespace platform
