// The sound server goes away under a capturing engine and a new one comes up in its place: the
// engine stays on the connection it opened (nothing is reopened), so its ring turns idle and takes
// nothing of what plays on the new server, and Close still ends it. Skips only when the server's
// programs are not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture/loopback_capture.h"
#include "platform/sync.h"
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
    SoundServer second;
    TonePlayer player;
    CLoopbackCapture* engine = nullptr;
};

TEST_P(ServerGoneTest, EngineStaysInertAndCloses) {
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
    first.Stop();
    START_SERVER_OR_RETURN(second, GetParam());
    ASSERT_TRUE(player.Start(2, 3));

    EXPECT_TRUE(WaitFor([&] { return ring->m_bIdle.load() == 1; }, 30)) << "the ring did not turn idle";
    const std::int32_t pos = ring->m_writePos.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ring->m_writePos.load(), pos) << "audio of the new server reached the ring";
    EXPECT_EQ(ring->m_bIdle.load(), 1);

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
