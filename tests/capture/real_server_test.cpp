// The capture engine and the speaker volume on real sound servers: a private headless PulseAudio and
// a private PipeWire with its PulseAudio server, each with a null sink, started per test. A test
// skips only when the server's programs are not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app/speaker_volume.h"
#include "platform/audio/speaker_state.h"
#include "capture/loopback_capture.h"
#include "platform/sync.h"
#include "signal.h"
#include "real_server_fixture.h"
#include "sound_server.h"
#include "tests/support/wait_for.h"

using namespace platform;
using namespace signal_check;
using namespace test_audio;
using test_support::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTonePeak = 0.5;  // the players' tone: -6 dBFS peak, -9.03 dB RMS
constexpr double kDownmix6 = 1.0 / (1.0 + 2.0 * 0.70710678);

class RealServerTest : public CaptureOnRealServer<::testing::Test> {
protected:
    // `seconds` of stream from the ring, from the moment audio is there (real-time limit `limit`).
    std::vector<std::uint8_t> Collect(double seconds, double limit = 30.0) {
        std::vector<std::uint8_t> bytes;
        if (!WaitFor([] { return g_pRingBuffer.load() != nullptr; }, limit)) {
            ADD_FAILURE() << "no audio reached the ring";
            return bytes;
        }
        CPcmRingBuffer* ring = g_pRingBuffer.load();
        std::int32_t pos = ring->m_writePos.load();
        const auto wanted = static_cast<std::size_t>(seconds * 128000);
        WaitFor(
            [&] {
                ReadRingInto(*ring, pos, bytes);
                return bytes.size() >= wanted;
            },
            limit);
        EXPECT_GE(bytes.size(), wanted) << "the stream stalled";
        return bytes;
    }

    // What is wrong with the level (dB RMS) and frequency of either channel of `bytes`, leaving out
    // their first 0.2 s; empty when both are right.
    static std::string ToneFaults(const std::vector<std::uint8_t>& bytes, double leftPeak, double rightPeak) {
        const auto samples = ToSamples(bytes);
        const std::size_t frames = samples.size() / 2;
        if (frames <= 12800u) {
            return "only " + std::to_string(frames) + " frames";
        }
        std::string faults;
        for (int ch = 0; ch < 2; ++ch) {
            const double peak = ch == 0 ? leftPeak : rightPeak;
            const auto x = Channel(samples, ch, 6400, frames);
            const double level = BlockRmsDb(x, 32000);
            const std::string channel = "channel " + std::to_string(ch) + ": ";
            if (peak == 0) {
                if (level >= -60.0) {
                    faults += channel + "level " + std::to_string(level) + " dB, not silent; ";
                }
                continue;
            }
            if (std::abs(level - SineRmsDb(peak)) > 1.0) {
                faults += channel + "level " + std::to_string(level) + " dB, not " + std::to_string(SineRmsDb(peak)) +
                          "; ";
            }
            const double hz = FrequencyHz(x, 32000);
            if (std::abs(hz - 1000.0) > 5.0) {
                faults += channel + std::to_string(hz) + " Hz, not 1000; ";
            }
        }
        return faults;
    }

