/*
 * Ties the capture's rings to the stream source registry and lets forms be made on demand while
 * one object is open. Open registers a WAV source per ring, makes the requested encoded forms,
 * then publishes itself through s_served. EnsureStreamSource looks in the registry first and turns
 * to that object only on a miss; Close withdraws it before taking anything down.
 */
#include "http/served_streams.h"

#include <mutex>

namespace {

// The open CServedStreams that EnsureStreamSource asks; held while it makes a form, so that Close
// never ends one under way.
std::mutex s_servedLock;
CServedStreams* s_served = nullptr;

}  // namespace

CServedStreams::~CServedStreams() {
    Close();
}

void CServedStreams::Open(const std::atomic<CPcmRingBuffer*>& published, const std::vector<PcmRing>& rings,
                          const std::vector<StreamForm>& forms) {
    if (m_open) {
        return;
    }
    m_open = true;
    for (const PcmRing& pcm : rings) {
        if (pcm.ring == nullptr) {
            continue;
        }
        m_pcm.push_back(
            std::make_unique<CPcmRingSource>(published, *pcm.ring, StreamForm{StreamFormat::Wav, pcm.rate}));
        RegisterStreamSource(m_pcm.back().get());
    }
    for (const StreamForm& form : forms) {
        m_encoded.Ensure(form);  // nothing to make for WAV; a form that cannot be made says so
    }
    // Published last, so another thread can reach this object only once its PCM sources are
    // registered.
    std::lock_guard lock(s_servedLock);
    s_served = this;
}

void CServedStreams::Open(const CLoopbackCapture& capture, const std::vector<StreamForm>& forms) {
    std::vector<PcmRing> rings;
    for (const std::uint32_t rate : capture.StreamRates()) {
        rings.push_back({rate, capture.RingForRate(rate)});
    }
    Open(g_pRingBuffer, rings, forms);
}

IStreamSource* CServedStreams::Ensure(const StreamForm& form) {
    return m_encoded.Ensure(form);
}

void CServedStreams::Close() {
    {
        // Waits out a form being made under the same lock; later calls find no object and make
        // nothing.
        std::lock_guard lock(s_servedLock);
        if (s_served == this) {
            s_served = nullptr;
        }
    }
    m_encoded.Close();
    for (const std::unique_ptr<CPcmRingSource>& source : m_pcm) {
        // Unregistered before the clear below destroys them, so the registry is not left pointing
        // at freed sources.
        UnregisterStreamSource(source.get());
    }
    m_pcm.clear();
    m_open = false;
}

IStreamSource* EnsureStreamSource(const StreamForm& form) {
    if (IStreamSource* source = FindStreamSource(form)) {
        return source;
    }
    std::lock_guard lock(s_servedLock);
    return s_served != nullptr ? s_served->Ensure(form) : nullptr;
}
