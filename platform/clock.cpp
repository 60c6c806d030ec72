#include "platform/clock.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

void Wakeup::Notify() {
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

std::uint64_t Wakeup::Generation() {
    std::lock_guard lock(m_mutex);
    return m_generation;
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
                                    [&] { return wakeup.m_generation != generation; });
    }
    // The thread's timer slack (PR_SET_TIMERSLACK, in nanoseconds; 0 restores the thread's default).
    // It widens the window in which the kernel may end each of the thread's sleeps and futex waits,
    // so one wake-up can serve several timers. A failure leaves the slack as it was.
    void SetSleepSlack(std::uint32_t ms) override {
        ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ms) * 1000000UL, 0UL, 0UL, 0UL);
    }
};

namespace {

SteadyClock g_steadyClock;
std::atomic<IClock*> g_clock{&g_steadyClock};

}  // namespace

IClock& SystemClock() { return g_steadyClock; }

void SetClock(IClock* clock) { g_clock.store(clock ? clock : &g_steadyClock, std::memory_order_release); }

std::uint64_t GetTickCount64() { return g_clock.load(std::memory_order_acquire)->NowMs(); }

void Sleep(std::uint32_t ms) { g_clock.load(std::memory_order_acquire)->SleepMs(ms); }

bool SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) {
    return g_clock.load(std::memory_order_acquire)->SleepUntilWoken(wakeup, generation, ms);
}

void SetSleepSlack(std::uint32_t ms) { g_clock.load(std::memory_order_acquire)->SetSleepSlack(ms); }

}  // namespace platform
