/*
 * Drives the loopback capture engine through scripted packets against fake audio and media
 * systems, then compares the recorded calls, the bytes in the ring and the state seen between
 * passes. Tests that build their own engine keep one order: install the fakes, Init, set the
 * packets, let the script-end hook set the stop event, call CaptureThreadProc on the test's own
 * thread, then Close. Hooks must come after Init where they use the stop event, because Init
 * creates it. Time in the fixture's tests is virtual, so pauses can be checked to the millisecond,
 * while the last thread test runs on the system clock. The ring published in g_pRingBuffer is
 * global state shared by the tests, so cases that loop reset it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "capture/loopback_capture.h"
#include "engine_fixture.h"
#include "platform/audio/media_system.h"
#include "platform/com.h"
#include "signal.h"

using namespace platform;

namespace {

constexpr std::uint32_t kFrameBytes = 8;  // the fake's default mix format: 2 x 32-bit float

std::vector<std::string> Without(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const std::string& c : calls) {
        // Comparing from position 0 is valid for a string shorter than the prefix too: it comes
        // out unequal and is kept. An empty prefix would match everything and leave nothing.
        if (c.compare(0, prefix.size(), prefix) != 0) {
            kept.push_back(c);
        }
    }
    return kept;
}

// Fake audio and media systems of one table case's own, installed while it lives in place of the
// fixture's, so that each case starts with no calls made and no failures set.
struct FreshSystems {
    // Members are built in this order and destroyed in reverse, so the fakes must stay above the
    // installers: these take references to them and have to be gone before the fakes are.
    FakeAudioSystem audio;
    FakeMediaSystem media;
    ScopedAudioSystem installAudio{audio};
    ScopedMediaSystem installMedia{media};
};

}  // namespace

// The call list is compared whole and in order, so an added, missing or moved call fails the test.
// The enumerator has to be gone before Activate, since only the endpoint is needed from there on.
TEST_F(EngineTest, InitOpensTheDefaultDeviceForLoopbackInItsMixFormat) {
    ASSERT_TRUE(engine.Init());
    EXPECT_EQ(audio.Calls(),
              (std::vector<std::string>{
                  "CreateDeviceEnumerator(clsctx=0x17)",
                  "GetDefaultAudioEndpoint(eRender,eConsole)",
                  "~IMMDeviceEnumerator",
                  "Activate(IAudioClient,clsctx=0x17,params=null)",
                  "GetMixFormat",
                  "Initialize(shared,flags=0x20000,duration=20000,periodicity=0,format=mix,session=null)",
                  "GetService(IAudioCaptureClient)",
              }));
    // Initialize takes its duration in units of 100 ns, so the 20000 in the call above is these 2
    // ms.
    EXPECT_EQ(engine.m_bufferMs, 2);
    EXPECT_EQ(engine.m_mixFrameBytes, 8);
    const WAVEFORMATEX& out = engine.m_outFormat;
    EXPECT_EQ(out.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(out.nChannels, 2);
    EXPECT_EQ(out.nSamplesPerSec, 32000u);
    // Follows from the fields around it: 2 channels of 16 bits make a 4-byte frame, and 32000
    // frames of 4 bytes make 128000 bytes a second.
    EXPECT_EQ(out.nAvgBytesPerSec, 128000u);
    EXPECT_EQ(out.nBlockAlign, 4);
    EXPECT_EQ(out.wBitsPerSample, 16);
    EXPECT_EQ(out.cbSize, 0);
    ASSERT_NE(engine.m_hStopEvent, nullptr);
    // A zero timeout only polls. WAIT_TIMEOUT shows that the event exists and is not signalled; a
    // signalled one would stop the capture loop as soon as it started.
    EXPECT_EQ(WaitForSingleObject(engine.m_hStopEvent, 0), WAIT_TIMEOUT);
    // Init leaves the thread to its caller, which lets the tests run the thread procedure directly
    // or create the thread themselves.
    EXPECT_EQ(engine.m_hThread, nullptr);
    // The converter is sized from a packet, so it cannot exist before the first one arrives.
    EXPECT_FALSE(engine.m_pResampler);
}

TEST_F(EngineTest, MixFrameBytesComeFromChannelsAndWholeBytesPerSample) {
    struct Case {
        std::uint16_t channels, bits;
        std::int32_t frameBytes;
    };
    // The last case tells whole bytes per sample from a plain bit count: 20 bits give 20 / 8 = 2
    // bytes, times 8 channels is 16, whereas 8 * 20 / 8 would give 20.
    for (const Case c : {Case{2, 32, 8}, Case{6, 24, 18}, Case{1, 16, 2}, Case{8, 20, 16}}) {
        FakeAudioSystem fresh;
        ScopedAudioSystem install(fresh);
        // Block align and average bytes are left at 0, so the expected size can only come from the
        // channel count and the bits per sample.
        WAVEFORMATEX plain{WAVE_FORMAT_PCM, c.channels, 48000, 0, 0, c.bits, 0};
        fresh.SetPlainMixFormat(plain);
        CLoopbackCapture e;
        ASSERT_TRUE(e.Init());
        EXPECT_EQ(e.m_mixFrameBytes, c.frameBytes) << c.channels << " x " << c.bits;
        e.Close();
    }
}

// Each step of Init that fails ends it: no later call is made, and Close releases what was obtained.
TEST_F(EngineTest, InitStopsAtTheFirstFailureAndCloseReleasesWhatItGot) {
    struct Case {
        const char* failing;
        const char* lastCall;  // the last call Init makes
    };
    // Rows follow the order in which Init makes the calls. Event creation comes before any audio
    // call, so its failure leaves the call list empty, which the null stands for.
    const Case cases[] = {
        {"CreateEvent", nullptr},
        {"CreateDeviceEnumerator", "CreateDeviceEnumerator(clsctx=0x17)"},
        {"GetDefaultAudioEndpoint", "~IMMDeviceEnumerator"},  // released right after the call, failed or not
        {"Activate", "Activate(IAudioClient,clsctx=0x17,params=null)"},
        {"GetMixFormat", "GetMixFormat"},
        {"Initialize",
         "Initialize(shared,flags=0x20000,duration=20000,periodicity=0,format=mix,session=null)"},
        {"GetService", "GetService(IAudioCaptureClient)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeAudioSystem fresh;
        ScopedAudioSystem install(fresh);
        // Event creation is not a call on the audio fake, so its failure is set through the
        // platform fault switch instead of FailCall.
        if (std::string(c.failing) == "CreateEvent") {
            FailNext(Fault::CreateEvent);
        } else {
            fresh.FailCall(c.failing, E_FAIL);
        }
        auto* e = new CLoopbackCapture();
        EXPECT_FALSE(e->Init());
        // Cleared before anything else runs, so that a pending fault cannot reach Close or the
        // next case.
        ClearFaults();
        // Copied before Close, whose releases would otherwise be appended and hide the last call
        // made by Init.
        const auto calls = fresh.Calls();
        if (c.lastCall == nullptr) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), c.lastCall);
        }
        e->Close();
        // Holds for each row, however far Init came: Close has to cope with a mix of obtained and
        // null members.
        EXPECT_EQ(fresh.LiveObjects(), 0);
        EXPECT_FALSE(e->m_pEndpoint);
        EXPECT_FALSE(e->m_pAudioClient);
        EXPECT_FALSE(e->m_pCaptureClient);
        EXPECT_EQ(e->m_pMixFormat, nullptr);
        EXPECT_EQ(e->m_hStopEvent, nullptr);
        EXPECT_EQ(e->m_pRing, nullptr);
        EXPECT_EQ(e->m_pIdleCounter, nullptr);
        e->Close();  // twice is harmless
        delete e;
    }
}

// Fifty passes without a packet: polling alone must not publish the ring, fetch a buffer or touch
// the media system. A reader that finds the global null can therefore tell that no packet has
// arrived yet.
TEST_F(EngineTest, NothingPlayingPublishesNothingAndMakesNoConverter) {
    RunLoop(std::vector<FakePacket>(50, NoPacket()));
    EXPECT_EQ(g_pRingBuffer.load(), nullptr);
    EXPECT_FALSE(engine.m_pResampler);
    EXPECT_TRUE(media.Calls().empty());
    EXPECT_EQ(audio.CountCalls("GetBuffer"), 0u);
}

TEST_F(EngineTest, FirstPacketPublishesTheRingAndMakesTheConverterFromIt) {
    // Passes count from 0 and the hook runs before the pass does its work, so pass 1 here is the
    // one about to take the first data packet of the script.
    audio.OnPass([this](std::size_t pass) {
        if (pass == 1) {
            engine.m_pRing->SetIdle(1);  // as after a long silence: the packet must clear it
        }
    });
    RunLoop({NoPacket(), DataPacket(480), DataPacket(480)});
    EXPECT_EQ(g_pRingBuffer.load(), engine.m_pRing);
    EXPECT_EQ(engine.m_pRing->m_bIdle.load(), 0);
    ASSERT_TRUE(engine.m_pResampler);
    // Each buffer holds 1000 times the bytes of the packet that made the converter: 480 frames * 8
    // bytes = 3840, times 1000 = 3840000.
    EXPECT_EQ(engine.m_inBufferSize, 3840000);
    EXPECT_EQ(engine.m_outBufferSize, 3840000);
    // One buffer for input and one for output, made once although two packets were converted.
    EXPECT_EQ(media.CountCalls("MFCreateMemoryBuffer(3840000)"), 2u);
    EXPECT_EQ(media.ResamplersMade(), 1);
    EXPECT_EQ(media.CountCalls("CreateResampler(clsctx=0x1)"), 1u);

    // The converter is made before the first packet is converted, and that packet is the first
    // thing in the ring (the fake transform hands its input back).
    const auto inputs = media.Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].size(), 480u * kFrameBytes);
    // With the transform echoing, the ring must equal both inputs joined in order; a lost first
    // packet or a doubled one would show as a difference.
    std::vector<std::uint8_t> expected = inputs[0];
    expected.insert(expected.end(), inputs[1].begin(), inputs[1].end());
    EXPECT_EQ(RingBytes(), expected);

    GUID subtype{};
    // Stops the test here if no input type was set, since the next line dereferences it.
    ASSERT_TRUE(media.InputType());
    media.InputType()->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFAudioFormat_Float);
    std::uint32_t rate = 0;
    media.OutputType()->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
    EXPECT_EQ(rate, 32000u);
}

// One pass each: what the pass calls, whether it took the no-data step (ticking the idle counter),
// whether the packet reached the converter, and that it ends with the 1 ms pause.
TEST_F(EngineTest, EachKindOfPassTakesItsStep) {
    FakePacket empty = DataPacket(480);
    // This is a success code, so the buffer counts as obtained and must still be released, with 0
    // frames.
    empty.bufferResult = AUDCLNT_S_BUFFER_EMPTY;
    FakePacket zeroFrames = DataPacket(480);
    zeroFrames.frames = 0;
    FakePacket bufferFails = DataPacket(480);
    bufferFails.bufferResult = AUDCLNT_E_DEVICE_INVALIDATED;
    FakePacket sizeFailsWithFrames = DataPacket(480);
    // The size query fails yet reports frames. The loop goes by the frame count and not by the
    // result code, so this packet is still fetched and converted.
    sizeFailsWithFrames.nextSizeResult = AUDCLNT_E_DEVICE_INVALIDATED;
    FakePacket sizeFailsWithout = NoPacket();
    sizeFailsWithout.nextSizeResult = AUDCLNT_E_DEVICE_INVALIDATED;

    struct Case {
        const char* name;
        FakePacket packet;
        std::size_t getBuffers;
        const char* release;  // the ReleaseBuffer call, or null for none
        bool ticked;
        bool converted;
    };
    // Two rules lie behind the rows. A buffer is released exactly when GetBuffer succeeded, with
    // the frame count it gave. The idle counter ticks when there was no data, but not when
    // GetBuffer failed, because a device error says nothing about silence.
    const Case cases[] = {
        {"no packet", NoPacket(), 0, nullptr, true, false},
        {"buffer empty", empty, 1, "ReleaseBuffer(0)", true, false},
        {"zero frames", zeroFrames, 1, "ReleaseBuffer(0)", true, false},
        {"GetBuffer fails", bufferFails, 1, nullptr, false, false},
        {"size fails, frames reported", sizeFailsWithFrames, 1, "ReleaseBuffer(480)", false, true},
        {"size fails, no frames", sizeFailsWithout, 0, nullptr, true, false},
        {"data", DataPacket(480), 1, "ReleaseBuffer(480)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioSystem fresh;
        FakeMediaSystem freshMedia;
        ScopedAudioSystem install(fresh);
        ScopedMediaSystem installM(freshMedia);
        CLoopbackCapture e;
        ASSERT_TRUE(e.Init());
        fresh.SetPackets({c.packet});
        bool tickedInPass = false;
        // Runs once the single scripted packet has been handled. The tick has to be sampled here,
        // because the stop pass finds no packet and would start the counter in every case.
        fresh.OnScriptEnd([&] {
            tickedInPass = e.m_pIdleCounter->m_lastTick != 0;  // seen before the stop pass ticks
            // Setting the event does not cut the current pass short: it still finishes with its
            // pause, which makes the 2 ms expected below.
            SetEvent(e.m_hStopEvent);
        });
        const std::uint64_t start = clock.NowMs();
        e.CaptureThreadProc();
        EXPECT_EQ(clock.NowMs() - start, 2u) << "the pass and the stop pass each pause 1 ms";
        EXPECT_EQ(fresh.CountCalls("GetBuffer"), c.getBuffers);
        const std::size_t releases = fresh.CountCalls("ReleaseBuffer");
        if (c.release == nullptr) {
            EXPECT_EQ(releases, 0u);
        } else {
            EXPECT_EQ(releases, 1u);
            EXPECT_EQ(fresh.CountCalls(c.release), 1u);
        }
        EXPECT_EQ(tickedInPass, c.ticked);
        EXPECT_EQ(freshMedia.Inputs().size(), c.converted ? 1u : 0u);
        // Compares two truths: the ring is published exactly in the cases where the packet got as
        // far as conversion.
        EXPECT_EQ(g_pRingBuffer.load() == e.m_pRing, c.converted);
        e.Close();
        // The next case's comparison needs a null start: a new ring allocated at the same address
        // as an old one would otherwise look published.
        g_pRingBuffer.store(nullptr);
    }
}

// The silent flag describes the content and does not mean that data is missing. The packet
// therefore clears the idle flag, publishes the ring and sends 480 * 8 = 3840 zero bytes through
// the converter, which keeps the stream's timing intact.
TEST_F(EngineTest, SilentPacketCountsAsAudioAndFeedsZeros) {
    audio.OnPass([this](std::size_t pass) {
        if (pass == 1) {
            engine.m_pRing->SetIdle(1);
        }
    });
    RunLoop({NoPacket(), DataPacket(480, AUDCLNT_BUFFERFLAGS_SILENT)});
    EXPECT_EQ(engine.m_pRing->m_bIdle.load(), 0);
    EXPECT_EQ(g_pRingBuffer.load(), engine.m_pRing);
    const auto inputs = media.Inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], std::vector<std::uint8_t>(480 * kFrameBytes, 0));
    EXPECT_EQ(RingBytes(), std::vector<std::uint8_t>(480 * kFrameBytes, 0));
}

// The first pass without data starts the counter; a period is counted every 100 ms after it, and the
// 30th raises the flag, 3000 ms (passes of 1 ms) later. The flag then stays without the counter being
// ticked, until the next packet. The pauses may end late exactly while the flag stands: the slack is
// widened once when it rises and narrowed once by the packet, before that packet's pause.
TEST_F(EngineTest, IdleFlagRisesAfterThirtyPeriodsAndStaysUntilTheNextPacket) {
    // Script positions equal pass numbers: pass 0 has data, passes 1 to 3500 are empty, pass 3501
    // has data again and pass 3502 is empty. The numbers below depend on this layout.
    std::vector<FakePacket> packets{DataPacket(480)};
    packets.insert(packets.end(), 3500, NoPacket());
    packets.push_back(DataPacket(480));
    packets.push_back(NoPacket());
    std::vector<int> idleAtPass;
    std::vector<int> slackAtPass;
    bool counterRested = true;
    // The hook sees what the previous pass left, so entry n of both vectors is the state after
    // pass n - 1.
    audio.OnPass([&](std::size_t pass) {
        if (engine.m_pRing != nullptr) {
            idleAtPass.push_back(engine.m_pRing->m_bIdle.load());
            // Slack is reduced to the same 0 and 1 as the idle flag so that the two vectors can be
            // compared directly; any other slack becomes -1 and makes them differ.
            slackAtPass.push_back(clock.SleepSlack() == CLoopbackCapture::kIdleSleepSlackMs ? 1
                                  : clock.SleepSlack() == 0                                 ? 0
                                                                                            : -1);
        }
        // Covers the passes well inside the idle stretch. Pass 3501 is included because its hook
        // runs before the packet is taken, so the counter must still be at rest.
        if (pass > 3002 && pass <= 3501) {
            counterRested = counterRested && engine.m_pIdleCounter->m_lastTick == 0 &&
                            engine.m_pIdleCounter->m_count == 0;
        }
    });
    RunLoop(packets);
    // Guards the indexing below, which reaches entry 3502.
    ASSERT_GE(idleAtPass.size(), 3503u);
    // The counter starts in pass 1 and its 30 periods of 100 passes end in pass 1 + 3000 = 3001,
    // so the flag is first visible to the hook of pass 3002.
    const auto firstIdle = std::find(idleAtPass.begin(), idleAtPass.end(), 1) - idleAtPass.begin();
    EXPECT_EQ(firstIdle, 3002) << "flag set in pass 3001: 3000 ms after the first empty pass (pass 1)";
    EXPECT_TRUE(
        std::all_of(idleAtPass.begin() + 3002, idleAtPass.begin() + 3502, [](int v) { return v == 1; }));
    EXPECT_EQ(idleAtPass[3502], 0) << "the next packet clears it";
    EXPECT_TRUE(counterRested);
    EXPECT_EQ(slackAtPass, idleAtPass) << "slack widened while idle, default otherwise";
    EXPECT_EQ(clock.SleepSlackChanges(), 2);
}

// While playing every pause is the exact 1 ms. Once the ring is idle a pause lasts the whole slack
// unless a packet comes: the pause after the pass in which it arrived ends at its 1 ms minimum, the
// next pass takes the packet, and the exact pauses are back from there on.
TEST_F(EngineTest, IdlePauseEndsWhenAPacketArrives) {
    std::vector<FakePacket> packets{DataPacket(480)};
    packets.insert(packets.end(), 3100, NoPacket());
    // Lies past pass 3002, where the flag is first seen, and before the script runs out at pass
    // 3100, so the packet meets an engine that is already idle.
    constexpr std::size_t kHandedAt = 3010;
    std::vector<std::uint64_t> at;  // virtual time at each pass
    std::vector<int> idleAt;
    audio.OnPass([&](std::size_t pass) {
        at.push_back(clock.NowMs());
        idleAt.push_back(engine.m_pRing->m_bIdle.load());
        if (pass == kHandedAt) {
            // Handed over after this pass's time has been noted, so the pause that it shortens is
            // the one recorded at this same index.
            audio.HandPacket(DataPacket(480));
        }
    });
    RunLoop(packets);
    ASSERT_GT(at.size(), kHandedAt + 20);
    // Entry i is the time from the start of pass i to the start of the next. Passes themselves
    // take no virtual time, so this is the pause alone, and there is one entry fewer than there
    // are passes.
    std::vector<std::uint64_t> pause(at.size() - 1);
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        pause[i] = at[i + 1] - at[i];
    }
    // Checks a half-open range: the pause at index to is not included.
    const auto all = [&](std::size_t from, std::size_t to, std::uint64_t ms) {
        return std::all_of(pause.begin() + static_cast<std::ptrdiff_t>(from),
                           pause.begin() + static_cast<std::ptrdiff_t>(to),
                           [&](std::uint64_t p) { return p == ms; });
    };
    EXPECT_TRUE(all(0, 3001, 1)) << "playing and the 3 s before idle: exact pauses";
    EXPECT_EQ(idleAt[3002], 1);
    // Pass 3001 raises the flag and its own pause is already a long one, so the range starts there
    // and not at 3002.
    EXPECT_TRUE(all(3001, kHandedAt, 1 + CLoopbackCapture::kIdleSleepSlackMs)) << "idle: the whole slack";
    EXPECT_EQ(pause[kHandedAt], 1u) << "the packet ends the pause at its minimum";
    // Pass 3011 takes the packet and the hook of pass 3012 is the first to see the flag cleared,
    // hence the offset of two.
    EXPECT_EQ(idleAt[kHandedAt + 2], 0) << "the next pass took it";
    EXPECT_EQ(audio.CountCalls("ReleaseBuffer(480)"), 2u);
    // Reaches to the end because the empty passes left in the script are far fewer than the 3000
    // needed to raise the flag again.
    EXPECT_TRUE(all(kHandedAt + 1, pause.size(), 1)) << "exact pauses again after the packet";
    EXPECT_EQ(clock.SleepSlack(), 0u);
}

// Close while the capture thread rests in an idle pause ends the pause at once: no virtual time
// passes after the stop, and the thread still leaves.
TEST_F(EngineTest, CloseEndsAnIdlePauseWithoutWaitingOutTheSlack) {
    // In this mode virtual time moves only when the test advances it, so a pause can end only
    // through such an advance or through the stop.
    clock.SetMode(FakeClock::Mode::Manual);
    ASSERT_TRUE(engine.Init());
    audio.SetPackets({DataPacket(480)});
    engine.m_hThread = CreateThread(CLoopbackCapture::CaptureThreadEntry, &engine);
    ASSERT_NE(engine.m_hThread, nullptr);
    ASSERT_TRUE(clock.AdvanceUntil([&] { return engine.m_pRing->m_bIdle.load() == 1; }, 5000, 100));
    // Waits for the capture thread to be in its pause; advancing the clock earlier could miss it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1);  // past the pause's minimum, far before its slack ends
    // With the widened slack the thread is still resting after the 1 ms minimum, so Close below
    // meets it inside the slack part of the pause.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const auto stoppedAt = clock.NowMs();
    std::atomic<bool> closed{false};
    // Close waits for the capture thread, so it runs on a thread of its own: if the pause did not
    // end, the test could still time out and report it instead of hanging.
    std::thread closer([&] {
        engine.Close();
        closed = true;
    });
    // Real time is used for the limit because the virtual clock is standing still.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must be read before the mode changes: with time advancing by itself even a pause that
    // ignored the stop would end, and Close would then look prompt.
    const bool closedAtOnce = closed.load();
    clock.SetMode(FakeClock::Mode::AutoAdvance);  // frees the thread if the pause did not end
    closer.join();
    EXPECT_TRUE(closedAtOnce);
    EXPECT_EQ(clock.NowMs(), stoppedAt);
}

// A thread stopped while the ring is idle leaves with the default slack; one stopped while playing
// never touched it.
TEST_F(EngineTest, CaptureThreadEndsWithTheDefaultSleepSlack) {
    for (const bool idleAtStop : {true, false}) {
        SCOPED_TRACE(idleAtStop ? "idle" : "playing");
        FreshSystems fresh;
        // The clock belongs to the fixture and outlives both cases, so only the difference counts.
        const int changesBefore = clock.SleepSlackChanges();
        CLoopbackCapture e;
        ASSERT_TRUE(e.Init());
        std::vector<FakePacket> packets{DataPacket(480)};
        // 3100 empty passes go beyond the 3001 that raise the flag, while 10 stay far below.
        packets.insert(packets.end(), idleAtStop ? 3100 : 10, NoPacket());
        fresh.audio.SetPackets(packets);
        fresh.audio.OnScriptEnd([&] { SetEvent(e.m_hStopEvent); });
        e.CaptureThreadProc();
        EXPECT_EQ(e.m_pRing->m_bIdle.load(), idleAtStop ? 1 : 0);
        EXPECT_EQ(clock.SleepSlack(), 0u);
        // The idle case widens the slack once and restores it once on leaving, with no packet in
        // between to do so.
        EXPECT_EQ(clock.SleepSlackChanges() - changesBefore, idleAtStop ? 2 : 0);
        e.Close();
        g_pRingBuffer.store(nullptr);
    }
}

TEST_F(EngineTest, UnknownSubFormatDropsPacketsAndRetriesWithEachPacketsSize) {
    WAVEFORMATEXTENSIBLE odd{};
    // The plain fields agree with one another: 2 channels * 32 bits make 8 bytes a frame, and
    // 48000 * 8 = 384000 bytes a second. Only the sub-format set below is out of the ordinary.
    odd.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, kWaveFormatExtensibleExtraBytes};
    odd.Samples.wValidBitsPerSample = 32;
    odd.SubFormat = AudioSubtypeFromTag(0x1234);
    audio.SetMixFormat(odd);
    RunLoop({DataPacket(480), DataPacket(960), NoPacket()});
    EXPECT_FALSE(engine.m_pResampler);
    EXPECT_EQ(media.CountCalls("MFCreateMemoryBuffer(3840000)"), 2u);
    // The second attempt is sized anew: 960 frames * 8 bytes * 1000 = 7680000, again for two
    // buffers. Nothing is kept from the failed attempt for the first packet.
    EXPECT_EQ(media.CountCalls("MFCreateMemoryBuffer(7680000)"), 2u);
    // The transform is created before the sub-format is found unusable, so each packet costs one
    // creation, and SetInputType is never reached.
    EXPECT_EQ(media.CountCalls("CreateResampler"), 2u);
    EXPECT_EQ(media.CountCalls("SetInputType"), 0u);
    EXPECT_EQ(media.LiveObjects(), 0) << "each failed attempt releases what it made";
    EXPECT_FALSE(engine.m_pInSample || engine.m_pInBuffer || engine.m_pOutSample || engine.m_pOutBuffer);
    // The ring is published by the arrival of audio and not by a successful conversion, so readers
    // can see it while its write position is still 0.
    EXPECT_EQ(g_pRingBuffer.load(), engine.m_pRing);
    EXPECT_EQ(engine.m_pRing->m_writePos.load(), 0);
    // A dropped packet still has to go back to the audio client with its full frame count.
    EXPECT_EQ(audio.CountCalls("ReleaseBuffer(480)"), 1u);
    EXPECT_EQ(audio.CountCalls("ReleaseBuffer(960)"), 1u);
}

// A converter attempt that fails at any step leaves nothing behind, drops its packet, and the next
// packet makes the converter afresh.
TEST_F(EngineTest, FailedConverterStepLeavesNothingAndNextPacketRetries) {
    struct Case {
        const char* call;
        int nth;
    };
    // Listed in the order of the calls in one attempt. Where a call occurs twice, the first
    // belongs to the input side and the second to the output side.
    const Case cases[] = {{"MFCreateSample", 1},    {"MFCreateMemoryBuffer", 1}, {"AddBuffer", 1},
                          {"MFCreateSample", 2},    {"MFCreateMemoryBuffer", 2}, {"AddBuffer", 2},
                          {"CreateResampler", 1},   {"MFCreateMediaType", 1},    {"SetInputType", 1},
                          {"MFCreateMediaType", 2}, {"SetOutputType", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        FreshSystems fresh;
        fresh.media.FailCall(c.call, E_OUTOFMEMORY, c.nth);
        CLoopbackCapture e;
        ASSERT_TRUE(e.Init());
        fresh.audio.SetPackets({DataPacket(480), DataPacket(240)});
        // Both start with values that fail the checks below, so a hook that never ran cannot pass
        // unnoticed.
        int liveAfterFirst = -1;
        bool madeAfterFirst = true;
        // Before pass 1 the first packet has been handled and the second not yet taken, which is
        // the one moment when a leftover from the failed attempt would show.
        fresh.audio.OnPass([&](std::size_t pass) {
            if (pass == 1) {
                liveAfterFirst = fresh.media.LiveObjects();
                madeAfterFirst =
                    e.m_pResampler || e.m_pInSample || e.m_pInBuffer || e.m_pOutSample || e.m_pOutBuffer;
            }
        });
        fresh.audio.OnScriptEnd([&] { SetEvent(e.m_hStopEvent); });
        e.CaptureThreadProc();
        EXPECT_EQ(liveAfterFirst, 0);
        EXPECT_FALSE(madeAfterFirst);
        ASSERT_TRUE(e.m_pResampler);
        // 240 frames * 8 bytes * 1000; a size kept from the first packet would be 3840000.
        EXPECT_EQ(e.m_inBufferSize, 1920000) << "sized from the packet that made it";
        const auto inputs = fresh.media.Inputs();
        ASSERT_EQ(inputs.size(), 1u) << "the first packet was dropped";
        EXPECT_EQ(inputs[0].size(), 240u * kFrameBytes);
        e.Close();
        g_pRingBuffer.store(nullptr);
    }
}

TEST_F(EngineTest, PacketLongerThanTheInputBufferIsCut) {
    std::vector<std::uint8_t> big(1500 * kFrameBytes);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and
        // copying from a slightly wrong offset would show.
        big[i] = static_cast<std::uint8_t>(i * 13);
    }
    RunLoop({DataPacket(1), DataPacket(1500, 0, big)});
    // A one-frame packet makes the converter, so its buffer is 8 * 1000 = 8000 bytes. The next
    // packet has 1500 * 8 = 12000 bytes: the buffer is not remade for it, the first 8000 bytes are
    // converted and the remaining 4000 are lost.
    ASSERT_EQ(engine.m_inBufferSize, 8000);
    const auto inputs = media.Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1], std::vector<std::uint8_t>(big.begin(), big.begin() + 8000));
    EXPECT_EQ(engine.m_pRing->m_writePos.load(), 8 + 8000);
}

TEST_F(EngineTest, ConverterOutputIsTakenOncePerPacketAndOnlyAfterInputSucceeded) {
    // Without the echo the transform returns the scripted outputs, which separates what was put in
    // from what was taken out.
    media.SetEcho(false);
    const std::vector<std::uint8_t> out{1, 2, 3, 4, 5, 6, 7, 8};
    // Three outputs serve four packets: the first packet gets need-more-input, the second gets
    // data, the third fails on input and asks for no output, and the fourth takes the last entry.
    // The ring ends up with 8 + 8 bytes.
    media.ScriptOutputs({{MF_E_TRANSFORM_NEED_MORE_INPUT, {}}, {S_OK, out}, {S_OK, out}});
    media.FailCall("ProcessInput", E_FAIL, 3);
    std::int32_t writtenAfterFirst = -1;
    audio.OnPass([&](std::size_t pass) {
        if (pass == 1) {
            writtenAfterFirst = engine.m_pRing->m_writePos.load();
        }
    });
    RunLoop({DataPacket(480), DataPacket(480), DataPacket(480), DataPacket(480)});
    EXPECT_EQ(writtenAfterFirst, 0) << "need-more-input writes nothing";
    EXPECT_EQ(media.CountCalls("ProcessInput"), 4u);
    EXPECT_EQ(media.CountCalls("ProcessOutput"), 3u) << "not after the failed input";
    std::vector<std::uint8_t> expected = out;
    expected.insert(expected.end(), out.begin(), out.end());
    EXPECT_EQ(RingBytes(), expected);
    // The transform is given the sample while its buffer is still locked.
    EXPECT_EQ(media.CountCalls("ProcessInput(0,flags=0,locked)"), 4u);
}

TEST_F(EngineTest, ConverterBufferFailuresLoseOnlyThatPacket) {
    struct Case {
        const char* call;
        int nth;  // counted over both buffers' calls (input buffer first in each packet)
        std::size_t inputs;
        std::size_t outputs;
    };
    // Per packet: Lock (in), SetCurrentLength, Unlock, then Lock (out), GetCurrentLength, Unlock.
    const Case cases[] = {
        {"Lock", 1, 1, 1},              // input lock: packet 1 lost before the transform
        {"SetCurrentLength", 1, 1, 1},  // input length: the same
        {"Lock", 2, 2, 2},              // output lock: packet 1 converted but not written
        {"GetCurrentLength", 1, 2, 2},  // output length: the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
        FreshSystems fresh;
        fresh.media.SetEcho(false);
        fresh.media.ScriptOutputs({{S_OK, {9, 9, 9, 9}}, {S_OK, {7, 7, 7, 7}}});
        fresh.media.FailCall(c.call, E_FAIL, c.nth);
        CLoopbackCapture e;
        ASSERT_TRUE(e.Init());
        fresh.audio.SetPackets({DataPacket(480), DataPacket(480)});
        fresh.audio.OnScriptEnd([&] { SetEvent(e.m_hStopEvent); });
        e.CaptureThreadProc();
        EXPECT_EQ(fresh.media.Inputs().size(), c.inputs);
        EXPECT_EQ(fresh.media.CountCalls("ProcessOutput"), c.outputs);
        // The ring starts at 0 and receives 4 bytes here, so the write position is also the end of
        // the data.
        const std::int32_t end = e.m_pRing->m_writePos.load();
        EXPECT_EQ(
            std::vector<std::uint8_t>(e.m_pRing->m_pData, e.m_pRing->m_pData + end),
            (c.outputs == 1 ? std::vector<std::uint8_t>{9, 9, 9, 9} : std::vector<std::uint8_t>{7, 7, 7, 7}));
        // A failed Lock is recorded as a call but has nothing to undo, so it is taken out before
        // locks and unlocks are compared.
        const std::size_t failedLocks = std::string(c.call) == "Lock" ? 1 : 0;
        EXPECT_EQ(fresh.media.CountCalls("Lock") - failedLocks, fresh.media.CountCalls("Unlock"))
            << "every lock is undone";
        e.Close();
        g_pRingBuffer.store(nullptr);
    }
}

// The thread procedure runs on the calling thread here, so an apartment entered without being left
// would show up as a changed depth afterwards.
TEST_F(EngineTest, CaptureThreadRunsInTheAudioTaskAndItsOwnApartment) {
    const int depthBefore = CoInitializeDepth();
    RunLoop({NoPacket()});
    EXPECT_EQ(CoInitializeDepth(), depthBefore);
    // The polling calls are dropped, leaving the setup and teardown calls whose presence and
    // position matter.
    const auto calls = Without(audio.Calls(), "GetNextPacketSize");
    const auto set = std::find(calls.begin(), calls.end(), "AvSetMmThreadCharacteristicsW(Audio,0)");
    ASSERT_NE(set, calls.end());
    // Leaving the audio task has to come after the thread's last use of the audio client.
    EXPECT_EQ(calls.back(), "AvRevertMmThreadCharacteristics(task)");
}

TEST_F(EngineTest, CloseReleasesEverythingInOrder) {
    RunLoop({DataPacket(480)});
    // Leaves only the calls made by Close in both lists, so that they can be compared whole.
    audio.ClearCalls();
    media.ClearCalls();
    engine.Close();
    EXPECT_EQ(audio.Calls(),
              (std::vector<std::string>{"~IMMDevice", "~IAudioClient", "~IAudioCaptureClient"}));
    // The transform goes first, then the input sample with its buffer, then the output pair; #1
    // and #2 number them in the order they were made.
    EXPECT_EQ(media.Calls(), (std::vector<std::string>{"~IMFTransform", "~IMFSample#1", "~IMFMediaBuffer#1",
                                                       "~IMFSample#2", "~IMFMediaBuffer#2"}));
    EXPECT_EQ(audio.LiveObjects(), 0);
    EXPECT_EQ(media.LiveObjects(), 0);
    EXPECT_EQ(engine.m_pMixFormat, nullptr);
    EXPECT_EQ(engine.m_pRing, nullptr);
    EXPECT_EQ(engine.m_pIdleCounter, nullptr);
    EXPECT_EQ(g_pRingBuffer.load(), nullptr) << "the freed ring is not left published";
}

// On real threads and the system clock: Close during playback ends the thread after its current
// pass and leaves nothing behind.
TEST(EngineThreadTest, CloseDuringPlaybackEndsTheThreadAndReleasesEverything) {
    // Resets the global by hand, since this test has no fixture to do it.
    g_pRingBuffer.store(nullptr);
    FakeAudioSystem audio;
    FakeMediaSystem media;
    ScopedAudioSystem installA(audio);
    ScopedMediaSystem installM(media);
    media.SetEcho(false);
    // With a pause of at least 1 ms in each pass the script lasts 20 seconds or more, so Close,
    // called after about 20 packets, still meets a playing stream.
    audio.SetPackets(std::vector<FakePacket>(20000, DataPacket(480)));
    auto* engine = new CLoopbackCapture();
    ASSERT_TRUE(engine->Init());
    engine->m_hThread = CreateThread(CLoopbackCapture::CaptureThreadEntry, engine);
    ASSERT_NE(engine->m_hThread, nullptr);
    EXPECT_TRUE(Succeeded(engine->m_pAudioClient->Start()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The limit turns a stalled thread into a failed check instead of an endless wait.
    while (audio.CountCalls("ReleaseBuffer(480)") < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(audio.CountCalls("ReleaseBuffer(480)"), 20u);
    EXPECT_EQ(g_pRingBuffer.load(), engine->m_pRing);
    engine->Close();
    EXPECT_EQ(engine->m_hThread, nullptr);
    EXPECT_EQ(audio.LiveObjects(), 0);
    EXPECT_EQ(media.LiveObjects(), 0);
    // The last release made by Close is also the last call of all, so the thread made no audio
    // call after its client was gone.
    EXPECT_EQ(audio.Calls().back(), "~IAudioCaptureClient");
    EXPECT_EQ(audio.CountCalls("AvRevertMmThreadCharacteristics"), 1u);
    delete engine;
    EXPECT_EQ(g_pRingBuffer.load(), nullptr);
}

// Rates besides the first: each has its ring and its own resampler, fed the same packet after the
// first rate's output is taken; g_pRingBuffer stays the first rate's ring. A resampler that cannot
// be made leaves only its rate without that packet, and is made again by the next one. Every ring
// follows the one idle flag.
TEST_F(EngineTest, EachStreamRateHasItsOwnRingAndTheyShareTheIdleFlag) {
    // The repeated 32000 adds nothing: one ring and one resampler serve it, as the count of two
    // resamplers below shows. The first rate in the list owns m_pRing.
    ASSERT_TRUE(engine.SetStreamRates({32000, 48000, 32000}));
    EXPECT_EQ(engine.RingForRate(32000), engine.m_pRing);
    CPcmRingBuffer* ring48 = engine.RingForRate(48000);
    ASSERT_NE(ring48, nullptr);
    EXPECT_NE(ring48, engine.m_pRing);
    // A rate that was not asked for gets null and no ring is made on demand.
    EXPECT_EQ(engine.RingForRate(44100), nullptr);
    EXPECT_EQ(ring48->m_capacity, CLoopbackCapture::RingCapacityForRate(48000));

    // On the first packet the 32000 Hz resampler is made first, so the second creation is the
    // 48000 Hz one. Its failure must not take the first rate's converter with it.
    media.FailCall("CreateResampler", E_OUTOFMEMORY, 2);  // the 48000 Hz one, with the converter
    std::vector<int> idle32;
    std::vector<int> idle48;
    audio.OnPass([&](std::size_t) {
        idle32.push_back(engine.m_pRing->m_bIdle.load());
        idle48.push_back(ring48->m_bIdle.load());
    });
    std::vector<FakePacket> packets{DataPacket(480), DataPacket(240)};
    packets.insert(packets.end(), 3100, NoPacket());
    packets.push_back(DataPacket(120));
    RunLoop(packets);

    EXPECT_EQ(g_pRingBuffer.load(), engine.m_pRing);
    EXPECT_EQ(media.ResamplersMade(), 2);
    const auto inputs = media.Inputs();  // the fake transform hands its input back
    // In order: packet 1 at 32000, packet 2 at 32000 and 48000, packet 3 at 32000 and 48000.
    // Packet 1 appears once because the second resampler was missing then.
    ASSERT_EQ(inputs.size(), 5u) << "three packets at 32000 Hz, the last two at 48000 Hz";
    std::vector<std::uint8_t> all;
    // These are the inputs given to the first rate's resampler, one for each packet.
    for (const std::size_t i : {0u, 1u, 3u}) {
        all.insert(all.end(), inputs[i].begin(), inputs[i].end());
    }
    EXPECT_EQ(RingBytes(), all);
    // Built from the first rate's copies of packets 2 and 3, as both rates get the same bytes: 240
    // + 120 frames, 2880 bytes in the second ring.
    std::vector<std::uint8_t> later = inputs[1];
    later.insert(later.end(), inputs[3].begin(), inputs[3].end());
    EXPECT_EQ(std::vector<std::uint8_t>(ring48->m_pData, ring48->m_pData + ring48->m_writePos.load()), later);
    EXPECT_EQ(inputs[2], inputs[1]) << "the same packet for both rates";

    EXPECT_EQ(idle32, idle48);
    EXPECT_GT(std::count(idle48.begin(), idle48.end(), 1), 0) << "the silence raised it";
    EXPECT_EQ(idle48.back(), 0) << "the packet after the silence clears every ring's flag";
}

TEST_F(EngineTest, StreamRatesAreCheckedBeforeAnythingChanges) {
    CPcmRingBuffer* first = engine.m_pRing;
    EXPECT_FALSE(engine.SetStreamRates({}));
    // A zero anywhere rejects the whole list. The valid 48000 before it must not have produced a
    // ring, and m_pRing must still be the same object.
    EXPECT_FALSE(engine.SetStreamRates({48000, 0}));
    EXPECT_EQ(engine.m_pRing, first);
    EXPECT_EQ(engine.RingForRate(48000), nullptr);
    ASSERT_TRUE(engine.SetStreamRates({44100}));
    // Setting rates replaces the earlier choice, so 32000 is no longer served and m_pRing now
    // belongs to 44100.
    EXPECT_EQ(engine.RingForRate(44100), engine.m_pRing);
    EXPECT_EQ(engine.RingForRate(32000), nullptr);
    // 1215504 / 4 bytes is 303876 whole frames, and 303876 / 44100 is about 6.89 s.
    EXPECT_EQ(engine.m_pRing->m_capacity, 1215504) << "6.89 s of 44100 Hz stereo, whole frames";
    EXPECT_EQ(CLoopbackCapture::RingCapacityForRate(32000), CPcmRingBuffer::kDefaultCapacity);
    ASSERT_TRUE(engine.Init());
    EXPECT_EQ(engine.m_outFormat.nSamplesPerSec, 44100u);
    EXPECT_EQ(engine.m_outFormat.nAvgBytesPerSec, 176400u);
}

// With the real resampler: a float sink at 48000 Hz captured at 48000 and 32000 Hz. The 48000 Hz
// ring holds the sink's samples only rounded to 16 bits; the 32000 Hz ring the same tone resampled.
// A 16-bit sink's samples reach the ring of its own rate unchanged.
TEST_F(EngineTest, AtTheSinksRateTheRingHoldsItsSamplesUnresampled) {
    struct Case {
        const char* name;
        WAVEFORMATEX mix;
        std::vector<std::uint32_t> rates;
    };
    // The sink's own rate is first in one list and second in the other, so exact samples must not
    // depend on the position. Both lists contain 32000, which is neither sink's rate, for the
    // resampled check.
    const Case cases[] = {
        {"float 48000", {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0}, {48000, 32000}},
        {"s16 44100", {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0}, {32000, 44100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioSystem fresh;
        ScopedAudioSystem install(fresh);
        ScopedMediaSystem realMedia(RealMediaSystem());
        fresh.SetPlainMixFormat(c.mix);
        const std::uint32_t rate = c.mix.nSamplesPerSec;
        // A hundredth of a second in each packet: 480 frames at 48000 Hz or 441 at 44100 Hz. Fifty
        // packets make half a second of tone.
        const std::uint32_t packetFrames = rate / 100;
        std::vector<FakePacket> packets;
        std::vector<std::uint8_t> played;
        std::vector<std::int16_t> expected;
        for (std::uint32_t p = 0; p < 50; ++p) {
            std::vector<std::uint8_t> data(packetFrames * c.mix.nBlockAlign);
            for (std::uint32_t f = 0; f < packetFrames; ++f) {
                // The phase comes from the frame's position in the whole stream, so the tone runs
                // on across packet borders without a jump that would disturb the frequency and
                // level checks.
                const double v =
                    0.5 * std::sin(2 * 3.14159265358979 * 1000.0 * (p * packetFrames + f) / rate);
                for (int ch = 0; ch < 2; ++ch) {
                    // Byte offset of one sample, for example frame 3, channel 1 of the float
                    // format: 3 * 8 + 1 * 32 / 8 = 28.
                    std::uint8_t* at = &data[f * c.mix.nBlockAlign + ch * c.mix.wBitsPerSample / 8];
                    if (c.mix.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
                        const float x = static_cast<float>(v);
                        std::memcpy(at, &x, 4);
                        // Expected conversion is a scale by 32768 rounded to the nearest integer.
                        // The peak of 0.5 gives 16384, so nothing comes near the 16-bit limits.
                        expected.push_back(static_cast<std::int16_t>(std::lrint(x * 32768.0f)));
                    } else {
                        const auto x = static_cast<std::int16_t>(std::lround(v * 32767));
                        std::memcpy(at, &x, 2);
                        // The same integer that was played: no scaling or rounding is allowed
                        // between formats that already agree.
                        expected.push_back(x);
                    }
                }
            }
            played.insert(played.end(), data.begin(), data.end());
            packets.push_back(DataPacket(packetFrames, 0, data));
        }
        CLoopbackCapture e;
        // Rates are chosen before Init, which takes its output format from the first of them.
        ASSERT_TRUE(e.SetStreamRates(c.rates));
        ASSERT_TRUE(e.Init());
        fresh.SetPackets(packets);
        fresh.OnScriptEnd([&] { SetEvent(e.m_hStopEvent); });
        e.CaptureThreadProc();

        CPcmRingBuffer* own = e.RingForRate(rate);
        ASSERT_NE(own, nullptr);
        // The write position counts bytes, two to a sample. Reading from the start is valid
        // because the ring has not wrapped: half a second at 44100 Hz is 88200 bytes of its
        // 1215504.
        std::vector<std::int16_t> got(static_cast<std::size_t>(own->m_writePos.load()) / 2);
        std::memcpy(got.data(), own->m_pData, got.size() * 2);
        // Equality covers the length too, so no frame may be lost, added or held back at the end.
        EXPECT_EQ(got, expected);

        CPcmRingBuffer* resampled = e.RingForRate(32000);
        const auto samples = signal_check::ToSamples(
            std::vector<std::uint8_t>(resampled->m_pData, resampled->m_pData + resampled->m_writePos.load()));
        const auto left = signal_check::Channel(samples, 0, 3200, samples.size() / 2);
        // Resampled output cannot be compared sample by sample, so the tone is checked by what
        // must survive: its pitch within 1 Hz and its level within 0.1 dB of a sine of amplitude
        // 0.5.
        EXPECT_NEAR(signal_check::FrequencyHz(left, 32000), 1000.0, 1.0);
        EXPECT_NEAR(signal_check::RmsDb(left), signal_check::SineRmsDb(0.5), 0.1);
        e.Close();
        g_pRingBuffer.store(nullptr);
    }
}
