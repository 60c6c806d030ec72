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
#include "tests/capture/real_server_fixture.h"
#include "tests/capture/signal.h"
#include "tests/capture/sound_server.h"
#include "tests/support/wait_for.h"

using namespace platform;
using namespace test_audio;
using test_support::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

class ServerGoneTest : public CaptureOnRealServer<::testing::TestWithParam<const char*>> {
protected:
    SoundServer& first = server;
};

TEST_P(ServerGoneTest, EngineReconnectsToTheNewServerAndCloses) {
    StartCapturing(GetParam(), 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(player.Start(2, 3));
    ASSERT_TRUE(WaitFor([] { return g_pRingBuffer.load() != nullptr; }, 30)) << "no audio reached the ring";
    CPcmRingBuffer* ring = g_pRingBuffer.load();

    player.Stop();
    ASSERT_EQ(first.Restart(), SoundServer::Outcome::Started) << first.Log();
    const auto back = Clock::now();
    ASSERT_TRUE(player.Start(2, 3));

    // 100 ms of the tone at its level (-9 dB RMS) in what the ring takes from now on.
    const bool resumed = WaitForToneInRing(*ring, 0.5, 30);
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