    // The players' tone comes out of the ring whole for `seconds` in a row, at 1 kHz and these levels,
    // within `limit` seconds of real time. The test's own player, starved on a loaded machine, leaves
    // holes of silence in what it plays; those say nothing about the capture, so the first whole
    // stretch counts. Fails with what was wrong with the last stretch when none came.
    void ExpectSteadyTone(double seconds, double leftPeak, double rightPeak, double limit = 30.0) {
        if (!WaitFor([] { return g_pRingBuffer.load() != nullptr; }, limit)) {
            ADD_FAILURE() << "no audio reached the ring";
            return;
        }
        CPcmRingBuffer* ring = g_pRingBuffer.load();
        std::int32_t pos = ring->m_writePos.load();
        const auto wanted = static_cast<std::size_t>(seconds * 128000);
        constexpr std::size_t kStep = 12800;  // looked at again after every 100 ms of stream
        std::vector<std::uint8_t> bytes;
        std::size_t lookedAt = 0;
        std::string faults = "the stream stalled";
        WaitFor(
            [&] {
                ReadRingInto(*ring, pos, bytes);
                if (bytes.size() < wanted || bytes.size() < lookedAt + kStep) {
                    return false;
                }
                bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(wanted));
                lookedAt = bytes.size();
                faults = ToneFaults(bytes, leftPeak, rightPeak);
                return faults.empty();
            },
            limit);
        EXPECT_EQ(faults, "");
    }

    // Seconds from `since` until 100 ms of the players' tone at full level are in the ring, or -1
    // when that does not happen within `limit` seconds. What was in flight before the change (the
    // first 300 ms after `since`) does not count.
    static double SecondsUntilTone(Clock::time_point since, double limit = 30.0) {
        std::this_thread::sleep_until(since + std::chrono::milliseconds(300));
        // The ring is made with the first audio, which may only come now.
        if (!WaitFor([] { return g_pRingBuffer.load() != nullptr; }, limit)) {
            return -1;
        }
        const bool found = WaitForToneInRing(*g_pRingBuffer.load(), kTonePeak, limit);
        return found ? std::chrono::duration<double>(Clock::now() - since).count() : -1;
    }

    static void Report(const std::string& what, double seconds) {
        std::printf("recovery %s: %.2f s\n", what.c_str(), seconds);
        ::testing::Test::RecordProperty("recovery_seconds", std::to_string(seconds));
    }
};

struct SinkCase {
    const char* name;
    const char* kind;
    unsigned channels;
    const char* format;  // "" for the server's own
    bool isFloat;
    std::uint16_t bits;
    unsigned toneMask;  // the player's channels carrying the tone
    double leftPeak, rightPeak;
};

void PrintTo(const SinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ToneTest : public RealServerTest, public ::testing::WithParamInterface<SinkCase> {};

// A 1 kHz tone played into the default sink comes out of the ring as 32000 Hz 16-bit stereo at 1 kHz
// and the level the downmix gives it, whatever the sink's channels and sample type.
TEST_P(ToneTest, ToneComesOutOfTheRingInTheStreamFormat) {
    const SinkCase& c = GetParam();
    StartCapturing(c.kind, c.channels, c.format);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const auto& mix = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(*engine->m_pMixFormat);
    EXPECT_EQ(mix.Format.nChannels, c.channels);
    EXPECT_EQ(mix.Format.wBitsPerSample, c.bits);
    EXPECT_EQ(mix.SubFormat, c.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM);
    ASSERT_TRUE(player.Start(c.channels, c.toneMask));
    ExpectSteadyTone(1.2, c.leftPeak, c.rightPeak);
}

const double kPeak = kTonePeak;
INSTANTIATE_TEST_SUITE_P(
    Sinks, ToneTest,
    ::testing::Values(
        SinkCase{"PulseAudioS16Stereo", "pulseaudio", 2, "s16le", false, 16, 3, kPeak, kPeak},
        SinkCase{"PulseAudioFloatStereo", "pulseaudio", 2, "float32le", true, 32, 3, kPeak, kPeak},
        SinkCase{"PulseAudioS16Mono", "pulseaudio", 1, "s16le", false, 16, 1, kPeak, kPeak},
        SinkCase{"PulseAudioS32SixChannels", "pulseaudio", 6, "s32le", false, 32, 1, kPeak* kDownmix6, 0},
        SinkCase{"PipeWireStereo", "pipewire", 2, "", true, 32, 3, kPeak, kPeak},
        SinkCase{"PipeWireMono", "pipewire", 1, "", true, 32, 1, kPeak, kPeak},
        SinkCase{"PipeWireSixChannels", "pipewire", 6, "", true, 32, 1, kPeak* kDownmix6, 0}),
    [](const ::testing::TestParamInfo<SinkCase>& p) { return std::string(p.param.name); });

class ServerKindTest : public RealServerTest, public ::testing::WithParamInterface<const char*> {};

// Packets come only while a player plays: the idle flag rises about 3 s after the player stops, no
// more audio is written while it is up, and it falls when the player plays again.
TEST_P(ServerKindTest, IdleFlagFollowsThePlayer) {
    StartCapturing(GetParam(), 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(player.Start(2, 3));
    Collect(0.3);
    CPcmRingBuffer* ring = g_pRingBuffer.load();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->m_bIdle.load(), 0);

    player.Stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return ring->m_bIdle.load() == 1; }, 20.0)) << "packets kept coming";
    const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_GE(seconds, 2.8);
    EXPECT_LE(seconds, 10.0);
    const std::int32_t still = ring->m_writePos.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ring->m_writePos.load(), still) << "audio written while nothing plays";

    ASSERT_TRUE(player.Start(2, 3));
    EXPECT_TRUE(WaitFor([&] { return ring->m_bIdle.load() == 0; }, 10.0));
    EXPECT_TRUE(WaitFor([&] { return ring->m_writePos.load() != still; }, 10.0));
}

