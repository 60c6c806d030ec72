// One encoded form of the stream (FLAC or L16 at one rate), made once from the PCM source of its
// rate however many sessions read it: an encoder reads the PCM as any stream reader does, from
// its own position, and writes what it encodes into a byte store, the source the sessions of this
// form read (stream_byte_store.h). Each write holds whole encoded frames, so a session can start at
// any write after the header; each is stamped with the tick at which the encoder read the PCM it
// ends with. The store is idle when the PCM source is; nothing is written while it is (nothing
// comes).
//
// It starts at the PCM's live edge, the first time the PCM source has started. An encoder that falls
// a whole PCM lap behind (the PCM it wanted is gone) goes on from the live edge, with one line on
// stderr; one that fails stops encoding, with one line on stderr.
//
// Threads: Pump encodes what has come (without a thread of its own, for tests and benchmarks);
// Start runs it on a thread of the stream's own, woken by the PCM source's arrivals, until Stop
// (also called by the destructor). Pump is not called by others while that thread runs. Source()
// may be used from any thread. Ownership: the PCM source is not owned and must outlive this object;
// the store is owned and lives as long as this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/pcm_encoder.h"
#include "http/stream_byte_store.h"
#include "http/stream_source.h"

class CEncodedStream {
public:
    // The longest the thread rests without an arrival before it looks again.
    static constexpr std::uint32_t kRestMs = 1000;

    // `encoder` must be made (not null) for a form at the PCM source's rate. `restMs`: the thread's
    // longest rest (tests lengthen it).
    CEncodedStream(IStreamSource& pcm, std::unique_ptr<IPcmEncoder> encoder, std::uint32_t restMs = kRestMs);
    ~CEncodedStream();
    CEncodedStream(const CEncodedStream&) = delete;
    CEncodedStream& operator=(const CEncodedStream&) = delete;

    IStreamSource& Source() { return m_store; }
    const IPcmEncoder& Encoder() const { return *m_encoder; }

    // Encodes the PCM written since the last call and writes what that completes to the store.
    // Returns the bytes written.
    std::size_t Pump();

    void Start();
    void Stop();

private:
    void Run();

    IStreamSource& m_pcm;
    std::unique_ptr<IPcmEncoder> m_encoder;
    const std::uint32_t m_restMs;
    CStreamByteStore m_store;

    // Pump's own (one caller at a time).
    bool m_reading = false;  // the PCM source has started and m_readPos is set
    std::uint64_t m_readPos = 0;
    bool m_failed = false;
    std::vector<unsigned char> m_pcmChunk;
    std::string m_encoded;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};
