#include "http/stream_reader.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <microhttpd.h>

#include "http/allowed_client.h"
#include "platform/clock.h"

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

// The clients of the open stream sessions, one entry a session. The list and the flag change
// together under this lock, so a session that opens while another closes can never leave the flag
// down with an admitted session open.
std::mutex s_openLock;
std::vector<std::uint32_t> s_openClients;

// Moved on by EndStreamSessions; a session opened at epoch e ends once this passes e.
std::atomic<std::uint64_t> s_endEpoch{0};

bool AnyAdmittedOpen() {
    for (const std::uint32_t client : s_openClients) {
        if (StreamClientAdmitted(client)) {
            return true;
        }
    }
    return false;
}

bool Ended(const StreamSession& session) {
    return session.endEpoch != 0 && s_endEpoch.load() >= session.endEpoch;
}

constexpr int kReadTries = 1000;

// Rests the pool thread before ReadStream returns 0. The daemon calls the reader again as soon as
// it returned 0, so without this rest an idle connection keeps one core busy. The rest ends early
// when the daemon is stopping. `slackMs`: how much later than kIdleWaitMs it may end.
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

}  // namespace

bool StreamClientAdmitted(std::uint32_t client) {
    if (client == 0) {
        return true;
    }
    const platform::WString allowed = g_strAllowedClient.Get();
    if (allowed == u"ALL") {
        return true;
    }
    in_addr parsed{};
    return inet_pton(AF_INET, platform::Narrow(allowed).c_str(), &parsed) == 1 && parsed.s_addr == client;
}

void OpenStreamSession(StreamSession* session, std::uint32_t client) {
    session->client = client;
    session->endEpoch = s_endEpoch.load() + 1;
    const bool admitted = StreamClientAdmitted(client);
    {
        std::lock_guard lock(s_openLock);
        s_openClients.push_back(client);
        if (admitted) {
            g_bStreaming.store(true);
        }
    }
    if (admitted) {
        g_lastReadTick.store(platform::GetTickCount64());
    }
}

int OpenStreamSessions() {
    std::lock_guard lock(s_openLock);
    return static_cast<int>(s_openClients.size());
}

void EndStreamSessions() {
    s_endEpoch.fetch_add(1);
    g_streamWakeup.Notify();
}

ssize_t ReadStream(void* stream, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    auto* session = static_cast<StreamSession*>(stream);
    if (Ended(*session) || !StreamClientAdmitted(session->client)) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // The library calls this only for an open connection whose client has room for more: that client
    // is taking the stream, whether or not there is audio to give it now. The flag is raised again in
    // case StopStreaming lowered it while this connection stayed open.
    g_bStreaming.store(true);
    g_lastReadTick.store(platform::GetTickCount64());

    CPcmRingBuffer* ring = session->pRing;
    if (ring == nullptr || ring->m_bIdle.load() != 0) {
        return NothingNow(kIdleRingRestSlackMs);
    }
    if (session->bHeaderPending) {
        session->readPos = ring->m_writePos.load(std::memory_order_acquire);
    }

    const auto room = static_cast<std::int32_t>(std::min<std::size_t>(max, INT_MAX));
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        // With the header still to go, leave room for it. A buffer smaller than the header (the
        // library never offers one) asks for nothing rather than for a negative count.
        const std::int32_t wanted = session->bHeaderPending ? room - static_cast<std::int32_t>(kWavHeaderSize) : room;
        unsigned char* copy = nullptr;
        std::int32_t n = 0;
        session->readPos = ring->Read(&copy, wanted, &n, session->readPos);
        if (n > 0) {
            ssize_t result;
            if (session->bHeaderPending) {
                session->bHeaderPending = false;
                std::memcpy(buf, kWavHeader, kWavHeaderSize);
                std::memcpy(buf + kWavHeaderSize, copy, static_cast<std::size_t>(n));
                result = static_cast<ssize_t>(kWavHeaderSize) + n;
            } else {
                std::memcpy(buf, copy, static_cast<std::size_t>(n));
                result = n;
            }
            std::free(copy);
            return result;
        }
        std::free(copy);
        if (Ended(*session)) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        platform::Sleep(1);
    }
    // A second without audio, the ring not idle yet: a pause in the sound. The connection stays a
    // streaming one; the library calls again and the next call goes on from the same position.
    return NothingNow();
}

void FreeStreamSession(void* stream) {
    const std::uint32_t client = static_cast<StreamSession*>(stream)->client;
    std::free(stream);
    std::lock_guard lock(s_openLock);
    if (const auto it = std::find(s_openClients.begin(), s_openClients.end(), client); it != s_openClients.end()) {
        s_openClients.erase(it);
    }
    g_bStreaming.store(AnyAdmittedOpen());
}
