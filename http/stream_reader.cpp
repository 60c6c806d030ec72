#include "http/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <microhttpd.h>

#include "http/allowed_client.h"
#include "platform/clock.h"
#include "platform/log.h"

const unsigned char kWavHeader[kWavHeaderSize] = {
    'R', 'I', 'F', 'F', 0, 0, 0, 0,          // RIFF size 0: the stream has no length
    'W', 'A', 'V', 'E',                      //
    'f', 'm', 't', ' ', 18, 0, 0, 0,         // 18-byte format block, with its extra-size field
    1, 0,                                    // PCM
    2, 0,                                    // channels
    0x00, 0x7D, 0x00, 0x00,                  // 32000 frames per second
    0x00, 0xF4, 0x01, 0x00,                  // 128000 bytes per second
    4, 0,                                    // bytes per frame
    16, 0,                                   // bits per sample
    0, 0,                                    // no extra format bytes
    'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0,  // sample count 0
    'd', 'a', 't', 'a', 0, 0, 0, 0,          // data size 0
};

std::atomic<bool> g_bStreaming{false};
std::atomic<std::uint64_t> g_lastReadTick{0};
std::atomic<bool> g_bDaemonStopping{false};
platform::Wakeup g_streamWakeup;

namespace {

// The open sessions. The list and g_bStreaming change together under this lock, so a session that
// opens while another closes can never leave the flag down with an admitted session open.
std::mutex s_openLock;
std::vector<StreamSession*> s_open;

// Moved on by EndStreamSessions; a session opened at epoch e ends once this passes e.
std::atomic<std::uint64_t> s_endEpoch{0};

// Open sessions with a delay. While there is one, every reader takes turns of at most
// kDelayStepMs: a delayed session may share its pool thread, and its bytes come due on their own
// schedule, not when audio arrives.
std::atomic<int> s_delayedOpen{0};

// How long a reader may hold its pool thread for one call while audio streams.
std::uint32_t ReaderTurnMs() {
    return s_delayedOpen.load() > 0 ? kDelayStepMs : kIdleWaitMs;
}

// Whether the session's client may still be fed: its renderer is still current and still answers
// from there (or the client is admitted by name); without a renderer, admitted by name.
bool StillAdmitted(const StreamSession& session) {
    if (session.renderer != nullptr) {
        if (session.renderer->Revoked()) {
            return false;
        }
        return session.client == 0 || session.renderer->Client() == session.client ||
               AllowedByName(session.client);
    }
    return AllowedByName(session.client);
}

bool Ended(const StreamSession& session) {
    if (session.endEpoch != 0 && s_endEpoch.load() >= session.endEpoch) {
        return true;
    }
    return session.renderer != nullptr && session.renderer->EndEpoch() >= session.rendererEpoch;
}

bool AnyAdmittedOpen() {
    return std::any_of(s_open.begin(), s_open.end(), [](const StreamSession* s) { return StillAdmitted(*s); });
}

// Rests the pool thread before ReadStream returns 0. The daemon calls the reader again as soon as
// it returned 0, so without this rest an idle connection keeps one core busy. The rest ends early
// when the daemon is stopping or sessions end. `slackMs`: how much later than kIdleWaitMs it may end.
void IdleWait(std::uint32_t slackMs) {
    const std::uint64_t generation = g_streamWakeup.Generation();
    if (g_bDaemonStopping.load()) {
        return;
    }
    if (slackMs != 0) {
        platform::SetSleepSlack(slackMs);
    }
    platform::SleepUntilWoken(g_streamWakeup, generation, kIdleWaitMs);
    if (slackMs != 0) {
        platform::SetSleepSlack(0);
    }
}

ssize_t NothingNow(std::uint32_t slackMs = 0) {
    IdleWait(slackMs);
    return 0;
}

// Where a session's bytes are due up to at `now`: the live edge, or, for a delayed one, the end of
// what was captured its delay ago.
std::uint64_t DuePosition(const StreamSession& session, IStreamSource& source, std::uint64_t now,
                          std::uint32_t extraMs = 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(session.delayMs) + extraMs;
    if (back == 0) {
        return source.WritePosition();
    }
    return source.PositionAt(now > back ? now - back : 0);
}

// One line on stderr for a renderer whose session fell behind and was ended.
void NoteFellBehind(const StreamSession& session) {
    std::string who = session.renderer != nullptr ? platform::Narrow(session.renderer->Label()) : std::string();
    if (who.empty()) {
        const auto* b = reinterpret_cast<const unsigned char*>(&session.client);
        who = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
              std::to_string(b[3]);
    }
    platform::LogLinef(platform::LogPriority::Warning,
                       "%s read its stream too slowly (more than %u ms behind): its stream was ended", who.c_str(),
                       static_cast<unsigned>(kSessionBoundMs));
}

}  // namespace

bool StreamClientAdmitted(std::uint32_t client) {
    return ClientAdmitted(client);
}

void OpenStreamSession(StreamSession* session, std::uint32_t client, int fd) {
    const std::uint64_t now = platform::GetTickCount64();
    session->client = client;
    session->fd = fd;
    session->endEpoch = s_endEpoch.load() + 1;
    session->lastCall.store(now);
    session->renderer = RendererForClient(client);
    if (session->renderer != nullptr) {
        session->rendererEpoch = session->renderer->EndEpoch() + 1;
        session->delayMs = session->renderer->DelayMs();
    }
    if (session->delayMs != 0) {
        s_delayedOpen.fetch_add(1);
    }
    const bool admitted = StillAdmitted(*session);
    {
        std::lock_guard lock(s_openLock);
        s_open.push_back(session);
        if (admitted) {
            g_bStreaming.store(true);
        }
    }
    if (admitted) {
        g_lastReadTick.store(now);
    }
    if (session->renderer != nullptr) {
        session->renderer->OnOpen(now);
    }
}

