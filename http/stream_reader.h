// The body of a stream response: the source's header (for "/as.wav" the 58-byte WAV header), then
// the live bytes of its stream source (stream_source.h), each session at its own position.
//
// Threads: ReadStream and FreeStreamSession run on the HTTP daemon's pool threads, one callback at a
// time per session. g_bStreaming is written there and by the UI thread (StopStreaming) and read by
// the supervisors and tests; g_lastReadTick is written there. Both are whole atomic values. The
// list of open sessions behind them has its own small lock, taken when a session opens or closes
// and to cut a renderer's stalled connections.
//
// Whose a session is: it is attributed, when it opens, to the current renderer at the client's
// address (allowed_client.h), and counts for that renderer's supervisor through its stream side
// (renderer_stream.h), whose flag and last-read tick are what g_bStreaming and g_lastReadTick are
// for the whole server. Several connections of one renderer at once (a renderer may open a few for
// one Play and drop all but one): its flag goes down only when its last session closes. A session
// of a client admitted only by g_strAllowedClient belongs to no renderer and counts for the
// globals alone. A session ends cleanly, with the end of the stream, at its next read once its
// renderer is no longer current (or its client no longer admitted), once EndRendererSessions or
// EndStreamSessions ended it, or once it falls behind its bound.
//
// Waiting for audio: a reader with nothing to give waits for the source's Arrivals (new audio),
// never in polling sleeps, at most kIdleWaitMs in all and kWaitSliceMs at a time (so that an end
// is seen promptly), and then returns 0; the daemon calls it again at once. A session is handed
// audio at most every kSendIntervalMs (what came meanwhile goes out at once then), so a renderer
// costs its pool thread one wake-up and one send per interval, not per captured packet. So a connection never
// makes its pool thread spin, and one waiting connection holds the thread's other connections back
// by at most kIdleWaitMs. While the source is idle or not started the rest may end late (the pool
// thread's sleep slack is widened for it).
//
// A delay line: a session of a renderer with a delay hands out only what was captured at least
// that long ago (the source's PositionAt), so each byte reaches that renderer that much later
// than it reaches an undelayed one, however fast the renderer reads; it starts where it would have
// started that long ago. Its reader looks for newly due bytes every kDelayStepMs. While a delayed
// session is open, every streaming reader holds its pool thread at most kDelayStepMs per call
// (then returns 0, and the library calls it again after the thread's other connections): one
// waiting for audio, or for its send interval, would otherwise hold a delayed session on the same
// thread back until the next audio arrives, which makes that room late by up to a capture period.
//
// Bounded: a session hands out only what is in the source, which keeps a fixed lap. One that falls
// more than kSessionBoundMs behind the position due to it (a renderer that reads too slowly) is
// ended, with one line on stderr, rather than fed on from further and further back; one whose
// client takes nothing at all is cut by EndRendererSessions (its supervisor's stall check).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/ring_buffer.h"
#include "http/renderer_stream.h"
#include "http/stream_source.h"
#include "platform/clock.h"

// One stream response. Made by the request handler (new), released by FreeStreamSession; only the
// callbacks of its own connection touch it, apart from `lastCall`, `fd` and `renderer`, which
// EndRendererSessions reads under the open-session lock.
struct StreamSession {
    IStreamSource* source = nullptr;      // the form the request named; null: nothing to serve
    bool bHeaderPending = true;           // the header has not been delivered yet
    std::uint64_t readPos = 0;            // where the next read starts; set at the first delivery attempt
    std::uint32_t client = 0;             // the peer's IPv4 address, network order; 0: unknown (counts as admitted)
    std::uint64_t endEpoch = 0;           // ended once the end epoch reaches this; 0: never (not opened)
    std::shared_ptr<CRendererStream> renderer;  // whose it is; null: admitted by g_strAllowedClient alone
    std::uint64_t rendererEpoch = 0;      // ended once its renderer's end epoch reaches this
    std::uint32_t delayMs = 0;            // its renderer's delay when it opened
    int fd = -1;                          // the connection's socket; -1: unknown
    std::atomic<std::uint64_t> lastCall{0};  // tick of the reader's last call (or of the opening)
    std::uint64_t audioBytes = 0;         // audio handed out so far
    std::uint64_t lastHandOut = 0;        // tick of the last call that handed out audio
};

constexpr std::size_t kWavHeaderSize = 58;
extern const unsigned char kWavHeader[kWavHeaderSize];

extern std::atomic<bool> g_bStreaming;
extern std::atomic<std::uint64_t> g_lastReadTick;

// libmicrohttpd content reader: bytes written to `buf`, or 0 when there is nothing to give now.
// Ends the stream (MHD_CONTENT_READER_END_OF_STREAM) only for a session that was ended, whose
// renderer or client is no longer admitted, or that fell behind its bound.
ssize_t ReadStream(void* stream, std::uint64_t pos, char* buf, std::size_t max);
// libmicrohttpd free callback: releases the session; g_bStreaming (and its renderer's flag) goes
// down when it was the last open one.
void FreeStreamSession(void* stream);

// Counts a new stream session of `client` (IPv4, network order) as open (HandleRequest, once its
// session exists and before the response that will release it is created) and attributes it to the
// current renderer at that address; an admitted session raises g_bStreaming and stamps
// g_lastReadTick. `fd`: its connection's socket, or -1. Every session counted here is released
// through FreeStreamSession exactly once.
void OpenStreamSession(StreamSession* session, std::uint32_t client, int fd = -1);
// Any thread: ends every stream session open now, at its next read, with a clean end of stream.
void EndStreamSessions();
// Any thread: ends `renderer`'s sessions open now, at their next read; a connection whose reader
// has not been called for kStalledAfterMs (its client takes nothing) is cut at once, since it would
// never read again.
void EndRendererSessions(const std::shared_ptr<CRendererStream>& renderer);
// Whether `client` (IPv4, network order; 0 unknown) is admitted now (by name or as a renderer).
bool StreamClientAdmitted(std::uint32_t client);
// Open stream sessions (for tests and diagnostics).
int OpenStreamSessions();

// How long a reader with nothing to give waits (for audio, or resting) before it returns 0. The wait
// ends early when audio comes or g_streamWakeup is notified (the daemon is stopping, sessions end).
constexpr std::uint32_t kIdleWaitMs = 100;
// The longest single wait for audio, after which the reader looks again whether it was ended.
constexpr std::uint32_t kWaitSliceMs = 20;
// How often a delayed session looks for bytes that have come due.
constexpr std::uint32_t kDelayStepMs = 5;
// Audio goes out to a session at most this often: what came meanwhile goes out together.
constexpr std::uint32_t kSendIntervalMs = 20;
// How much later the rest may end while the source is idle or not started: nothing will come for a
// while, so an idle connection need not wake its pool thread ten times a second. A pause in the
// sound (the source not idle yet) waits exactly, so that a stream goes on promptly when the sound
// does.
constexpr std::uint32_t kIdleRingRestSlackMs = 400;
// How far a session may fall behind the position due to it before it is ended.
constexpr std::uint32_t kSessionBoundMs = 2000;
// A session whose reader was not called for this long takes nothing: EndRendererSessions cuts it.
constexpr std::uint32_t kStalledAfterMs = 1000;
extern platform::Wakeup g_streamWakeup;

// Set while the daemon is being stopped, so that waiting readers return at once.
extern std::atomic<bool> g_bDaemonStopping;
