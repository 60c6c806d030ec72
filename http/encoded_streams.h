// The encoded forms of the stream that the program serves (FLAC and L16 at the rates captured):
// each one is made the first time it is asked for, from the PCM source of its rate (the WAV form
// at that rate, as registered), registered as a source of its own so that the HTTP server serves
// it, and encoded on its own thread until Close. So each form at each rate is encoded once,
// however many renderers take it, and a form nobody asked for costs nothing.
//
// Threads: Ensure from any thread (the main thread at start-up for the forms the settings ask, the
// supervisor for a form a renderer's Sink list asks instead); Close on the main thread after the
// HTTP server has stopped, before the PCM sources go. A source Ensure returned stays valid until
// Close. Ownership: the owner of this object (the application) owns every encoded stream.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "http/encoded_stream.h"
#include "http/stream_form.h"
#include "http/stream_source.h"

class CEncodedStreams {
public:
    CEncodedStreams() = default;
    ~CEncodedStreams();
    CEncodedStreams(const CEncodedStreams&) = delete;
    CEncodedStreams& operator=(const CEncodedStreams&) = delete;

    // The source of `form`: for WAV the registered PCM source of its rate; for FLAC and L16 its
    // encoded stream, made, registered and started at the first call. Null when no PCM source of
    // that rate is registered, or its encoder cannot be made (one line on stderr).
    IStreamSource* Ensure(const StreamForm& form);
    // Unregisters and stops every encoded stream.
    void Close();

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CEncodedStream>> m_streams;
};
