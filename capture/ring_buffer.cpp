#include "capture/ring_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"

std::atomic<CPcmRingBuffer*> g_pRingBuffer{nullptr};

namespace {

// Copies between the shared storage and private memory with relaxed atomic accesses on the shared
// side: whole aligned 8-byte words in the middle, single bytes at the unaligned edges. This keeps a
// reader that races the writer (only possible a full lap behind) free of undefined behaviour.
constexpr std::size_t kWord = sizeof(std::uint64_t);

void LoadFromShared(unsigned char* dst, const unsigned char* shared, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(shared + i) % kWord != 0; ++i) {
        dst[i] = std::atomic_ref<const unsigned char>(shared[i]).load(std::memory_order_relaxed);
    }
    for (; i + kWord <= n; i += kWord) {
        const auto* word = reinterpret_cast<const std::uint64_t*>(shared + i);
        const std::uint64_t v = std::atomic_ref<const std::uint64_t>(*word).load(std::memory_order_relaxed);
        std::memcpy(dst + i, &v, kWord);
    }
    for (; i < n; ++i) {
        dst[i] = std::atomic_ref<const unsigned char>(shared[i]).load(std::memory_order_relaxed);
    }
}

void StoreToShared(unsigned char* shared, const unsigned char* src, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(shared + i) % kWord != 0; ++i) {
        std::atomic_ref<unsigned char>(shared[i]).store(src[i], std::memory_order_relaxed);
    }
    for (; i + kWord <= n; i += kWord) {
        std::uint64_t v;
        std::memcpy(&v, src + i, kWord);
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(shared + i)).store(v, std::memory_order_relaxed);
    }
    for (; i < n; ++i) {
        std::atomic_ref<unsigned char>(shared[i]).store(src[i], std::memory_order_relaxed);
    }
}

}  // namespace

CPcmRingBuffer::CPcmRingBuffer(std::int32_t capacity)
    : m_pData(capacity > 0 ? new (std::nothrow) unsigned char[static_cast<std::size_t>(capacity)]() : nullptr),
      m_capacity(m_pData != nullptr ? capacity : 0),
      m_stamps(new (std::nothrow) Stamp[kStamps]) {}

CPcmRingBuffer::~CPcmRingBuffer() { delete[] m_pData; }

std::int32_t CPcmRingBuffer::Write(const void* src, std::int32_t len) {
    if (len > m_capacity) {
        return 0;
    }
    if (len <= 0) {
        return len < 0 ? 0 : len;
    }
    const auto* bytes = static_cast<const unsigned char*>(src);
    const std::int32_t pos = m_writePos.load(std::memory_order_relaxed);  // only this thread stores it
    // Announced before the bytes: a reader that finds any of them in its copy also finds this. Every
    // change of m_reserved and every check of it is a read-modify-write (acquire and release), so
    // the bytes stored after the announcement and the check made after a copy are ordered with it.
    const std::uint64_t end = m_written.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(len);
    m_reserved.exchange(end, std::memory_order_acq_rel);
    std::int32_t next;
    if (pos + len <= m_capacity) {
        StoreToShared(m_pData + pos, bytes, static_cast<std::size_t>(len));
        next = pos + len;
    } else {
        const std::int32_t first = m_capacity - pos;
        StoreToShared(m_pData + pos, bytes, static_cast<std::size_t>(first));
        StoreToShared(m_pData, bytes + first, static_cast<std::size_t>(len - first));
        next = len - first;
    }
    m_writePos.store(next, std::memory_order_release);
    m_written.store(end, std::memory_order_release);
    if (m_stamps != nullptr) {
        const std::uint64_t index = m_stampCount.load(std::memory_order_relaxed);
        m_stampsReserved.exchange(index + 1, std::memory_order_acq_rel);
        Stamp& stamp = m_stamps[index % kStamps];
        stamp.end.store(end, std::memory_order_relaxed);
        stamp.tick.store(platform::GetTickCount64(), std::memory_order_relaxed);
        m_stampCount.store(index + 1, std::memory_order_release);
    }
    m_arrivals.Notify();
    return len;
}

