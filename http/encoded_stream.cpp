#include "http/encoded_stream.h"

#include <algorithm>

#include "capture/ring_buffer.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace {

constexpr std::size_t kChunkFrames = 16384;  // PCM frames read and encoded at a time

// Room for the encoded form of as many seconds as the PCM source keeps: no form is larger than its
// PCM but for a little framing. A source that cannot tell yet (its ring not there) is taken to keep
// as many seconds as the capture's default ring.
std::size_t StoreCapacity(const IStreamSource& pcm, const StreamForm& form) {
    std::uint64_t capacity = pcm.Capacity();
    if (capacity == 0) {
        capacity = static_cast<std::uint64_t>(CPcmRingBuffer::kDefaultCapacity) * StreamPcmBytesPerSecond(form) /
                   StreamPcmBytesPerSecond(kDefaultStreamForm);
    }
    return static_cast<std::size_t>(capacity + capacity / 32 + 4096);
}

}  // namespace

CEncodedStream::CEncodedStream(IStreamSource& pcm, std::unique_ptr<IPcmEncoder> encoder, std::uint32_t restMs)
    : m_pcm(pcm),
      m_encoder(std::move(encoder)),
      m_restMs(restMs),
      m_store(m_encoder->Form(), m_encoder->Header(), StoreCapacity(pcm, m_encoder->Form())),
      m_pcmChunk(kChunkFrames * kPcmFrameBytes) {}

CEncodedStream::~CEncodedStream() {
    Stop();
}

std::size_t CEncodedStream::Pump() {
    if (m_failed) {
        return 0;
    }
    if (!m_reading) {
        if (!m_pcm.Started()) {
            return 0;
        }
        m_readPos = m_pcm.WritePosition();
        m_reading = true;
    }
    const bool idle = m_pcm.Idle();
    const std::uint64_t tick = platform::GetTickCount64();
    const std::uint64_t end = m_pcm.WritePosition();
    if (end < m_readPos) {
        m_readPos = end;  // positions never go back; should a source's ever do, go on from its edge
    }
    m_encoded.clear();
    while (end - m_readPos >= kPcmFrameBytes) {
        const std::size_t frames = static_cast<std::size_t>(
            std::min<std::uint64_t>((end - m_readPos) / kPcmFrameBytes, kChunkFrames));
        const std::size_t bytes = frames * kPcmFrameBytes;
        if (!m_pcm.Copy(m_readPos, m_pcmChunk.data(), bytes)) {
            // A lap behind: what is still to be read here is gone. On from the live edge, in step
            // with the frames as they were.
            const std::uint64_t lost = end - m_readPos;
            m_readPos = end - lost % kPcmFrameBytes;
            platform::LogLinef(platform::LogPriority::Warning,
                               "the %s stream at %u Hz fell behind and skipped %.1f s of audio",
                               StreamFormatName(m_encoder->Form().format), m_encoder->Form().rate,
                               static_cast<double>(lost) / StreamPcmBytesPerSecond(m_encoder->Form()));
            break;
        }
        if (!m_encoder->Encode(m_pcmChunk.data(), frames, &m_encoded)) {
            m_failed = true;
            platform::LogLinef(platform::LogPriority::Error,
                               "the %s encoder at %u Hz failed: that stream stops",
                               StreamFormatName(m_encoder->Form().format), m_encoder->Form().rate);
            break;
        }
        m_readPos += bytes;
    }
    if (!m_encoded.empty()) {
        m_store.Write(reinterpret_cast<const unsigned char*>(m_encoded.data()), m_encoded.size(), tick);
    }
    m_store.SetIdle(idle);
    return m_encoded.size();
}

void CEncodedStream::Start() {
    if (m_thread.joinable()) {
        return;
    }
    m_stop.store(false);
    m_thread = std::thread([this] { Run(); });
}

void CEncodedStream::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.store(true);
    m_pcm.Arrivals().Notify();
    m_thread.join();
}

void CEncodedStream::Run() {
    while (!m_stop.load()) {
        // Asked each time: a source whose ring is published later wakes its readers through it.
        platform::Wakeup& arrivals = m_pcm.Arrivals();
        const std::uint64_t generation = arrivals.Generation();
        Pump();
        if (m_stop.load()) {
            break;
        }
        platform::SleepUntilWoken(arrivals, generation, m_restMs);
    }
}
