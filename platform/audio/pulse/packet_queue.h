// Captured frames on their way from the sound server's thread to the capture thread.
//
// One writer (the libpulse loop thread: Push, Skip) and one reader (the capture thread:
// NextPacketFrames, Acquire, Release); no lock, no allocation after construction. The reader gets
// packets of whole frames, at most `maxPacketFrames` each and never across the end of the storage,
// and holds a packet until Release; the writer never touches a held packet.
//
// Losing audio: when the reader falls behind by the whole capacity, or the server reports a hole,
// the writer drops what comes until the reader has taken everything written before the gap; the
// first packet after the gap is marked discontinuous. So every packet is contiguous with the one
// before it unless it carries the mark.
//
// Arrivals(): the writer's side notifies it after it wrote (the record stream's read callback does,
// once per callback); the reader's thread ties its idle pauses to it. Owned by the queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace platform::pulse {

class PacketQueue {
public:
    PacketQueue(std::size_t frameBytes, std::size_t capacityFrames, std::size_t maxPacketFrames);

    // Writer: appends the bytes; a frame split over two calls is joined.
    void Push(const std::uint8_t* data, std::size_t bytes);
    // Writer: `bytes` bytes of audio are missing here.
    void Skip(std::size_t bytes);

    // Reader: frames of the next packet, 0 when none is waiting.
    std::size_t NextPacketFrames() const;
    // Reader: the next packet's frames (0 and null when none is waiting) and whether audio was lost
    // right before it.
    std::size_t Acquire(std::uint8_t** data, bool* discontinuity);
    // Reader: gives back `frames` frames of the acquired packet (all of them, or 0 to keep them).
    void Release(std::size_t frames);

    std::size_t FrameBytes() const { return m_frameBytes; }
    Wakeup& Arrivals() { return m_arrivals; }

private:
    void Take(const std::uint8_t* data, std::size_t bytes);
    void WriteFrames(const std::uint8_t* frames, std::size_t count);
    std::size_t PacketAt(std::uint64_t read, std::uint64_t written) const;

    const std::size_t m_frameBytes;
    const std::size_t m_capacityFrames;
    const std::size_t m_maxPacketFrames;
    std::unique_ptr<std::uint8_t[]> m_storage;

    // Writer only.
    std::unique_ptr<std::uint8_t[]> m_partial;  // the frame begun by an earlier call
    std::size_t m_partialBytes = 0;
    bool m_partialValid = true;  // false when part of the begun frame was dropped
    bool m_dropping = false;     // after a gap, until the reader has caught up

    std::atomic<std::uint64_t> m_written{0};  // frames ever written
    std::atomic<std::uint64_t> m_read{0};     // frames ever released
    std::atomic<bool> m_lost{false};          // the next packet follows a gap
    Wakeup m_arrivals;
};

}  // namespace platform::pulse
