#include "platform/clock.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {

// The calling thread's pause settings.
struct ThreadPause {
    std::uint32_t slackMs = 0;
    Wakeup* wakeup = nullptr;
    std::uint64_t seen = 0;  // the wakeup's generation when the thread's last pause ended
};
thread_local ThreadPause t_pause;

}  // namespace

void Wakeup::Notify() {
    {
        std::lock_guard lock(m_mutex);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    m_cv.notify_all();
}

bool IClock::SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) {
    constexpr std::uint32_t kStep = 10;
    for (std::uint32_t slept = 0; slept < ms; slept += kStep) {
        if (wakeup.Generation() != generation) {
            return true;
        }
        SleepMs(ms - slept < kStep ? ms - slept : kStep);
    }
    return wakeup.Generation() != generation;
}

void IClock::SetSleepSlack(std::uint32_t /*ms*/) {}

void IClock::SleepMsOrWoken(std::uint32_t ms, std::uint32_t slackMs, Wakeup& wakeup, std::uint64_t generation) {
    SleepMs(ms);
    if (wakeup.Generation() == generation) {
        SleepUntilWoken(wakeup, generation, slackMs);
    }
}

class SteadyClock final : public IClock {
public:
    std::uint64_t NowMs() override {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        // +1 keeps a freshly booted clock from reading 0, which callers use as "not started".
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) + 1;
    }
    void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) override {
        std::unique_lock lock(wakeup.m_mutex);
        return wakeup.m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return wakeup.Generation() != generation; });
    }
    // The thread's timer slack (PR_SET_TIMERSLACK, in nanoseconds; 0 restores the thread's default).
    // It widens the window in which the kernel may end each of the thread's sleeps and futex waits,
    // so one wake-up can serve several timers. A failure leaves the slack as it was. A thread tied
    // to a wakeup keeps the default: its pauses end at their own deadlines (SleepMsOrWoken), and a
    // kernel slack as wide as theirs would let the short rest of a woken pause run that long.
    void SetSleepSlack(std::uint32_t ms) override {
        const unsigned long kernelMs = t_pause.wakeup != nullptr ? 0UL : ms;
        ::prctl(PR_SET_TIMERSLACK, kernelMs * 1000000UL, 0UL, 0UL, 0UL);
    }
    // One wait on the wakeup up to ms + slack; a notify before `ms` is up leaves the rest of `ms`
    // to sleep.
    void SleepMsOrWoken(std::uint32_t ms, std::uint32_t slackMs, Wakeup& wakeup,
                        std::uint64_t generation) override {
        const auto start = std::chrono::steady_clock::now();
        {
            std::unique_lock lock(wakeup.m_mutex);
            wakeup.m_cv.wait_until(lock, start + std::chrono::milliseconds(ms) + std::chrono::milliseconds(slackMs),
                                   [&] { return wakeup.Generation() != generation; });
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
    }
};

namespace {

SteadyClock g_steadyClock;
std::atomic<IClock*> g_clock{&g_steadyClock};

}  // namespace

IClock& SystemClock() { return g_steadyClock; }

void SetClock(IClock* clock) { g_clock.store(clock ? clock : &g_steadyClock, std::memory_order_release); }

std::uint64_t GetTickCount64() { return g_clock.load(std::memory_order_acquire)->NowMs(); }

void Sleep(std::uint32_t ms) {
    IClock* clock = g_clock.load(std::memory_order_acquire);
    ThreadPause& pause = t_pause;
    if (pause.wakeup == nullptr) {
        clock->SleepMs(ms);
        return;
    }
    if (pause.slackMs > 0) {
        clock->SleepMsOrWoken(ms, pause.slackMs, *pause.wakeup, pause.seen);
    } else {
        clock->SleepMs(ms);
    }
    pause.seen = pause.wakeup->Generation();
}

bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) {
    return g_clock.load(std::memory_order_acquire)->SleepUntilWoken(wakeup, generation, ms);
}

void SetSleepSlack(std::uint32_t ms) {
    t_pause.slackMs = ms;
    g_clock.load(std::memory_order_acquire)->SetSleepSlack(ms);
}

void SetSleepWakeup(Wakeup* wakeup) {
    t_pause.wakeup = wakeup;
    t_pause.seen = wakeup != nullptr ? wakeup->Generation() : 0;
}

}  // namespace platform
