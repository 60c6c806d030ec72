// What the tests on a private real sound server share: starting the server (a skip when its
// programs are missing), reading sink volumes and the ring, and the capture engine as the
// application runs it, torn down before the server.
//
// Threads: everything here runs on the test's thread; the engine's capture thread is the engine's.
// CaptureOnRealServer owns its server, tone player and engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "capture/loopback_capture.h"
#include "platform/sync.h"
#include "tests/capture/signal.h"
#include "tests/capture/sound_server.h"
#include "tests/support/wait_for.h"

namespace test_audio {

// Starts `server`; skips the test when the server's programs are missing, fails when it does not
// come up. The caller returns when IsSkipped() or HasFatalFailure().
inline void StartServerOrSkip(SoundServer& server, const std::string& kind, unsigned channels,
                              const std::string& format = "", const std::string& options = "") {
    switch (server.Start(kind, channels, format, options)) {
        case SoundServer::Outcome::Started:
            return;
        case SoundServer::Outcome::Missing:
            GTEST_SKIP() << kind << " is not installed";
        case SoundServer::Outcome::Failed:
            FAIL() << kind << " did not start:\n" << server.Log();
    }
}

// "front-left: 48600 /  74% / ..." -> the raw volumes of a sink, in channel order (none when the
// sink is not there).
inline std::vector<long> SinkVolumes(const std::string& sink) {
    const std::string text = Pactl("get-sink-volume " + sink + " 2>/dev/null");
    std::vector<long> volumes;
    static const std::regex value(R"(:\s*(\d+)\s*/)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it) {
        volumes.push_back(std::stol((*it)[1]));
    }
    return volumes;
}

// Without the trailing new lines and spaces of a command's output.
inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// Appends what the ring holds from `pos` to `bytes` and moves `pos` on.
inline void ReadRingInto(CPcmRingBuffer& ring, std::int32_t& pos, std::vector<std::uint8_t>& bytes) {
    unsigned char* block = nullptr;
    std::int32_t length = 0;
    pos = ring.Read(&block, 1 << 20, &length, pos);
    if (block != nullptr) {
        bytes.insert(bytes.end(), block, block + length);
        std::free(block);
    }
}

// True once 100 ms of a tone of `peak` at full level (within 1.5 dB RMS on the left channel) are in
// what the ring takes from now on, false when that does not happen within `limit` seconds.
inline bool WaitForToneInRing(CPcmRingBuffer& ring, double peak, double limit) {
    std::int32_t pos = ring.m_writePos.load();
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kWindow = 12800;  // 100 ms of the stream
    return test_support::WaitFor(
        [&] {
            using namespace signal_check;
            ReadRingInto(ring, pos, bytes);
            if (bytes.size() > kWindow) {
                bytes.erase(bytes.begin(), bytes.end() - kWindow);
            }
            return bytes.size() == kWindow &&
                   std::abs(RmsDb(Channel(ToSamples(bytes), 0, 0, kWindow / 4)) - SineRmsDb(peak)) < 1.5;
        },
        limit);
}

// A private server, a tone player on it and the capture engine; `Base` is ::testing::Test or
// ::testing::TestWithParam<...>. Tear-down stops the player, closes the engine, then the server.
template <typename Base>
class CaptureOnRealServer : public Base {
protected:
    void SetUp() override { g_pRingBuffer.store(nullptr); }

    void TearDown() override {
        player.Stop();
        if (engine != nullptr) {
            engine->Close();
            delete engine;
            engine = nullptr;
        }
        g_pRingBuffer.store(nullptr);
        server.Stop();
    }

    // Skips when the server's programs are missing; fails when it does not come up.
    void StartServer(const std::string& kind, unsigned channels, const std::string& format = "",
                     const std::string& options = "") {
        StartServerOrSkip(server, kind, channels, format, options);
    }

    // What the application does at startup: Init, the thread, Start.
    void StartEngine() {
        engine = new CLoopbackCapture();
        ASSERT_TRUE(engine->Init());
        engine->m_hThread = platform::CreateThread(CLoopbackCapture::CaptureThreadEntry, engine);
        ASSERT_NE(engine->m_hThread, nullptr);
        ASSERT_TRUE(platform::Succeeded(engine->m_pAudioClient->Start()));
    }

    // Both of the above; the caller returns when IsSkipped() or HasFatalFailure().
    void StartCapturing(const std::string& kind, unsigned channels, const std::string& format = "",
                        const std::string& options = "") {
        StartServer(kind, channels, format, options);
        if (this->IsSkipped() || this->HasFatalFailure()) {
            return;
        }
        StartEngine();
    }

    SoundServer server;
    TonePlayer player;
    CLoopbackCapture* engine = nullptr;
};

}  // namespace test_audio
