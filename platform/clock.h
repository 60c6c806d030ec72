// Monotonic millisecond clock and sleeps.
//
// All program code reads time through GetTickCount64() and pauses through Sleep(); both go to the
// clock installed with SetClock(), the system's steady clock by default. Tests install a FakeClock
// (fake_clock.h) so that timing logic runs in virtual time instead of waiting for real seconds.
//
// Threads: GetTickCount64() and Sleep() may be called from any thread. SetClock() must be called
// while no other thread uses the clock (before a test starts its threads, after it joined them).
#pragma once

#include <cstdint>

namespace platform {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start, never decreasing. Never 0 for the system clock.
    virtual std::uint64_t NowMs() = 0;
    // Suspends the calling thread for at least `ms` milliseconds of this clock's time.
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// The real clock: CLOCK_MONOTONIC, offset so that it never reads 0.
IClock& SystemClock();

// Installs `clock` (not owned; must outlive its use) or, with nullptr, the system clock again.
void SetClock(IClock* clock);

std::uint64_t GetTickCount64();
void Sleep(std::uint32_t ms);

}  // namespace platform