int OpenStreamSessions() {
    std::lock_guard lock(s_openLock);
    return static_cast<int>(s_open.size());
}

void EndStreamSessions() {
    s_endEpoch.fetch_add(1);
    g_streamWakeup.Notify();
}

void EndRendererSessions(const std::shared_ptr<CRendererStream>& renderer) {
    if (renderer == nullptr) {
        return;
    }
    renderer->EndSessions();
    const std::uint64_t now = platform::GetTickCount64();
    {
        // A freed session leaves this list before the library closes its socket, so every fd here
        // is still the connection's own.
        std::lock_guard lock(s_openLock);
        for (StreamSession* session : s_open) {
            if (session->renderer == renderer && session->fd >= 0 &&
                now - session->lastCall.load() >= kStalledAfterMs) {
                ::shutdown(session->fd, SHUT_RDWR);
            }
        }
    }
    g_streamWakeup.Notify();
}

ssize_t ReadStream(void* stream, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    auto* session = static_cast<StreamSession*>(stream);
    if (Ended(*session) || !StillAdmitted(*session)) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // The library calls this only for an open connection whose client has room for more: that client
    // is taking the stream, whether or not there is audio to give it now. The flags are raised again
    // in case StopStreaming lowered them while this connection stayed open.
    const std::uint64_t now = platform::GetTickCount64();
    session->lastCall.store(now);
    g_bStreaming.store(true);
    g_lastReadTick.store(now);
    if (session->renderer != nullptr) {
        session->renderer->OnRead(now);
    }

    IStreamSource* source = session->source;
    if (source == nullptr || !source->Started() || source->Idle()) {
        return NothingNow(kIdleRingRestSlackMs);
    }
    const std::string header = session->bHeaderPending ? source->Header() : std::string();
    // With the header still to go, leave room for it. A buffer smaller than the header (the library
    // never offers one) gets nothing rather than part of it.
    if (max <= header.size()) {
        return NothingNow();
    }
    const std::size_t room = max - header.size();
    if (session->bHeaderPending) {
        // The stream begins at the live edge (held back by the delay, where it would have begun
        // that long ago): only audio captured from then on is sent.
        session->readPos = DuePosition(*session, *source, now);
    }

    // Audio goes out at most every kSendIntervalMs: a renderer woken for each captured packet would
    // cost its pool thread a wake-up and a send per packet.
    const std::uint32_t turn = ReaderTurnMs();
    if (!session->bHeaderPending && session->lastHandOut != 0 && now < session->lastHandOut + kSendIntervalMs) {
        const std::uint64_t next = session->lastHandOut + kSendIntervalMs;
        platform::SleepUntilWoken(g_streamWakeup, g_streamWakeup.Generation(),
                                  std::min(static_cast<std::uint32_t>(next - now), turn));
        if (Ended(*session)) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        if (platform::GetTickCount64() < next) {
            return 0;  // the thread's other connections take their turn; the library calls again
        }
    }
    const std::uint64_t deadline = platform::GetTickCount64() + turn;
    for (;;) {
        // Taken before looking, so that audio written after the look ends the wait.
        const std::uint64_t arrivals = source->Arrivals().Generation();
        const std::uint64_t ends = g_streamWakeup.Generation();
        if (Ended(*session)) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        const std::uint64_t at = platform::GetTickCount64();
        const std::uint64_t due = DuePosition(*session, *source, at);
        if (due > session->readPos) {
            // Too far behind what is due (or behind what the source still keeps): ended, not fed
            // from ever further back.
            const std::uint64_t written = source->WritePosition();
            if (written - session->readPos > source->Capacity() ||
                DuePosition(*session, *source, at, kSessionBoundMs) > session->readPos) {
                NoteFellBehind(*session);
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - session->readPos, room));
            if (!source->Copy(session->readPos, reinterpret_cast<unsigned char*>(buf) + header.size(), n)) {
                NoteFellBehind(*session);
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            std::memcpy(buf, header.data(), header.size());
            session->bHeaderPending = false;
            session->readPos += n;
            session->audioBytes += n;
            session->lastHandOut = at;
            if (session->renderer != nullptr) {
                session->renderer->OnAudio(n);
            }
            return static_cast<ssize_t>(header.size() + n);
        }
        if (g_bDaemonStopping.load() || at >= deadline || source->Idle()) {
            // A pause in the sound: the connection stays a streaming one; the library calls again and
            // the next call goes on from the same position.
            return 0;
        }
        const auto left = static_cast<std::uint32_t>(deadline - at);
        if (session->delayMs == 0) {
            platform::SleepUntilWoken(source->Arrivals(), arrivals, std::min(left, kWaitSliceMs));
        } else {
            platform::SleepUntilWoken(g_streamWakeup, ends, std::min(left, kDelayStepMs));
        }
    }
}

void FreeStreamSession(void* stream) {
    auto* session = static_cast<StreamSession*>(stream);
    {
        std::lock_guard lock(s_openLock);
        std::erase(s_open, session);
        g_bStreaming.store(AnyAdmittedOpen());
    }
    // Out of the list: nothing else looks at it now.
    const std::shared_ptr<CRendererStream> renderer = std::move(session->renderer);
    const std::uint64_t audioBytes = session->audioBytes;
    if (session->delayMs != 0) {
        s_delayedOpen.fetch_sub(1);
    }
    delete session;
    if (renderer != nullptr) {
        renderer->OnClose(audioBytes);
    }
}
