#include "http/pcm_ring_source.h"

#include <cstring>

#include "http/stream_reader.h"

CPcmRingSource::CPcmRingSource(const std::atomic<CPcmRingBuffer*>& ring, StreamForm form)
    : m_ring(ring), m_form(form) {}

CPcmRingSource::CPcmRingSource(const std::atomic<CPcmRingBuffer*>& published, CPcmRingBuffer& ring,
                               StreamForm form)
    : m_ring(published), m_own(&ring), m_form(form) {}

CPcmRingBuffer* CPcmRingSource::Ring() const {
    CPcmRingBuffer* published = m_ring.load(std::memory_order_acquire);
    return published != nullptr && m_own != nullptr ? m_own : published;
}

std::string CPcmRingSource::Header() const {
    std::string header(reinterpret_cast<const char*>(kWavHeader), kWavHeaderSize);
    // Frames and bytes a second, little-endian: the default form's bytes are kWavHeader's own.
    const std::uint32_t rate = m_form.rate;
    const std::uint32_t bytesPerSecond = StreamPcmBytesPerSecond(m_form);
    for (int i = 0; i < 4; ++i) {
        header[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
        header[28 + i] = static_cast<char>((bytesPerSecond >> (8 * i)) & 0xFF);
    }
    return header;
}

bool CPcmRingSource::Idle() const {
    const CPcmRingBuffer* ring = Ring();
    return ring == nullptr || ring->m_bIdle.load() != 0;
}

bool CPcmRingSource::Started() const {
    return Ring() != nullptr;
}

std::uint64_t CPcmRingSource::WritePosition() const {
    const CPcmRingBuffer* ring = Ring();
    return ring != nullptr ? ring->Written() : 0;
}

std::uint64_t CPcmRingSource::PositionAt(std::uint64_t tick) const {
    const CPcmRingBuffer* ring = Ring();
    return ring != nullptr ? ring->PositionAt(tick) : 0;
}

bool CPcmRingSource::Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const {
    const CPcmRingBuffer* ring = Ring();
    return ring != nullptr && ring->CopyAt(pos, out, len);
}

std::uint64_t CPcmRingSource::Capacity() const {
    // Known before the ring is published when the ring is its own: an encoder made before the first
    // packet sizes its store by it.
    const CPcmRingBuffer* ring = m_own != nullptr ? m_own : Ring();
    return ring != nullptr ? static_cast<std::uint64_t>(ring->m_capacity) : 0;
}

platform::Wakeup& CPcmRingSource::Arrivals() {
    // Its own ring's from the start, so that a reader (an encoder) that waits from before the ring
    // is published is woken by its first bytes.
    CPcmRingBuffer* ring = m_own != nullptr ? m_own : Ring();
    return ring != nullptr ? ring->Arrivals() : m_beforeRing;
}

IStreamSource& CaptureStreamSource() {
    static CPcmRingSource source(g_pRingBuffer);
    return source;
}

void EnsureCaptureStreamSource() {
    if (FindStreamSource(kDefaultStreamForm) == nullptr && !WavStreamSourceRegistered()) {
        RegisterStreamSource(&CaptureStreamSource());
    }
}
