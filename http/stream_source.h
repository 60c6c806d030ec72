// The live bytes of one form of the stream (stream_form.h) as the HTTP responses read them: written
// by one producer, read by any number of stream sessions, each at its own position. The PCM of the
// capture at each rate is one source (WAV's samples); FLAC frames encoded once from it are another,
// and L16 its samples byte-swapped.
//
// Positions count bytes from the source's first byte, 64-bit, never wrapping. The source keeps
// the last Capacity() bytes; a reader further behind than that has lost them (Copy fails) and its
// session is ended rather than fed a mix. Each write is stamped with the tick at which its audio
// was captured, so that a reader can hold its bytes back by a fixed time (a delay line) and start
// on a boundary a new reader can decode from (every write boundary is one: a FLAC source writes
// whole frames).
//
// Threads: the producer writes (the capture thread for PCM, an encoder's thread for the others)
// through its own class; everything declared here may be called from any thread, without locks
// that a writer holds for long. Ownership: the registry below does not own; every registered
// source outlives the HTTP server and every reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/stream_form.h"
#include "platform/clock.h"

class IStreamSource {
public:
    virtual ~IStreamSource() = default;

    virtual StreamForm Form() const = 0;
    // What a response sends before the stream's bytes: the WAV header, FLAC's "fLaC" and
    // STREAMINFO (unknown length); empty for L16.
    virtual std::string Header() const = 0;
    // No audio for the last 3 s (the capture's idle flag): readers send nothing and rest.
    virtual bool Idle() const = 0;
    // Whether anything was ever written (no ring before the first captured packet).
    virtual bool Started() const = 0;

    // The end of what has been written: the live edge.
    virtual std::uint64_t WritePosition() const = 0;
    // The end of the last write whose audio was captured at or before `tick`: where a reader
    // held back to `tick` may read up to, and where a session that starts now with that delay
    // begins. The oldest boundary still kept when `tick` is before it.
    virtual std::uint64_t PositionAt(std::uint64_t tick) const = 0;
    // Copies [pos, pos + len) to `out`; the range must lie below WritePosition(). False when part
    // of it is no longer kept (the reader fell a lap behind): what was copied is not to be used.
    virtual bool Copy(std::uint64_t pos, unsigned char* out, std::size_t len) const = 0;
    virtual std::uint64_t Capacity() const = 0;

    // Notified after every write and when the source turns idle, so that a reader waiting for
    // bytes wakes when they come instead of polling.
    virtual platform::Wakeup& Arrivals() = 0;
};

// The sources the HTTP server serves, one per form. Filled on the main thread before the server
// starts (and by a supervisor that makes a form a renderer's Sink list asks for, served_streams.h),
// emptied after it has stopped; looked up by the server's threads.
void RegisterStreamSource(IStreamSource* source);
void UnregisterStreamSource(IStreamSource* source);
// Null when the form is not served.
IStreamSource* FindStreamSource(const StreamForm& form);
// Whether a WAV source (the capture's PCM) of any rate is registered.
bool WavStreamSourceRegistered();
