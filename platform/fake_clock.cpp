#include "platform/fake_clock.h"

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
    const std::uint64_t deadline = m_now + ms;
    const auto entry = m_deadlines.insert(deadline);
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_now >= deadline || m_mode == Mode::AutoAdvance; });
    m_deadlines.erase(entry);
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
    return static_cast<int>(std::distance(m_deadlines.upper_bound(m_now), m_deadlines.end()));
}

bool FakeClock::WaitForSleepers(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] {
        const auto ahead = m_deadlines.upper_bound(m_now);
        return ahead == m_deadlines.begin() && std::distance(ahead, m_deadlines.end()) >= count;
    });
}

}  // namespace platform
