#include "capture/ring_buffer.h"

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
      m_capacity(m_pData != nullptr ? capacity : 0) {}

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

void CPcmRingBuffer::SetIdle(std::int32_t idle) { m_bIdle.store(idle, std::memory_order_release); }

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
