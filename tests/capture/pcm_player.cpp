/*
 * Feeds generated float frames to a PulseAudio playback stream from a worker thread. Start opens
 * the stream and launches the thread, which is paced by its blocking writes. Stop raises the flag,
 * joins the thread and only then frees the stream that the thread writes to.
 */
#include "pcm_player.h"

#include <utility>
#include <vector>

namespace test_audio {

bool PcmPlayer::Start(const Stream& stream, Sample sample) {
    Stop();
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, static_cast<std::uint8_t>(stream.channels)};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(stream.targetUs, &sampleSpec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    m_stream = pa_simple_new(nullptr, stream.appName, PA_STREAM_PLAYBACK, stream.device, stream.streamName,
                             &sampleSpec, stream.map, &attr, &error);
    if (m_stream == nullptr) {
        return false;
    }
    // Cleared before the thread exists: the Stop call above left it set, and the loop would end at
    // once.
    m_stop.store(false);
    m_thread = std::thread([this, channels = stream.channels, sample = std::move(sample)] {
        constexpr unsigned kFrames = 480;  // 10 ms
        std::vector<float> chunk(kFrames * channels);
        std::uint64_t n = 0;
        while (!m_stop.load()) {
            for (unsigned f = 0; f < kFrames; ++f, ++n) {
                for (unsigned c = 0; c < channels; ++c) {
                    chunk[f * channels + c] = sample(n, c);
                }
            }
            int err = 0;
            if (pa_simple_write(m_stream, chunk.data(), chunk.size() * sizeof(float), &err) < 0) {
                break;
            }
        }
    });
    return true;
}

void PcmPlayer::Stop() {
    m_stop.store(true);
    // Not joinable when Start launched nothing, so Stop can be called repeatedly or without a
    // Start.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_stream != nullptr) {
        pa_simple_free(m_stream);
        m_stream = nullptr;
    }
}

}  // namespace test_audio
