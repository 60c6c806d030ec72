/*
 * Feeds 16-bit stereo PCM to libFLAC and collects what its write callback delivers. The
 * constructor configures and starts the encoder, which fills m_header; later each Encode call
 * points m_out at the caller's string for its duration. OnWrite picks the destination from that
 * pointer, and a failure is latched in m_failed.
 */
#include "http/flac_encoder.h"

#include <algorithm>

namespace {

constexpr std::size_t kChunkFrames = 4096;  // frames converted and handed to libFLAC at a time

}  // namespace

CFlacEncoder::Settings CFlacEncoder::DefaultSettings(std::uint32_t /*rate*/) {
    // The same for each rate: 1152 frames last 24 ms at 48000 Hz.
    return Settings{1152, 5, true};
}

CFlacEncoder::CFlacEncoder(std::uint32_t rate, const Settings& settings) : m_form{StreamFormat::Flac, rate} {
    m_encoder = FLAC__stream_encoder_new();
    if (m_encoder == nullptr) {
        m_failed = true;
        return;
    }
    // The settings must precede init, as libFLAC refuses them afterwards; the chain stops at the
    // first refusal.
    bool ok = FLAC__stream_encoder_set_channels(m_encoder, 2) &&
              FLAC__stream_encoder_set_bits_per_sample(m_encoder, 16) &&
              FLAC__stream_encoder_set_sample_rate(m_encoder, rate) &&
              FLAC__stream_encoder_set_compression_level(m_encoder, settings.level) &&
              FLAC__stream_encoder_set_blocksize(m_encoder, settings.blockFrames) &&
              FLAC__stream_encoder_set_streamable_subset(m_encoder, true) &&
              FLAC__stream_encoder_set_total_samples_estimate(m_encoder, 0) &&
              FLAC__stream_encoder_set_limit_min_bitrate(m_encoder, settings.limitMinBitrate);
    // The library writes the header through the callback while it starts.
    ok = ok && FLAC__stream_encoder_init_stream(
                   m_encoder,
                   [](const FLAC__StreamEncoder* encoder, const FLAC__byte buffer[], std::size_t bytes,
                      std::uint32_t samples, std::uint32_t currentFrame, void* client) {
                       return static_cast<FLAC__StreamEncoderWriteStatus>(
                           OnWrite(encoder, buffer, bytes, samples, currentFrame, client));
                   },
                   nullptr, nullptr, nullptr, this) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    if (!ok || m_header.empty()) {
        m_failed = true;
        m_header.clear();
    }
    m_samples.resize(2 * kChunkFrames);
}

CFlacEncoder::~CFlacEncoder() {
    if (m_encoder != nullptr) {
        m_discard = true;  // deleting finishes the stream: its last frame is not wanted
        FLAC__stream_encoder_delete(m_encoder);
    }
}

int CFlacEncoder::OnWrite(const FLAC__StreamEncoder* /*encoder*/, const unsigned char* buffer,
                          std::size_t bytes, std::uint32_t samples, std::uint32_t /*currentFrame*/,
                          void* client) {
    auto* self = static_cast<CFlacEncoder*>(client);
    if (self->m_discard) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    std::string* to = self->m_out != nullptr ? self->m_out : &self->m_header;
    to->append(reinterpret_cast<const char*>(buffer), bytes);
    // Header writes report 0 samples, so only audio frames count here.
    self->m_framesOut += samples;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

bool CFlacEncoder::Encode(const unsigned char* pcm, std::size_t frames, std::string* out) {
    if (!Ready()) {
        return false;
    }
    m_out = out;
    while (frames > 0 && !m_failed) {
        const std::size_t n = std::min(frames, kChunkFrames);
        for (std::size_t i = 0; i < 2 * n; ++i) {
            // Low byte first, then sign-extended to the 32 bits libFLAC takes: FE FF becomes
            // 0xFFFE, which is -2.
            m_samples[i] =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
        }
        // Counted before the call, because OnWrite raises m_framesOut inside it and HeldFrames
        // subtracts the two unsigned counts. After a first 4096 frames, three blocks (3456) are
        // out and 640 are held.
        m_framesIn += n;
        if (!FLAC__stream_encoder_process_interleaved(m_encoder, m_samples.data(),
                                                      static_cast<std::uint32_t>(n))) {
            // Ends the loop and makes Ready false for good; bytes already appended to out stay
            // there.
            m_failed = true;
        }
        pcm += n * kPcmFrameBytes;
        frames -= n;
    }
    m_out = nullptr;
    return !m_failed;
}