// The speakers at the lowest step while the stream still carries the full-level mix; the saved
// step restores the exact volume (an off-scale one with a balance); what the capture changed on the
// server is undone when it closes.
TEST_P(ServerKindTest, SpeakersAtTheLowestStepKeepTheStreamAtFullLevel) {
    const bool pulse = std::string(GetParam()) == "pulseaudio";
    StartServer(GetParam(), 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    Pactl("set-sink-volume ci_sink 48600 40000");
    const std::vector<long> original = SinkVolumes("ci_sink");
    ASSERT_EQ(original, (std::vector<long>{48600, 40000}));
    ASSERT_TRUE(player.Start(2, 3));  // already playing to the speakers when the capture starts
    StartEngine();
    if (HasFatalFailure()) {
        return;
    }

    std::uint32_t saved = 0;
    ASSERT_TRUE(GetSpeakerVolumeStep(saved));
    EXPECT_EQ(saved, 37u);
    SetSpeakerVolumeStep(0);
    EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{0, 0}));
    std::uint32_t lowest = 99;
    ASSERT_TRUE(GetSpeakerVolumeStep(lowest));
    EXPECT_EQ(lowest, 0u);
    if (pulse) {
        EXPECT_EQ(Trim(Pactl("get-default-sink")).rfind("sonvelle_loopback_", 0), 0u);
    }
    EXPECT_FALSE(TurningDownSilencesCapture("ci_sink"));

    ExpectSteadyTone(1.0, kTonePeak, kTonePeak);

    SetSpeakerVolumeStep(saved);
    EXPECT_EQ(SinkVolumes("ci_sink"), original);

    engine->Close();
    EXPECT_EQ(Trim(Pactl("get-default-sink")), "ci_sink");
    EXPECT_EQ(Pactl("list short sinks").find("sonvelle"), std::string::npos);
    // The player is back on the speakers (sink-input lines: index, sink index, ...).
    const std::string sinkIndex =
        Trim(Pactl("list short sinks")).substr(0, Pactl("list short sinks").find('\t'));
    const std::string inputs = Pactl("list short sink-inputs");
    ASSERT_NE(inputs.find('\t'), std::string::npos);
    EXPECT_EQ(inputs.substr(inputs.find('\t') + 1, sinkIndex.size() + 1), sinkIndex + "\t");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerKindTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param) == "pulseaudio" ? "PulseAudio" : "PipeWire";
                         });

// PulseAudio: a player that names the speakers after the capture started (its own choice of device)
// is taken onto the redirect: heard, recorded at full level while the speakers are down, counted.
TEST_F(RealServerTest, PlayerNamingTheSpeakersIsStreamed) {
    StartCapturing("pulseaudio", 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    SetSpeakerVolumeStep(0);
    ASSERT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{0, 0}));
    ASSERT_TRUE(player.Start(2, 3, 1000.0, kTonePeak, "ci_sink"));
    ExpectSteadyTone(1.0, kTonePeak, kTonePeak);
    EXPECT_EQ(g_pRingBuffer.load()->m_bIdle.load(), 0);
}

// PulseAudio refusing the redirect (clients may not load modules): the capture records the
// speakers' own monitor, so turning them down would silence the stream; they are left up.
TEST_F(RealServerTest, RedirectRefusedKeepsTheSpeakersAndTheStreamAtFullLevel) {
    StartCapturing("pulseaudio", 2, "", "--no-module-loading");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(Pactl("list short sinks").find("sonvelle"), std::string::npos);
    EXPECT_TRUE(TurningDownSilencesCapture("ci_sink"));
    ASSERT_TRUE(player.Start(2, 3));
    ExpectSteadyTone(1.0, kTonePeak, kTonePeak);
}

