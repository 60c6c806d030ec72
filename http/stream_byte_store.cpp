/*
 * Holds the newest bytes of a stream in a circular buffer addressed by positions that only grow,
 * with a second ring recording where each write began and when it was captured. Write fills both
 * under the lock, then moves the write position and wakes the readers. A reader turns a tick into
 * a position with PositionAt and fetches from there with Copy, which refuses a range no longer
 * kept or not yet written.
 */
#include "http/stream_byte_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

CStreamByteStore::CStreamByteStore(StreamForm form, std::string header, std::size_t capacity,
                                   std::size_t maxWrites)
    : m_form(form),
      m_header(std::move(header)),
      m_bytes(std::max<std::size_t>(capacity, 1)),
      m_boundaries(std::max<std::size_t>(maxWrites, 1)) {}

void CStreamByteStore::Write(const unsigned char* data, std::size_t len, std::uint64_t captureTick) {
    if (len == 0) {
        return;
    }
    {
        std::lock_guard lock(m_lock);
        const std::uint64_t start = m_writePos.load(std::memory_order_relaxed);
        const std::uint64_t end = start + len;
        const std::size_t size = m_bytes.size();
        // Only the last `size` bytes of a long write can be kept.
        const std::size_t kept = std::min(len, size);
        // With a size of 100, writing 250 bytes at position 40 gives end 290: the first 150 bytes
        // are skipped and copying starts at position 190, as 10 bytes at offset 90 and then 90 at
        // offset 0.
        const unsigned char* from = data + (len - kept);
        std::uint64_t at = end - kept;
        std::size_t left = kept;
        while (left > 0) {
            const std::size_t offset = static_cast<std::size_t>(at % size);
            const std::size_t n = std::min(left, size - offset);
            std::memcpy(m_bytes.data() + offset, from, n);
            from += n;
            at += n;
            left -= n;
        }

        // Ticks never go down from one boundary to the next, which the binary search in PositionAt
        // depends on.
        m_lastTick = std::max(m_lastTick, captureTick);
        // A full ring gives up its oldest boundary even if the bytes there are still kept.
        if (m_boundaryCount == m_boundaries.size()) {
            m_firstBoundary = (m_firstBoundary + 1) % m_boundaries.size();
            --m_boundaryCount;
        }
        m_boundaries[(m_firstBoundary + m_boundaryCount) % m_boundaries.size()] = Boundary{start, m_lastTick};
        ++m_boundaryCount;
        // Boundaries whose bytes are overwritten are no longer places to start at.
        const std::uint64_t oldestKept = end > size ? end - size : 0;
        // A write longer than the store loses its own boundary here too, since its start lies
        // before the oldest byte kept.
        while (m_boundaryCount > 0 && BoundaryAt(0).start < oldestKept) {
            m_firstBoundary = (m_firstBoundary + 1) % m_boundaries.size();
            --m_boundaryCount;
        }
        m_writePos.store(end, std::memory_order_release);
    }
    // Outside the lock, so a woken reader does not run straight into it.
    m_arrivals.Notify();
}

void CStreamByteStore::SetIdle(bool idle) {
    if (m_idle.exchange(idle, std::memory_order_acq_rel) != idle) {
        m_arrivals.Notify();
    }
}

std::uint64_t CStreamByteStore::PositionAt(std::uint64_t tick) const {
    std::lock_guard lock(m_lock);
    const std::uint64_t end = m_writePos.load(std::memory_order_relaxed);
    if (m_boundaryCount == 0) {
        return end;
    }
    // The first boundary captured after `tick`: the write before it ends where a reader held back
    // to `tick` may read up to.
    std::size_t low = 0;
    // With boundaries at 0, 100 and 200 stamped 10, 20 and 30 and the end at 300, tick 20 gives
    // 200, tick 30 gives 300 and tick 5 gives 0.
    std::size_t high = m_boundaryCount;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (BoundaryAt(mid).tick <= tick) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) {
        return BoundaryAt(0).start;  // before everything kept: the oldest boundary
    }
    return low < m_boundaryCount ? BoundaryAt(low).start : end;
}

bool CStreamByteStore::Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const {
    std::lock_guard lock(m_lock);
    const std::uint64_t end = m_writePos.load(std::memory_order_relaxed);
    const std::size_t size = m_bytes.size();
    const std::uint64_t oldestKept = end > size ? end - size : 0;
    // The order matters: once pos is known not to exceed end, end - pos cannot wrap, and comparing
    // len with it avoids an overflowing pos + len. On failure nothing has been written to out.
    if (pos < oldestKept || pos > end || len > end - pos) {
        return false;
    }
    std::uint64_t at = pos;
    std::size_t left = len;
    while (left > 0) {
        const std::size_t offset = static_cast<std::size_t>(at % size);
        const std::size_t n = std::min(left, size - offset);
        std::memcpy(out, m_bytes.data() + offset, n);
        out += n;
        at += n;
        left -= n;
    }
    return true;
}
