// The capture's PCM as a stream source: WAV (the 58-byte header, then the ring's bytes as they
// are) read from a PCM ring buffer that is published once it exists, as g_pRingBuffer is on the
// first captured packet. Positions, stamps, copies and arrivals are the ring's own (ring_buffer.h);
// before the ring is published the source has not started and is idle.
//
// A capture at several rates has a ring per rate but publishes only its first (g_pRingBuffer): the
// source of another rate reads its own ring, and starts when that first one is published (every
// ring gets its first bytes from the same packet).
//
// CaptureStreamSource is the program's own stream, "/as.wav": WAV at 32000 Hz on g_pRingBuffer.
//
// Threads: any (the ring is lock-free for its readers). Ownership: the source does not own the ring;
// the capture engine does, and the HTTP server and every reader have stopped before it goes.
#pragma once

#include <atomic>
#include <string>

#include "capture/ring_buffer.h"
#include "http/stream_source.h"

class CPcmRingSource final : public IStreamSource {
public:
    // `ring`: where the ring is published (not owned; outlives the source). `form` must be WAV; its
    // rate goes into the header.
    explicit CPcmRingSource(const std::atomic<CPcmRingBuffer*>& ring, StreamForm form = kDefaultStreamForm);
    // Reads `ring` (not owned; outlives the source) once `published` is set.
    CPcmRingSource(const std::atomic<CPcmRingBuffer*>& published, CPcmRingBuffer& ring, StreamForm form);

    StreamForm Form() const override { return m_form; }
    std::string Header() const override;
    bool Idle() const override;
    bool Started() const override;
    std::uint64_t WritePosition() const override;
    std::uint64_t PositionAt(std::uint64_t tick) const override;
    bool Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const override;
    std::uint64_t Capacity() const override;
    platform::Wakeup& Arrivals() override;

private:
    // The ring to read; null until it is published.
    CPcmRingBuffer* Ring() const;

    const std::atomic<CPcmRingBuffer*>& m_ring;
    CPcmRingBuffer* const m_own = nullptr;  // the ring read once m_ring is published; null: m_ring's
    const StreamForm m_form;
    platform::Wakeup m_beforeRing;  // what Arrivals gives before the ring is published
};

// The program's own stream: WAV at 32000 Hz on g_pRingBuffer. Lives for the whole program.
IStreamSource& CaptureStreamSource();
// Registers CaptureStreamSource for the default form unless a source serves that form already, or
// a WAV source of another rate is registered (the capture's rates were): a capture that
// does not capture 32000 Hz has no "/as.wav" to serve.
void EnsureCaptureStreamSource();
