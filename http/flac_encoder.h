// The FLAC form, through libFLAC: an endless native FLAC stream of 16-bit stereo at the form's rate.
//
// The header ("fLaC", STREAMINFO, the library's VORBIS_COMMENT) is made when the encoder is, and
// says the length is unknown: total samples 0, frame sizes 0, MD5 all zero. Frames have a fixed block
// size, small enough that a frame is complete soon after its first sample came in (at most one
// block and one sample are held back), and each frame decodes on its own, so a decoder can start
// at any frame after the header. Lossless: decoded, the frames give back the PCM exactly.
//
// Threads: one thread at a time.
#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/pcm_encoder.h"

class CFlacEncoder final : public IPcmEncoder {
public:
    struct Settings {
        std::uint32_t blockFrames;
        std::uint32_t level;   // libFLAC's compression level, 0..8
        bool limitMinBitrate;  // silence still fills its frames to 1 bit a sample
    };
    // What the program uses at `rate` (chosen by measurement, see docs/performance.md).
    static Settings DefaultSettings(std::uint32_t rate);

    explicit CFlacEncoder(std::uint32_t rate) : CFlacEncoder(rate, DefaultSettings(rate)) {}
    CFlacEncoder(std::uint32_t rate, const Settings& settings);
    ~CFlacEncoder() override;
    CFlacEncoder(const CFlacEncoder&) = delete;
    CFlacEncoder& operator=(const CFlacEncoder&) = delete;

    // False when libFLAC refused the set-up; such an encoder has no header and encodes nothing.
    bool Ready() const { return m_encoder != nullptr && !m_failed; }

    StreamForm Form() const override { return m_form; }
    const std::string& Header() const override { return m_header; }
    bool Encode(const unsigned char* pcm, std::size_t frames, std::string* out) override;
    std::size_t HeldFrames() const override { return static_cast<std::size_t>(m_framesIn - m_framesOut); }

private:
    static int OnWrite(const FLAC__StreamEncoder* encoder, const unsigned char* buffer, std::size_t bytes,
                       std::uint32_t samples, std::uint32_t currentFrame, void* client);

    const StreamForm m_form;
    FLAC__StreamEncoder* m_encoder = nullptr;
    bool m_failed = false;
    std::string m_header;
    std::string* m_out = nullptr;  // where the write callback appends during Encode; null: the header
    bool m_discard = false;        // while the encoder is deleted: its last frame goes nowhere
    std::vector<std::int32_t> m_samples;
    std::uint64_t m_framesIn = 0;
    std::uint64_t m_framesOut = 0;
};
