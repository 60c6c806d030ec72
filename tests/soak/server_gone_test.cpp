// The sound server is killed under a capturing engine and started again at the same address (a
// restart, an update): the engine connects again by itself and the tone played on the restarted
// server comes out of the ring again; Close still ends it. Skips only when the server's programs
// are not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>
#include <thread>

#include "capture/loopback_capture.h"
#include "platform/sync.h"
#include "tests/capture/signal.h"
#include "tests/capture/sound_server.h"
#include "tests/support/wait_for.h"

using namespace platform;
using namespace test_audio;
using test_support::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Skips when missing; fails when it does not come up.
#define START_SERVER_OR_RETURN(server, kind)                           \
    switch ((server).Start((kind), 2)) {                               \
        case SoundServer::Outcome::Started:                            \
            break;                                                     \
        case SoundServer::Outcome::Missing:                            \
            GTEST_SKIP() << (kind) << " is not installed";             \
        case SoundServer::Outcome::Failed:                             \
            FAIL() << (kind) << " did not start:\n" << (server).Log(); \
    }

class ServerGoneTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { g_pRingBuffer.store(nullptr); }
    void TearDown() override {
        player.Stop();
        if (engine != nullptr) {
            engine->Close();
            delete engine;
        }
        g_pRingBuffer.store(nullptr);
    }

    SoundServer first;
    TonePlayer player;
    CLoopbackCapture* engine = nullptr;
};

TEST_P(ServerGoneTest, EngineReconnectsToTheNewServerAndCloses) {
    START_SERVER_OR_RETURN(first, GetParam());
    engine = new CLoopbackCapture();
    ASSERT_TRUE(engine->Init());
    engine->m_hThread = CreateThread(CLoopbackCapture::CaptureThreadEntry, engine);
    ASSERT_NE(engine->m_hThread, nullptr);
    ASSERT_TRUE(Succeeded(engine->m_pAudioClient->Start()));
    ASSERT_TRUE(player.Start(2, 3));
    ASSERT_TRUE(WaitFor([] { return g_pRingBuffer.load() != nullptr; }, 30)) << "no audio reached the ring";
    CPcmRingBuffer* ring = g_pRingBuffer.load();

    player.Stop();
    ASSERT_EQ(first.Restart(), SoundServer::Outcome::Started) << first.Log();
    const auto back = Clock::now();
    ASSERT_TRUE(player.Start(2, 3));

    // 100 ms of the tone at its level (-9 dB RMS) in what the ring takes from now on.
    std::int32_t pos = ring->m_writePos.load();
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kWindow = 12800;
    const bool resumed = WaitFor(
        [&] {
            unsigned char* block = nullptr;
            std::int32_t length = 0;
            pos = ring->Read(&block, 1 << 20, &length, pos);
            if (block != nullptr) {
                bytes.insert(bytes.end(), block, block + length);
                std::free(block);
            }
            if (bytes.size() > kWindow) {
                bytes.erase(bytes.begin(), bytes.end() - kWindow);
            }
            using namespace signal_check;
            return bytes.size() == kWindow &&
                   std::abs(RmsDb(Channel(ToSamples(bytes), 0, 0, kWindow / 4)) - SineRmsDb(0.5)) < 1.5;
        },
        30);
    ASSERT_TRUE(resumed) << "the tone of the new server did not reach the ring";
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    std::printf("recovery %s server restart: %.2f s\n", GetParam(), seconds);
    RecordProperty("recovery_seconds", std::to_string(seconds));
    EXPECT_EQ(ring->m_bIdle.load(), 0);

    player.Stop();
    const auto t0 = Clock::now();
    engine->Close();
    delete engine;
    engine = nullptr;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerGoneTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
