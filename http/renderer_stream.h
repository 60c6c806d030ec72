// One current renderer's side of the stream server: the address its stream requests come from, how
// far its stream is held back (its delay), and how its stream sessions are doing, as its supervisor
// reads them: whether it takes the stream and when it last asked for data (what g_bStreaming and
// g_lastReadTick are for the whole server), and, for the check after a start, how many of its
// sessions opened and how many closed before any audio was read.
//
// A stream request is attributed to a renderer when its session opens (allowed_client.h), so the
// session stays that renderer's whatever other renderer takes its address later: ending one
// renderer's sessions (EndSessions, or Revoke when it is no longer current) never ends another's,
// even on the same host.
//
// Ownership: shared. The renderer's supervisor makes it when the renderer becomes current and
// revokes it when it no longer is; each of its stream sessions holds it until the session is freed.
// Threads: any. Counters and flags are atomic (the open count and the flag under a small lock of
// their own); Events is notified whenever a session opens or
// closes, so that a supervisor watching a start wakes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/text.h"

class CRendererStream {
public:
    // `identity`: the renderer's (its UDN, or its display name); `label`: how stderr names it.
    CRendererStream(platform::WString identity, platform::WString label);
    CRendererStream(const CRendererStream&) = delete;
    CRendererStream& operator=(const CRendererStream&) = delete;

    const platform::WString& Identity() const { return m_identity; }
    const platform::WString& Label() const { return m_label; }

    // The IPv4 address (network order) its stream requests come from; 0: not known.
    void SetClient(std::uint32_t client) { m_client.store(client); }
    std::uint32_t Client() const { return m_client.load(); }
    // How long each byte is held back before it is sent (0..3000 ms); sessions take it when they open.
    void SetDelayMs(std::uint32_t ms) { m_delayMs.store(ms); }
    std::uint32_t DelayMs() const { return m_delayMs.load(); }

    // No longer current: its sessions end at their next read and no new request is attributed to it.
    void Revoke();
    bool Revoked() const { return m_bRevoked.load(); }
    // Its sessions open now end at their next read (EndRendererSessions in stream_reader.h also cuts
    // the connections that no longer read).
    void EndSessions();
    // Sessions that opened at epoch e end once this passes e.
    std::uint64_t EndEpoch() const { return m_endEpoch.load(); }

    // The supervisor's view: a session of it is open and reading (raised at each read, lowered when
    // its last session closes or by LowerStreaming), and the tick of its last read.
    bool Streaming() const { return m_bStreaming.load(); }
    std::uint64_t LastReadTick() const { return m_lastReadTick.load(); }
    void LowerStreaming() { m_bStreaming.store(false); }

    struct Counts {
        std::uint64_t opened = 0;              // sessions opened so far
        std::uint64_t closedWithoutAudio = 0;  // sessions closed before kDroppedBelowBytes of audio went out
        std::uint64_t audioBytes = 0;          // audio handed to its sessions so far
        int open = 0;                          // sessions open now
    };
    // Less audio than this handed out before its connection closed (a quarter of a second of the
    // default form; a renderer that drops a stream reads a few hundred bytes, but the reader hands
    // out whatever is there): a stream the renderer dropped. A renderer that only probes keeps one
    // connection open, so the supervisor counts a drop only with none open.
    static constexpr std::uint64_t kDroppedBelowBytes = 32768;
    Counts GetCounts() const;
    // When it was last sent Play: of several current renderers at one address, a new stream request
    // is attributed to the one started last.
    void NoteStarted(std::uint64_t tick) { m_startedTick.store(tick); }
    std::uint64_t StartedTick() const { return m_startedTick.load(); }
    // Notified whenever one of its sessions opens or closes, and by EndSessions.
    platform::Wakeup& Events() { return m_events; }

    // The stream side (stream_reader.cpp), for its own sessions.
    void OnOpen(std::uint64_t tick);
    void OnRead(std::uint64_t tick);
    void OnAudio(std::uint64_t bytes) { m_audioBytes.fetch_add(bytes); }
    void OnClose(std::uint64_t audioBytes);

private:
    const platform::WString m_identity;
    const platform::WString m_label;
    std::atomic<std::uint32_t> m_client{0};
    std::atomic<std::uint32_t> m_delayMs{0};
    std::atomic<bool> m_bRevoked{false};
    std::atomic<std::uint64_t> m_endEpoch{0};
    std::atomic<bool> m_bStreaming{false};
    std::atomic<std::uint64_t> m_lastReadTick{0};
    std::atomic<std::uint64_t> m_opened{0};
    std::atomic<std::uint64_t> m_closedWithoutAudio{0};
    std::atomic<std::uint64_t> m_audioBytes{0};
    std::atomic<int> m_open{0};
    // The open count and the flag change together under it, so that a session opening while the
    // last one closes never leaves the flag down with a session open.
    std::mutex m_openLock;
    std::atomic<std::uint64_t> m_startedTick{0};
    platform::Wakeup m_events;
};
