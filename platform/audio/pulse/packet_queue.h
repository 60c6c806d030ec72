// Captured frames on their way from the sound server's thread to the capture thread.
//
// One writer (the libpulse loop thread: Push, MarkLost) and one reader (the capture thread:
// NextPacketFrames, Acquire, Release); no lock, no allocation after construction. The reader gets
// packets of whole frames, at most `maxPacketFrames` each and never across the end of the storage,
// and holds a packet until Release; the writer never touches a held packet. When the reader falls
// behind by the whole capacity, new frames are dropped and the next packet is marked discontinuous.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::pulse {

class PacketQueue {
public:
    PacketQueue(std::size_t frameBytes, std::size_t capacityFrames, std::size_t maxPacketFrames);

    // Writer: appends the bytes; a trailing partial frame waits for the rest.
    void Push(const std::uint8_t* data, std::size_t bytes);
    // Writer: audio was left out here.
    void MarkLost();

    // Reader: frames of the next packet, 0 when none is waiting.
    std::size_t NextPacketFrames() const;
    // Reader: the next packet's frames (0 and null when none is waiting) and whether audio was lost
    // before it.
    std::size_t Acquire(std::uint8_t** data, bool* discontinuity);
    // Reader: gives back `frames` frames of the acquired packet (all of them, or 0 to keep them).
    void Release(std::size_t frames);

    std::size_t FrameBytes() const { return m_frameBytes; }

private:
    std::size_t PacketAt(std::uint64_t read, std::uint64_t written) const;

    const std::size_t m_frameBytes;
    const std::size_t m_capacityFrames;
    const std::size_t m_maxPacketFrames;
    std::unique_ptr<std::uint8_t[]> m_storage;
    std::unique_ptr<std::uint8_t[]> m_partial;  // writer: a frame begun by one Push
    std::size_t m_partialBytes = 0;
    std::atomic<std::uint64_t> m_written{0};  // frames ever written
    std::atomic<std::uint64_t> m_read{0};     // frames ever released
    std::atomic<bool> m_lost{false};
};

}  // namespace platform::pulse
