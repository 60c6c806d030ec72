/*
 * Turns a requested form into a running source and later takes the encoded ones down. Ensure finds
 * the PCM source first, then searches or extends m_streams under m_lock, which Close takes too.
 */
#include "http/encoded_streams.h"

#include "platform/log.h"

CEncodedStreams::~CEncodedStreams() {
    Close();
}

IStreamSource* CEncodedStreams::Ensure(const StreamForm& form) {
    IStreamSource* pcm = FindStreamSource({StreamFormat::Wav, form.rate});
    if (form.format == StreamFormat::Wav || pcm == nullptr) {
        return pcm;
    }
    // Held from the search to the push_back, so two threads asking for one form cannot both build
    // it.
    std::lock_guard lock(m_lock);
    for (const std::unique_ptr<CEncodedStream>& stream : m_streams) {
        if (stream->Source().Form() == form) {
            return &stream->Source();
        }
    }
    std::unique_ptr<IPcmEncoder> encoder = NewPcmEncoder(form);
    if (encoder == nullptr) {
        platform::LogLinef(platform::LogPriority::Error,
                           "the %s encoder at %u Hz cannot be made: that stream is not served",
                           StreamFormatName(form.format), form.rate);
        return nullptr;
    }
    auto stream = std::make_unique<CEncodedStream>(*pcm, std::move(encoder));
    stream->Start();
    RegisterStreamSource(&stream->Source());
    m_streams.push_back(std::move(stream));
    return &m_streams.back()->Source();
}

void CEncodedStreams::Close() {
    std::lock_guard lock(m_lock);
    for (const std::unique_ptr<CEncodedStream>& stream : m_streams) {
        // Unregistered before it stops and is freed, so the registry is never left pointing at a
        // destroyed source.
        UnregisterStreamSource(&stream->Source());
        stream->Stop();
    }
    m_streams.clear();
}
