// The L16 form: the stream's PCM with each sample's two bytes swapped (big-endian, RFC 2586), sent
// without any header. Nothing is held back.
//
// Threads: one thread at a time.
#pragma once

#include "http/pcm_encoder.h"

class CL16Encoder final : public IPcmEncoder {
public:
    explicit CL16Encoder(std::uint32_t rate) : m_form{StreamFormat::L16, rate} {}

    StreamForm Form() const override { return m_form; }
    const std::string& Header() const override { return m_header; }
    bool Encode(const unsigned char* pcm, std::size_t frames, std::string* out) override;
    std::size_t HeldFrames() const override { return 0; }

private:
    const StreamForm m_form;
    const std::string m_header;
};
