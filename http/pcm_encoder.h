// An encoder that turns the stream's PCM (16-bit signed little-endian samples, two interleaved
// channels, left first) into the bytes of one stream format, as the PCM comes: FLAC frames or the
// big-endian samples of L16. The WAV form needs none: its bytes are the PCM itself.
//
// Incremental: Encode takes any number of whole frames and appends the bytes they complete. An
// encoder may hold some frames back until more come (FLAC: less than one block), never more.
//
// Threads: one thread at a time. Ownership: whoever made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/stream_form.h"

class IPcmEncoder {
public:
    virtual ~IPcmEncoder() = default;

    virtual StreamForm Form() const = 0;
    // What a response sends before the encoded bytes; empty when nothing.
    virtual const std::string& Header() const = 0;
    // Appends to `out` the bytes that `frames` more frames at `pcm` complete. False when the
    // encoder has failed (then and from then on nothing is appended).
    virtual bool Encode(const unsigned char* pcm, std::size_t frames, std::string* out) = 0;
    // Frames given to Encode whose bytes have not been appended yet.
    virtual std::size_t HeldFrames() const = 0;
};

constexpr std::size_t kPcmFrameBytes = 4;

// The encoder of `form`'s format at its rate: FLAC or L16. Null for WAV, and when it cannot be made.
std::unique_ptr<IPcmEncoder> NewPcmEncoder(const StreamForm& form);
