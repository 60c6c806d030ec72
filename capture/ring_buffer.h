// The PCM ring buffer between the capture thread and the HTTP stream responses, its idle flag, and
// the idle counter with which the capture thread decides that silence has lasted long enough.
//
// Stream format of every byte: signed 16-bit little-endian PCM, 2 channels, 32000 Hz (4 bytes per
// frame, 128000 bytes per second). The ring knows nothing of frames: positions and counts are bytes.
//
// Threads and ownership:
//  - The capture engine owns the one ring and the one idle counter and destroys them at shutdown,
//    after every thread that can reach the ring (HTTP responses, supervisor) has ended.
//  - One writer, the capture thread: Write, SetIdle, and everything of CIdleCounter.
//  - Any number of readers (HTTP worker threads, the supervisor): Read, m_writePos, m_bIdle. Each
//    reader keeps its own read position; the ring keeps no list of readers and never waits for one.
//  - m_writePos is stored by the writer with release ordering after the bytes are in place and
//    loaded once per Read with acquire ordering, so a reader sees every byte up to the position it
//    loaded.
//
// Beside the 32-bit ring positions above, the ring counts every byte it was given (Written, a 64-bit
// position that never wraps: the byte at position p sits at offset p % m_capacity), stamps each
// write with the tick at which it was made (PositionAt, for a reader that holds the stream back by a
// fixed time), copies by 64-bit position with a check that nothing of the copy was overwritten
// meanwhile (CopyAt), and notifies Arrivals after every write and every change of the idle flag, so
// that a reader waiting for audio wakes when it comes instead of polling. The stamps and the checks
// are lock-free; the notification takes the wakeup's own mutex for an increment.
//
// A reader a full lap behind: nothing protects it, by choice. The writer never waits for readers,
// so a reader whose position is within one packet of a full lap behind can copy bytes while the
// writer overwrites them. Both sides copy the storage with relaxed atomic word accesses, so such a
// reader gets a mix of older and newer bytes (it has lost that audio either way), never undefined
// behaviour; positions, counts and results are exactly those of the plain algorithm.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

class CPcmRingBuffer {
public:
    static constexpr std::int32_t kDefaultCapacity = 882000;  // 220500 frames, 6.890625 s

    // Allocates `capacity` zero-filled bytes (the program always uses the default; tests use tiny
    // rings). When the allocation fails m_pData is null and m_capacity 0: the ring holds nothing.
    explicit CPcmRingBuffer(std::int32_t capacity = kDefaultCapacity);
    ~CPcmRingBuffer();
    CPcmRingBuffer(const CPcmRingBuffer&) = delete;
    CPcmRingBuffer& operator=(const CPcmRingBuffer&) = delete;

    // Appends `len` bytes and returns `len`; returns 0 and stores nothing when len > m_capacity.
    // Allocates nothing, takes no lock, never waits.
    std::int32_t Write(const void* src, std::int32_t len);

    // Hands out up to `maxLen` of the bytes written between `readPos` and the write position in a
    // block allocated with malloc, which the caller releases with free. Returns the new position.
    // Nothing available (or no memory): *out null, *outLen 0, returns readPos.
    std::int32_t Read(unsigned char** out, std::int32_t maxLen, std::int32_t* outLen, std::int32_t readPos);

    // Stores the idle flag and notifies Arrivals.
    void SetIdle(std::int32_t idle);

    // Any thread. Bytes written since construction: the live edge in 64-bit positions.
    std::uint64_t Written() const { return m_written.load(std::memory_order_acquire); }
    // Any thread. The end of the last write made at or before `tick` (GetTickCount64 at the write);
    // when `tick` is before every write still kept, the oldest position still held (or 0 before
    // any write).
    std::uint64_t PositionAt(std::uint64_t tick) const;
    // Any thread. Copies [pos, pos + len) to `out`. False when part of it is not written yet or
    // was overwritten before the copy ended (the reader fell a lap behind): `out` is then not to be
    // used.
    bool CopyAt(std::uint64_t pos, unsigned char* out, std::size_t len) const;
    // Notified after every write and every SetIdle.
    platform::Wakeup& Arrivals() { return m_arrivals; }

    unsigned char* m_pData;
    std::int32_t m_capacity;
    std::atomic<std::int32_t> m_writePos{0};  // 0..m_capacity; m_capacity is not folded to 0
    std::atomic<std::int32_t> m_bIdle{0};     // 1 after 3 s without captured audio

private:
    // One write's end and tick. Written by the capture thread, read by anyone: relaxed atomics,
    // checked against m_stampsReserved (read-modify-writes only, on both sides) after reading.
    struct Stamp {
        std::atomic<std::uint64_t> end{0};
        std::atomic<std::uint64_t> tick{0};
    };
    // Enough for more than a lap of the default ring at one write per millisecond.
    static constexpr std::uint64_t kStamps = 8192;

    std::atomic<std::uint64_t> m_written{0};
    // The end of the write under way (stored before its bytes): bytes below it minus a lap may be
    // overwritten already.
    mutable std::atomic<std::uint64_t> m_reserved{0};
    std::unique_ptr<Stamp[]> m_stamps;
    std::atomic<std::uint64_t> m_stampCount{0};     // stamps published
    mutable std::atomic<std::uint64_t> m_stampsReserved{0};  // stamps whose slot is being (or was) rewritten
    platform::Wakeup m_arrivals;
};

// Counts periods of at least m_intervalMs without audio; Tick reports true from the m_limit-th on.
// Capture thread only.
class CIdleCounter {
public:
    CIdleCounter() = default;

    bool Tick();
    void Reset();

    std::int32_t m_intervalMs = 100;
    std::int32_t m_limit = 30;
    std::int32_t m_count = 0;
    std::uint64_t m_lastTick = 0;  // 0: counting has not started
};

// The ring as the rest of the program sees it: null until the capture thread stores its engine's
// ring there on the first captured packet; never changed or cleared afterwards.
extern std::atomic<CPcmRingBuffer*> g_pRingBuffer;