std::int32_t CPcmRingBuffer::Read(unsigned char** out, std::int32_t maxLen, std::int32_t* outLen,
                                  std::int32_t readPos) {
    *out = nullptr;
    *outLen = 0;
    const std::int32_t w = m_writePos.load(std::memory_order_acquire);
    const std::int32_t available = readPos <= w ? w - readPos : m_capacity - readPos + w;
    if (available == 0) {
        return readPos;
    }
    const std::int32_t n = available < maxLen ? available : maxLen;
    if (n <= 0) {
        return readPos;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n)));
    if (block == nullptr) {
        return readPos;
    }
    *out = block;
    *outLen = n;
    if (readPos + n <= m_capacity) {
        LoadFromShared(block, m_pData + readPos, static_cast<std::size_t>(n));
        return readPos + n;
    }
    const std::int32_t first = m_capacity - readPos;
    LoadFromShared(block, m_pData + readPos, static_cast<std::size_t>(first));
    LoadFromShared(block + first, m_pData, static_cast<std::size_t>(n - first));
    return n - first;
}

void CPcmRingBuffer::SetIdle(std::int32_t idle) {
    m_bIdle.store(idle, std::memory_order_release);
    m_arrivals.Notify();
}

std::uint64_t CPcmRingBuffer::PositionAt(std::uint64_t tick) const {
    const std::uint64_t written = Written();
    const std::uint64_t oldest = written > static_cast<std::uint64_t>(m_capacity)
                                     ? written - static_cast<std::uint64_t>(m_capacity)
                                     : 0;
    if (m_stamps == nullptr) {
        return written;
    }
    for (;;) {
        const std::uint64_t count = m_stampCount.load(std::memory_order_acquire);
        if (count == 0) {
            return oldest;
        }
        // Stamps [first, count) are kept: the slot of `first - 1` is the one the next write takes.
        const std::uint64_t first = count > kStamps - 1 ? count - (kStamps - 1) : 0;
        // The last stamp at or before `tick`: ticks never decrease from one write to the next.
        std::uint64_t lo = first;
        std::uint64_t hi = count;  // the answer is in [lo - 1, hi - 1]; lo - 1 means "none"
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (m_stamps[mid % kStamps].tick.load(std::memory_order_relaxed) <= tick) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // None at or before `tick`: while every write is still stamped, the start of what was written;
        // once old stamps are gone, the end of the oldest stamp kept (of the bytes before it, when
        // they were written is no longer known).
        const std::uint64_t found =
            lo > first ? m_stamps[(lo - 1) % kStamps].end.load(std::memory_order_relaxed)
                       : (first > 0 ? m_stamps[first % kStamps].end.load(std::memory_order_relaxed) : 0);
        // Rewriting stamp j takes the slot of stamp j - kStamps: the search read only stamps from
        // `first` on, which the writer reaches once it reserves stamp first + kStamps.
        if (m_stampsReserved.fetch_add(0, std::memory_order_acq_rel) > first + kStamps) {
            continue;  // the writer came round to slots this search read: read again
        }
        return found > oldest ? found : oldest;
    }
}

bool CPcmRingBuffer::CopyAt(std::uint64_t pos, unsigned char* out, std::size_t len) const {
    const auto capacity = static_cast<std::uint64_t>(m_capacity);
    const std::uint64_t written = Written();
    if (len == 0) {
        return pos <= written;
    }
    if (capacity == 0 || pos > written || written - pos < len || written - pos > capacity) {
        return false;
    }
    const std::size_t offset = static_cast<std::size_t>(pos % capacity);
    const std::size_t first = std::min<std::size_t>(len, static_cast<std::size_t>(capacity) - offset);
    LoadFromShared(out, m_pData + offset, first);
    if (first < len) {
        LoadFromShared(out + first, m_pData, len - first);
    }
    // A write that has overwritten any of these bytes announced itself before it did.
    return m_reserved.fetch_add(0, std::memory_order_acq_rel) <= pos + capacity;
}

bool CIdleCounter::Tick() {
    const std::uint64_t now = platform::GetTickCount64();
    if (m_lastTick == 0) {
        m_lastTick = now;
    } else if (now - m_lastTick >= static_cast<std::uint64_t>(m_intervalMs)) {
        m_count += 1;
        m_lastTick = now;
    }
    return m_count >= m_limit;
}

void CIdleCounter::Reset() {
    m_count = 0;
    m_lastTick = 0;
}
