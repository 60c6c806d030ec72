/*
 * Virtual time is a single counter guarded by m_mutex, and whoever moves it or changes the mode
 * notifies m_cv. In auto-advance mode a sleep adds to the counter and returns. In manual mode it
 * goes through Block, which lists the thread in m_sleepers, waits until Over says the pause has
 * ended, and takes the entry out again. WaitForSleepers watches that same list, so a test can let
 * threads settle before it moves time.
 */
#include "platform/fake_clock.h"

#include <algorithm>
#include <iterator>

namespace platform {

FakeClock::FakeClock(Mode mode, std::uint64_t startMs) : m_mode(mode), m_now(startMs) {}

std::uint64_t FakeClock::NowMs() {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void FakeClock::SleepMs(std::uint32_t ms) {
    std::unique_lock lock(m_mutex);
    if (m_mode == Mode::AutoAdvance) {
        m_now += ms;
        m_cv.notify_all();
        return;
    }
    // Equal ends and no wakeup mean that only time ends this pause: at 1000 with ms 50, both are
    // 1050.
    Block({m_now + ms, m_now + ms, nullptr, 0}, lock);
}

void FakeClock::SleepMsOrWoken(std::uint32_t ms, std::uint32_t slackMs, Wakeup& wakeup,
                               std::uint64_t generation) {
    std::unique_lock lock(m_mutex);
    if (m_mode == Mode::AutoAdvance) {
        // The slack is added in 64 bits, since ms + slackMs could wrap in 32.
        m_now += wakeup.Generation() != generation ? ms : std::uint64_t{ms} + slackMs;
        m_cv.notify_all();
        return;
    }
    Block({m_now + ms, m_now + ms + slackMs, &wakeup, generation}, lock);
}

bool FakeClock::SleepUntilWoken(Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) {
    {
        // The inner scope drops the lock before the base version runs: its sleeps come back to
        // this clock, and m_mutex is not recursive.
        std::unique_lock lock(m_mutex);
        if (m_mode == Mode::Manual) {
            // With minMs at the current time, a wakeup that has already moved on ends the pause at
            // once.
            Block({m_now, m_now + ms, &wakeup, generation}, lock);
            return wakeup.Generation() != generation;
        }
    }
    return IClock::SleepUntilWoken(wakeup, generation, ms);
}

bool FakeClock::Over(const Sleeper& sleeper) const {
    return m_now >= sleeper.maxMs ||
           (sleeper.wakeup != nullptr && m_now >= sleeper.minMs && sleeper.wakeup->Generation() != sleeper.generation);
}

void FakeClock::Block(const Sleeper& sleeper, std::unique_lock<std::mutex>& lock) {
    // List iterators stay valid while other threads add and remove their own entries during the
    // wait.
    const auto entry = m_sleepers.insert(m_sleepers.end(), sleeper);
    // Tells WaitForSleepers that one more thread is asleep.
    m_cv.notify_all();
    if (sleeper.wakeup == nullptr) {
        // A switch to auto-advance also releases the thread, even if its deadline has not come.
        m_cv.wait(lock, [&] { return Over(*entry) || m_mode == Mode::AutoAdvance; });
    } else {
        // A Notify does not reach this clock's condition variable: look again every millisecond.
        while (!Over(*entry) && m_mode != Mode::AutoAdvance) {
            m_cv.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    m_sleepers.erase(entry);
    m_cv.notify_all();
}

void FakeClock::SetSleepSlack(std::uint32_t ms) {
    std::lock_guard lock(m_mutex);
    m_slackMs = ms;
    ++m_slackChanges;
}

std::uint32_t FakeClock::SleepSlack() {
    std::lock_guard lock(m_mutex);
    return m_slackMs;
}

int FakeClock::SleepSlackChanges() {
    std::lock_guard lock(m_mutex);
    return m_slackChanges;
}

void FakeClock::SetMode(Mode mode) {
    std::lock_guard lock(m_mutex);
    m_mode = mode;
    m_cv.notify_all();
}

void FakeClock::Advance(std::uint64_t ms) {
    std::lock_guard lock(m_mutex);
    m_now += ms;
    m_cv.notify_all();
}

void FakeClock::SetNow(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    if (nowMs > m_now) {
        m_now = nowMs;
    }
    m_cv.notify_all();
}

int FakeClock::Sleepers() {
    std::lock_guard lock(m_mutex);
    // A thread whose pause is over stays listed until it gets to run, so it must be left out of
    // the count.
    return static_cast<int>(std::count_if(m_sleepers.begin(), m_sleepers.end(),
                                          [&](const Sleeper& s) { return !Over(s); }));
}

bool FakeClock::WaitForSleepers(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const auto reached = [&] {
        // After Advance a due thread is still listed. Counting it would report it as settled
        // before it had woken and done its work.
        return std::none_of(m_sleepers.begin(), m_sleepers.end(), [&](const Sleeper& s) { return Over(s); }) &&
               static_cast<int>(m_sleepers.size()) >= count;
    };
    // A Notify does not reach this clock either: look again every millisecond while anyone sleeps
    // on a wakeup.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!reached()) {
        if (m_cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until) {
            return reached();
        }
    }
    return true;
}

}  // namespace platform
