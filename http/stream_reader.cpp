#include "http/stream_reader.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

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

void RaiseStreamingFlag() {
    if (!g_bStreaming.exchange(true)) {
        g_streamWakeup.Notify();
    }
}

namespace {

constexpr int kReadTries = 1000;

// Rests the pool thread before ReadStream returns 0. The daemon calls the reader again as soon as
// it returned 0, so without this rest an idle connection keeps one core busy. The rest ends early
// when the stream flag is raised again (a new request, or another stream delivering after the flag
// was down) or the daemon is stopping.
void IdleWait() {
    const std::uint64_t generation = g_streamWakeup.Generation();
    if (g_bDaemonStopping.load()) {
        return;
    }
    platform::SleepUntilWoken(g_streamWakeup, generation, kIdleWaitMs);
}

ssize_t NothingNow() {
    IdleWait();
    return 0;
}

}  // namespace

ssize_t ReadStream(void* stream, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    auto* session = static_cast<StreamSession*>(stream);
    if (!g_bStreaming.load()) {
        return NothingNow();
    }
    g_lastReadTick.store(platform::GetTickCount64());

    CPcmRingBuffer* ring = session->pRing;
    if (ring == nullptr || ring->m_bIdle.load() != 0) {
        g_bStreaming.store(false);
        return NothingNow();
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
            RaiseStreamingFlag();
            return result;
        }
        std::free(copy);
        platform::Sleep(1);
    }
    g_bStreaming.store(false);
    return NothingNow();
}

void FreeStreamSession(void* stream) {
    std::free(stream);
    g_bStreaming.store(false);
}
