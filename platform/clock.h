// Monotonic millisecond clock and sleeps.
//
// All program code reads time through GetTickCount64() and pauses through Sleep(); both go to the
// clock installed with SetClock(), the system's steady clock by default. Tests install a FakeClock
// (fake_clock.h) so that timing logic runs in virtual time instead of waiting for real seconds.
//
// A thread that polls with short sleeps while nothing happens can let its sleeps end late
// (SetSleepSlack): the kernel then serves its timer together with others, and the thread wakes far
// less often. It narrows the slack again as soon as there is work.
//
// A polling thread whose work is announced by a Wakeup (a capture client's packet arrivals) can
// tie its pauses to it (SetSleepWakeup): while its slack is set, each Sleep(ms) then lasts at least
// ms and ends at the first Notify since the thread's previous pause ended (one that came while the
// thread was busy between its pauses counts too), or after ms + slack, whichever comes first. So
// the slack can be wide without the work waiting for it. Without a slack, Sleep is as always.
//
// Threads: GetTickCount64(), Sleep(), SetSleepSlack() and SetSleepWakeup() may be called from any
// thread; the slack and the wakeup are the calling thread's own. The thread does not own its
// wakeup: it unties it (SetSleepWakeup(nullptr)) before the wakeup's owner destroys it. SetClock()
// must be called while no other thread uses the clock (before a test starts its threads, after it
// joined them).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// Something a sleeping thread can be woken by early (see SleepUntilWoken, SetSleepWakeup).
// Notify() moves the generation on; a sleeper started from an older generation wakes. Notify()
// and Generation() from any thread; Generation() takes no lock.
class Wakeup {
public:
    void Notify();
    std::uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

private:
    friend class SteadyClock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<std::uint64_t> m_generation{0};  // written with m_mutex held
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
    // Lets the calling thread's sleeps and timed waits end up to `ms` later than asked; 0 puts the
    // thread's default back (the system clock: the kernel's timer slack, 50 us unless the process
    // changed it). The default does nothing (test clocks that do not care).
    virtual void SetSleepSlack(std::uint32_t ms);
    // The pause of a thread tied to `wakeup` while its slack is `slackMs`: at least `ms`, and then
    // over as soon as `wakeup` has moved past `generation` (at once when it already has), at the
    // latest after ms + slackMs. The default is SleepMs followed by SleepUntilWoken.
    virtual void SleepMsOrWoken(std::uint32_t ms, std::uint32_t slackMs, Wakeup& wakeup, std::uint64_t generation);
};

// The real clock: CLOCK_MONOTONIC, offset so that it never reads 0.
IClock& SystemClock();

// Installs `clock` (not owned; must outlive its use) or, with nullptr, the system clock again.
void SetClock(IClock* clock);

std::uint64_t GetTickCount64();
void Sleep(std::uint32_t ms);
bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms);
void SetSleepSlack(std::uint32_t ms);
// Ties the calling thread's pauses to `wakeup` (not owned), or unties them (nullptr). Tie it before
// widening the slack.
void SetSleepWakeup(Wakeup* wakeup);

}  // namespace platform
