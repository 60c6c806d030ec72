/*
 * Join, Arrive and Leave share one Round, where a start counts once in members and once in done.
 * Equality of the two frees the waiters. Both counts change under the round's own lock, so the
 * shared pointer keeps a round usable after a newer one replaces it.
 */
#include "upnp/play_alignment.h"

std::shared_ptr<CPlayAlignment::Round> CPlayAlignment::Join() {
    const std::uint64_t now = platform::GetTickCount64();
    std::lock_guard lock(m_lock);
    if (m_open != nullptr) {
        std::lock_guard roundLock(m_open->lock);
        // Checked under the round's lock: once released is set, members must not grow.
        if (!m_open->released && now - m_open->opened < kJoinWindowMs) {
            ++m_open->members;
            return m_open;
        }
    }
    m_open = std::make_shared<Round>();
    m_open->opened = now;
    m_open->members = 1;
    return m_open;
}

void CPlayAlignment::Arrive(const std::shared_ptr<Round>& round) {
    if (round == nullptr) {
        return;
    }
    {
        std::lock_guard lock(round->lock);
        ++round->done;
    }
    round->wakeup.Notify();
    const std::uint64_t deadline = platform::GetTickCount64() + kAlignLimitMs;
    for (;;) {
        // Read before the counts are checked, so a Notify that comes between the check and the
        // sleep still ends the sleep.
        const std::uint64_t generation = round->wakeup.Generation();
        const std::uint64_t now = platform::GetTickCount64();
        {
            std::lock_guard lock(round->lock);
            if (round->done >= round->members || now >= deadline) {
                round->released = true;
                return;
            }
        }
        platform::SleepUntilWoken(round->wakeup, generation, static_cast<std::uint32_t>(deadline - now));
    }
}

void CPlayAlignment::Leave(const std::shared_ptr<Round>& round) {
    if (round == nullptr) {
        return;
    }
    {
        std::lock_guard lock(round->lock);
        ++round->done;
    }
    round->wakeup.Notify();
}
