// The body of a "/as.wav" response: a 58-byte WAV header, then the live PCM of the ring buffer.
//
// Threads: ReadStream and FreeStreamSession run on the HTTP daemon's pool threads, one callback at a
// time per session. g_bStreaming is written there and by the UI thread (StopStreaming) and read by
// the supervisor; g_lastReadTick is written there and read by the supervisor. Both are whole atomic
// values. The count of open stream sessions behind g_bStreaming has its own small lock, taken only
// when a session opens or closes.
//
// Several connections at once: a renderer may open a few "/as.wav" connections for one Play and drop
// all but one. g_bStreaming therefore means "at least one stream connection is open and reading": it
// goes down only when the last open session is released, so one connection's end never stops another.
// A session whose client keeps asking for data while the ring has nothing new (a pause in the sound)
// still counts as streaming, and each of its calls stamps g_lastReadTick; only a client that stops
// asking for data for a long time looks stalled to the supervisor.
//
// Whose connections count: only those of the admitted client (g_strAllowedClient) raise the flag
// and stamp g_lastReadTick. A connection of any other client (a renderer switched away from that
// still reads) ends cleanly, with the end of the stream, at its next read, so it neither keeps the
// flag up for the current renderer nor goes on being fed.
//
// Ending streams: EndStreamSessions ends every stream session open at that moment, cleanly, at its
// next read (the resting reader is woken for it). A renderer whose control waits for its player
// (its Stop is answered only once its blocked stream read returns) can then take a Stop.
//
// Idle connections: the daemon calls a content reader that returned 0 again at once, for as long as
// the connection stays open. So on every path that returns 0, ReadStream first rests the pool thread
// (IdleWait below) instead of letting it spin; the rest of the reader's rules are unchanged. While the
// ring is idle that rest may end late (the pool thread's sleep slack is widened for it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/ring_buffer.h"
#include "platform/clock.h"

// Plain data, zero-filled by the request handler; only the callbacks of its own connection touch it.
struct StreamSession {
    CPcmRingBuffer* pRing;   // g_pRingBuffer as it was when the request came; null: nothing captured yet
    bool bHeaderPending;     // the WAV header has not been delivered yet
    std::int32_t readPos;    // where the next read starts; set at the first delivery attempt
    std::uint32_t client = 0;  // the peer's IPv4 address, network order; 0: unknown (counts as admitted)
    std::uint64_t endEpoch = 0;  // ended once the end epoch reaches this; 0: never (not opened)
};

constexpr std::size_t kWavHeaderSize = 58;
extern const unsigned char kWavHeader[kWavHeaderSize];

extern std::atomic<bool> g_bStreaming;
extern std::atomic<std::uint64_t> g_lastReadTick;

// libmicrohttpd content reader: bytes written to `buf`, or 0 when there is nothing to give now.
// Ends the stream (MHD_CONTENT_READER_END_OF_STREAM) only for a session that EndStreamSessions
// ended or whose client is no longer admitted.
ssize_t ReadStream(void* stream, std::uint64_t pos, char* buf, std::size_t max);
// libmicrohttpd free callback: releases the session; g_bStreaming goes down when it was the last
// open one.
void FreeStreamSession(void* stream);

// Counts a new stream session of `client` (IPv4, network order) as open (HandleRequest, once its
// session exists and before the response that will release it is created); for the admitted
// client, raises g_bStreaming and stamps g_lastReadTick. Every session counted here is released
// through FreeStreamSession exactly once.
void OpenStreamSession(StreamSession* session, std::uint32_t client);
// Any thread: ends every stream session open now, at its next read, with a clean end of stream.
void EndStreamSessions();
// Whether `client` (IPv4, network order; 0 unknown) is the admitted one now.
bool StreamClientAdmitted(std::uint32_t client);
// Open stream sessions (for tests and diagnostics).
int OpenStreamSessions();

// How long a reader with nothing to give rests its pool thread before it returns 0. The rest ends
// early when g_streamWakeup is notified (the daemon is stopping).
constexpr std::uint32_t kIdleWaitMs = 100;
// How much later the rest may end while the ring is idle or missing: nothing will come for a while,
// so an idle connection need not wake its pool thread ten times a second. A pause in the sound (the
// ring not idle yet) rests exactly, so that a stream goes on promptly when the sound does.
constexpr std::uint32_t kIdleRingRestSlackMs = 400;
extern platform::Wakeup g_streamWakeup;

// Set while the daemon is being stopped, so that resting readers return at once.
extern std::atomic<bool> g_bDaemonStopping;
