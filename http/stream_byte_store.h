// The live bytes of one form of the stream as a source the stream sessions read (stream_source.h):
// a circular store of the last Capacity() bytes that one producer writes. Every write is a boundary
// a new session may start at (the producer writes whole encoded frames at a time), stamped with
// the tick at which its audio was captured; the last kMaxWrites boundaries are remembered.
//
// Threads: one producer calls Write and SetIdle; the IStreamSource members may be called from any
// thread. One mutex guards the bytes and the boundaries; it is held for one copy or one boundary
// search at a time, never across a wait. The write position and the flags are atomics, so the
// readers' polls take no lock. Ownership: the store's creator; it must outlive every reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "http/stream_source.h"
#include "platform/clock.h"

class CStreamByteStore final : public IStreamSource {
public:
    static constexpr std::size_t kMaxWrites = 8192;

    // `header`: what a session sends before the stream's bytes. `capacity`: bytes kept (at least 1).
    CStreamByteStore(StreamForm form, std::string header, std::size_t capacity,
                     std::size_t maxWrites = kMaxWrites);
    CStreamByteStore(const CStreamByteStore&) = delete;
    CStreamByteStore& operator=(const CStreamByteStore&) = delete;

    // Producer: appends `len` bytes captured by `captureTick` (a tick earlier than the last write's
    // counts as the last write's) and wakes the readers. Of a write longer than the capacity only
    // its end is kept (and no boundary of it).
    void Write(const unsigned char* data, std::size_t len, std::uint64_t captureTick);
    // Producer: the source's audio stopped (or came back); wakes the readers when it changes.
    void SetIdle(bool idle);

    StreamForm Form() const override { return m_form; }
    std::string Header() const override { return m_header; }
    bool Idle() const override { return m_idle.load(std::memory_order_acquire); }
    bool Started() const override { return WritePosition() > 0; }
    std::uint64_t WritePosition() const override { return m_writePos.load(std::memory_order_acquire); }
    std::uint64_t PositionAt(std::uint64_t tick) const override;
    bool Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const override;
    std::uint64_t Capacity() const override { return m_bytes.size(); }
    platform::Wakeup& Arrivals() override { return m_arrivals; }

private:
    struct Boundary {
        std::uint64_t start;  // where the write began
        std::uint64_t tick;   // when its audio was captured
    };

    // Under m_lock: the boundary `i` places after the oldest one kept.
    const Boundary& BoundaryAt(std::size_t i) const {
        return m_boundaries[(m_firstBoundary + i) % m_boundaries.size()];
    }

    const StreamForm m_form;
    const std::string m_header;

    mutable std::mutex m_lock;
    std::vector<unsigned char> m_bytes;  // position p lives at p % size
    std::vector<Boundary> m_boundaries;  // a ring, oldest first from m_firstBoundary
    std::size_t m_firstBoundary = 0;
    std::size_t m_boundaryCount = 0;
    std::uint64_t m_lastTick = 0;

    std::atomic<std::uint64_t> m_writePos{0};  // stored under m_lock, loaded without it
    std::atomic<bool> m_idle{false};
    platform::Wakeup m_arrivals;
};
