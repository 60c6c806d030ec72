// An engine on the fake audio and media systems, in virtual time, for the capture tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/loopback_capture.h"
#include "platform/audio/fake_audio_system.h"
#include "platform/audio/fake_media_system.h"
#include "platform/fake_clock.h"
#include "platform/fault_injection.h"
#include "platform/sync.h"

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { g_pRingBuffer.store(nullptr); }
    void TearDown() override {
        engine.Close();
        g_pRingBuffer.store(nullptr);
        platform::ClearFaults();
    }

    // Init, then the capture loop on this thread over `packets`; it stops at the first pass after them.
    void RunLoop(std::vector<platform::FakePacket> packets) {
        ASSERT_TRUE(engine.Init());
        audio.SetPackets(std::move(packets));
        audio.OnScriptEnd([this] { platform::SetEvent(engine.m_hStopEvent); });
        EXPECT_EQ(engine.CaptureThreadProc(), 0u);
    }

    // Bytes written to the ring so far (the tests write less than one lap).
    std::vector<std::uint8_t> RingBytes() const {
        CPcmRingBuffer* ring = engine.m_pRing;
        const std::int32_t end = ring->m_writePos.load();
        return std::vector<std::uint8_t>(ring->m_pData, ring->m_pData + end);
    }

    // Installed first and removed last: the engine's objects come from these.
    platform::FakeAudioSystem audio;
    platform::FakeMediaSystem media;
    platform::ScopedAudioSystem installAudio{audio};
    platform::ScopedMediaSystem installMedia{media};
    platform::FakeClock clock;
    platform::ScopedClock installClock{clock};
    CLoopbackCapture engine;
};
