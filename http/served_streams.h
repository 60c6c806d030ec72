// The forms of the stream the running program serves: the capture's PCM at each rate it captures
// (WAV: "/as.wav" at 32000 Hz, "/as-<rate>.wav" at the others) and the encoded forms made from it
// (FLAC, L16; encoded_streams.h): those the settings ask for are made at start-up, before the HTTP
// server serves anything, and one that a renderer's Sink list asks for instead is made when its
// supervisor first needs it (EnsureStreamSource).
//
// Threads: Open and Close on the main thread: Open before the HTTP server starts, Close after it
// has stopped and the supervisors have ended, before the capture's rings go. EnsureStreamSource
// from any thread; between Open and Close it may make a form. Ownership: the application owns this
// object; it owns the PCM sources and the encoded streams, never the rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/loopback_capture.h"
#include "capture/ring_buffer.h"
#include "http/encoded_streams.h"
#include "http/pcm_ring_source.h"
#include "http/stream_form.h"
#include "http/stream_source.h"

// One ring of the capture and the rate of its PCM.
struct PcmRing {
    std::uint32_t rate = 0;
    CPcmRingBuffer* ring = nullptr;
};

class CServedStreams {
public:
    CServedStreams() = default;
    ~CServedStreams();
    CServedStreams(const CServedStreams&) = delete;
    CServedStreams& operator=(const CServedStreams&) = delete;

    // Registers a WAV source on each ring, read once `published` is set (the capture publishes its
    // first ring at its first packet, when every ring gets its first bytes), makes the encoded forms
    // among `forms`, and is from now on what EnsureStreamSource makes forms with. Once.
    void Open(const std::atomic<CPcmRingBuffer*>& published, const std::vector<PcmRing>& rings,
              const std::vector<StreamForm>& forms);
    // The same for the rings of `capture` (its rates set), published through g_pRingBuffer.
    void Open(const CLoopbackCapture& capture, const std::vector<StreamForm>& forms);
    // The source of `form`, made now when it is an encoded form not made yet; null when there is no
    // PCM at its rate or its encoder cannot be made.
    IStreamSource* Ensure(const StreamForm& form);
    // Unregisters every source and stops the encoders. EnsureStreamSource makes nothing more.
    void Close();

private:
    std::vector<std::unique_ptr<CPcmRingSource>> m_pcm;
    CEncodedStreams m_encoded;
    bool m_open = false;
};

// The source of `form` for a renderer that is to be sent it: the registered one, or, when the
// program's CServedStreams is open, one made now. Null when `form` cannot be served.
IStreamSource* EnsureStreamSource(const StreamForm& form);
