/*
 * Cuts a byte stream that arrives in pieces of whatever size into whole frames and passes them to
 * another thread through a ring buffer without a lock. Push and Skip both feed Take, which finds
 * the frame boundaries; WriteFrames copies into the ring and then raises m_written. Acquire shows
 * a packet in place, and Release raises m_read to free its room. Both counters only grow: their
 * difference is the fill level, their remainder by the capacity the place in the ring.
 */
#include "platform/audio/pulse/packet_queue.h"

#include <algorithm>
#include <cstring>

namespace platform::pulse {

PacketQueue::PacketQueue(std::size_t frameBytes, std::size_t capacityFrames, std::size_t maxPacketFrames)
    : m_frameBytes(frameBytes),
      m_capacityFrames(capacityFrames),
      m_maxPacketFrames(std::max<std::size_t>(maxPacketFrames, 1)),
      m_storage(new std::uint8_t[frameBytes * capacityFrames]),
      m_partial(new std::uint8_t[frameBytes]) {}

void PacketQueue::Push(const std::uint8_t* data, std::size_t bytes) {
    Take(data, bytes);
}

void PacketQueue::Skip(std::size_t bytes) {
    m_dropping = true;
    Take(nullptr, bytes);
}

// Splits the byte stream into frames (keeping count of the frame boundaries also through what is
// dropped) and writes the whole ones; null data is a hole.
void PacketQueue::Take(const std::uint8_t* data, std::size_t bytes) {
    // With 8-byte frames, Skip(12) passes over one whole frame and leaves 4 bytes of an invalid
    // one; the next 4 bytes pushed complete that frame and are discarded with it, so the following
    // frame starts on its true boundary.
    while (bytes > 0) {
        if (m_partialBytes > 0 || bytes < m_frameBytes) {
            const std::size_t take = std::min(bytes, m_frameBytes - m_partialBytes);
            if (data != nullptr && !m_dropping) {
                std::memcpy(m_partial.get() + m_partialBytes, data, take);
            } else {
                m_partialValid = false;
            }
            m_partialBytes += take;
            bytes -= take;
            if (data != nullptr) {
                data += take;
            }
            if (m_partialBytes == m_frameBytes) {
                if (m_partialValid) {
                    WriteFrames(m_partial.get(), 1);
                }
                m_partialBytes = 0;
                m_partialValid = true;
            }
            continue;
        }
        const std::size_t frames = bytes / m_frameBytes;
        if (data != nullptr) {
            WriteFrames(data, frames);
            data += frames * m_frameBytes;
        }
        bytes -= frames * m_frameBytes;
    }
}

void PacketQueue::WriteFrames(const std::uint8_t* frames, std::size_t count) {
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    if (m_dropping) {
        // Resuming only on an empty ring ties m_lost to the first frame after the gap, as no older
        // packet is left that could pick up the mark.
        if (written != read) {
            return;  // the reader has not yet taken everything from before the gap
        }
        m_dropping = false;
        m_lost.store(true, std::memory_order_relaxed);  // published with the frames below
    }
    // With capacity 1000, written 1100 and read 200, 100 frames fit: of 480 offered, the first 100
    // are stored and the other 380 begin a gap.
    const std::size_t room = m_capacityFrames - static_cast<std::size_t>(written - read);
    if (count > room) {
        count = room;
        m_dropping = true;
    }
    std::size_t at = static_cast<std::size_t>(written % m_capacityFrames);
    std::size_t left = count;
    while (left > 0) {
        const std::size_t n = std::min(left, m_capacityFrames - at);
        std::memcpy(m_storage.get() + at * m_frameBytes, frames, n * m_frameBytes);
        frames += n * m_frameBytes;
        left -= n;
        at = 0;
    }
    m_written.store(written + count, std::memory_order_release);
}

// With capacity 1000, read 950, written 1100 and a limit of 480, the packet is 50 frames, up to
// the storage end; the other 100 come next.
std::size_t PacketQueue::PacketAt(std::uint64_t read, std::uint64_t written) const {
    const auto available = static_cast<std::size_t>(written - read);
    const std::size_t toEnd = m_capacityFrames - static_cast<std::size_t>(read % m_capacityFrames);
    return std::min({available, toEnd, m_maxPacketFrames});
}

std::size_t PacketQueue::NextPacketFrames() const {
    return PacketAt(m_read.load(std::memory_order_relaxed), m_written.load(std::memory_order_acquire));
}

std::size_t PacketQueue::Acquire(std::uint8_t** data, bool* discontinuity) {
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::size_t frames = PacketAt(read, m_written.load(std::memory_order_acquire));
    if (frames == 0) {
        *data = nullptr;
        *discontinuity = false;
        return 0;
    }
    *data = m_storage.get() + static_cast<std::size_t>(read % m_capacityFrames) * m_frameBytes;
    *discontinuity = m_lost.exchange(false, std::memory_order_relaxed);
    return frames;
}

void PacketQueue::Release(std::size_t frames) {
    // The release order pairs with the acquire load in WriteFrames: the reader is finished with
    // the frames before the writer may overwrite them.
    m_read.store(m_read.load(std::memory_order_relaxed) + frames, std::memory_order_release);
}

}  // namespace platform::pulse
