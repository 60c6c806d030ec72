// A PCM source for the encoder tests: every byte written is remembered, the last `capacity` count
// as kept (Copy of anything older fails, as for a reader a lap behind), and the test sets whether
// it is idle and whether it counts as started before its first write. Each write is a boundary stamped with
// the tick given.
//
// Threads: written by the test's thread; read from any (one lock).
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/stream_source.h"

class FakePcmSource final : public IStreamSource {
public:
    explicit FakePcmSource(std::uint32_t rate, std::uint64_t capacity = 1 << 20)
        : m_rate(rate), m_capacity(capacity) {}

    void Write(const std::vector<unsigned char>& bytes, std::uint64_t tick = 0) {
        {
            std::lock_guard lock(m_lock);
            m_writes.emplace_back(m_bytes.size(), tick);
            m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        }
        m_arrivals.Notify();
    }
    // As a ring that exists before anything is written to it.
    void MarkStarted() {
        std::lock_guard lock(m_lock);
        m_started = true;
    }
    void SetIdle(bool idle) {
        {
            std::lock_guard lock(m_lock);
            m_idle = idle;
        }
        m_arrivals.Notify();
    }

    StreamForm Form() const override { return {StreamFormat::Wav, m_rate}; }
    std::string Header() const override { return "RIFF"; }
    bool Idle() const override {
        std::lock_guard lock(m_lock);
        return m_idle;
    }
    bool Started() const override {
        std::lock_guard lock(m_lock);
        return m_started || !m_bytes.empty();
    }
    std::uint64_t WritePosition() const override {
        std::lock_guard lock(m_lock);
        return m_bytes.size();
    }
    std::uint64_t PositionAt(std::uint64_t tick) const override {
        std::lock_guard lock(m_lock);
        std::uint64_t at = m_writes.empty() ? 0 : m_writes.front().first;
        for (std::size_t i = 0; i < m_writes.size() && m_writes[i].second <= tick; ++i) {
            at = i + 1 < m_writes.size() ? m_writes[i + 1].first : m_bytes.size();
        }
        return at;
    }
    bool Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const override {
        std::lock_guard lock(m_lock);
        const std::uint64_t end = m_bytes.size();
        if (pos + len > end || pos + m_capacity < end) {
            return false;
        }
        std::memcpy(out, m_bytes.data() + pos, len);
        return true;
    }
    std::uint64_t Capacity() const override { return m_capacity; }
    platform::Wakeup& Arrivals() override { return m_arrivals; }

private:
    const std::uint32_t m_rate;
    const std::uint64_t m_capacity;
    mutable std::mutex m_lock;
    std::vector<unsigned char> m_bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_writes;  // start, tick
    bool m_idle = false;
    bool m_started = false;
    platform::Wakeup m_arrivals;
};