class RecoveryTest : public RealServerTest, public ::testing::WithParamInterface<const char*> {};

// The captured sink goes away while a tone plays (a headset switched off): the capture resumes on
// the default sink of that moment, where the player is moved.
TEST_P(RecoveryTest, CaptureFollowsWhenItsSinkGoesAway) {
    StartServer(GetParam(), 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::string module = Trim(Pactl("load-module module-null-sink sink_name=usb_sink"));
    ASSERT_FALSE(module.empty());
    Pactl("set-default-sink usb_sink");
    ASSERT_TRUE(WaitFor([] { return Trim(Pactl("get-default-sink")) == "usb_sink"; }, 10));
    StartEngine();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(player.Start(2, 3));
    Collect(0.3);
    const auto gone = Clock::now();
    Pactl("unload-module " + module);
    const double seconds = SecondsUntilTone(gone);
    ASSERT_GE(seconds, 0) << "the tone did not come back";
    Report(std::string(GetParam()) + " sink gone", seconds);
    ExpectSteadyTone(1.0, kTonePeak, kTonePeak);
}

// The user picks another default sink while a tone plays there: the capture follows it.
TEST_P(RecoveryTest, CaptureFollowsTheNewDefault) {
    StartServer(GetParam(), 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_FALSE(Trim(Pactl("load-module module-null-sink sink_name=second_sink")).empty());
    StartEngine();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(player.Start(2, 3, 1000.0, kTonePeak, "second_sink"));
    const auto switched = Clock::now();
    Pactl("set-default-sink second_sink");
    const double seconds = SecondsUntilTone(switched);
    ASSERT_GE(seconds, 0) << "the capture did not follow the default";
    Report(std::string(GetParam()) + " default switched", seconds);
    ExpectSteadyTone(1.0, kTonePeak, kTonePeak);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecoveryTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param) == "pulseaudio" ? "PulseAudio" : "PipeWire";
                         });

// A redirect left behind by a process that is gone (it crashed while capturing) is undone when the
// capture starts again: the speakers are the default sink again, and only the new redirect exists.
TEST_F(RealServerTest, LeftoverRedirectOfAGoneProcessIsUndone) {
    StartServer("pulseaudio", 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string leftover = "sonvelle_loopback_" + std::to_string(gone) + "_1";
    Pactl("load-module module-remap-sink sink_name=" + leftover + " master=ci_sink");
    Pactl("set-default-sink " + leftover);
    ASSERT_EQ(Trim(Pactl("get-default-sink")), leftover);

    StartEngine();
    if (HasFatalFailure()) {
        return;
    }
    const std::string sinks = Pactl("list short sinks");
    EXPECT_EQ(sinks.find(leftover), std::string::npos) << sinks;
    EXPECT_EQ(
        Trim(Pactl("get-default-sink")).rfind("sonvelle_loopback_" + std::to_string(::getpid()) + "_", 0),
        0u);
    engine->Close();
    EXPECT_EQ(Trim(Pactl("get-default-sink")), "ci_sink");
    EXPECT_EQ(Pactl("list short sinks").find("sonvelle"), std::string::npos);
}

TEST(NoSoundServer, InitFailsCleanlyAndNothingStarts) {
    g_pRingBuffer.store(nullptr);
    char dir[] = "/tmp/sonvelle-none.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string runtime = dir;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + runtime + "/no-server").c_str(), 1);
    auto* engine = new CLoopbackCapture();
    const auto start = Clock::now();
    EXPECT_FALSE(engine->Init());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    EXPECT_FALSE(engine->m_pEndpoint);
    EXPECT_FALSE(engine->m_pCaptureClient);
    engine->Close();
    delete engine;
    std::uint32_t step = 5;
    EXPECT_FALSE(GetSpeakerVolumeStep(step));
    EXPECT_EQ(step, 5u);
    SetSpeakerVolumeStep(0);  // no effect, no crash
    EXPECT_EQ(g_pRingBuffer.load(), nullptr);
    std::filesystem::remove_all(runtime);
}

}  // namespace
