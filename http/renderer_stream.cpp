/*
 * Keeps one renderer's session tallies and decides when its streaming flag falls. Opens and closes
 * adjust the counts and wake waiters on the events, a read refreshes only the flag and tick, and
 * ending sessions merely moves an epoch that readers compare with their own.
 */
#include "http/renderer_stream.h"

#include <mutex>
#include <utility>

CRendererStream::CRendererStream(platform::WString identity, platform::WString label)
    : m_identity(std::move(identity)), m_label(std::move(label)) {}

void CRendererStream::Revoke() {
    // Raised before the wake-up below, so a waiter it wakes already finds the renderer revoked.
    m_bRevoked.store(true);
    EndSessions();
}

void CRendererStream::EndSessions() {
    m_endEpoch.fetch_add(1);
    m_events.Notify();
}

CRendererStream::Counts CRendererStream::GetCounts() const {
    Counts counts;
    counts.opened = m_opened.load();
    counts.closedWithoutAudio = m_closedWithoutAudio.load();
    counts.audioBytes = m_audioBytes.load();
    counts.open = m_open.load();
    return counts;
}

void CRendererStream::OnOpen(std::uint64_t tick) {
    {
        std::lock_guard lock(m_openLock);
        m_open.fetch_add(1);
        m_opened.fetch_add(1);
        m_bStreaming.store(true);
    }
    m_lastReadTick.store(tick);
    m_events.Notify();
}

void CRendererStream::OnRead(std::uint64_t tick) {
    m_bStreaming.store(true);
    m_lastReadTick.store(tick);
}

void CRendererStream::OnClose(std::uint64_t audioBytes) {
    if (audioBytes < kDroppedBelowBytes) {
        m_closedWithoutAudio.fetch_add(1);
    }
    {
        std::lock_guard lock(m_openLock);
        // fetch_sub returns the count before the decrement: 1 means the last session closed, while
        // 2 leaves the flag up.
        if (m_open.fetch_sub(1) == 1) {
            m_bStreaming.store(false);
        }
    }
    m_events.Notify();
}
