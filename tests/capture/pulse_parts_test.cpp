// The parts of the sound-server backend that need no server: the packet queue between the server's
// thread and the capture thread, the loopback format of a sink, and the volume step scale.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/audio/pulse/packet_queue.h"
#include "platform/audio/pulse/pulse_formats.h"
#include "platform/audio/pulse/volume_steps.h"

using namespace platform;
using namespace platform::pulse;

namespace {

// Fills all the bytes of a frame with one value, `first` plus the frame's index, so a single byte
// tells which frame it came from. Frames(7, 6, 4) is 24 bytes: four 7s, four 8s and so on up to
// four 12s. Values wrap at 256.
std::vector<std::uint8_t> Frames(std::uint8_t first, std::size_t count, std::size_t frameBytes) {
    std::vector<std::uint8_t> bytes(count * frameBytes);
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t b = 0; b < frameBytes; ++b) {
            bytes[f * frameBytes + b] = static_cast<std::uint8_t>(first + f);
        }
    }
    return bytes;
}

}  // namespace

TEST(PacketQueue, PacketsAreCappedAndNeverCrossTheEndOfTheStorage) {
    PacketQueue q(4, 10, 4);  // 10 frames of 4 bytes, packets of at most 4 frames
    q.Push(Frames(0, 7, 4).data(), 28);
    std::uint8_t* data = nullptr;
    // Starts as true so that the EXPECT_FALSE below proves Acquire writes the flag even when
    // nothing was lost.
    bool lost = true;
    struct Step {
        std::size_t frames;
        std::uint8_t first;
    };
    // 7 frames: 4 + 3; then 6 more (wrapping after 3): 3 up to the end, then 3 from the start.
    for (const Step s : {Step{4, 0}, Step{3, 4}}) {
        EXPECT_EQ(q.NextPacketFrames(), s.frames);
        ASSERT_EQ(q.Acquire(&data, &lost), s.frames);
        EXPECT_EQ(data[0], s.first);
        EXPECT_FALSE(lost);
        q.Release(s.frames);
    }
    // The first seven frames have been released, so these six take places 7, 8 and 9 of the
    // storage and then 0, 1 and 2. A packet is one contiguous block, which is why the first holds
    // 3 frames although the cap is 4.
    q.Push(Frames(7, 6, 4).data(), 24);
    for (const Step s : {Step{3, 7}, Step{3, 10}}) {
        ASSERT_EQ(q.Acquire(&data, &lost), s.frames);
        EXPECT_EQ(data[0], s.first);
        // The last byte of the packet belongs to its last frame: for Step{3, 10} that is data[11],
        // which must be 12.
        EXPECT_EQ(data[4 * s.frames - 1], static_cast<std::uint8_t>(s.first + s.frames - 1));
        q.Release(s.frames);
    }
    EXPECT_EQ(q.NextPacketFrames(), 0u);
    // An empty queue gives zero frames and also resets the pointer, which still held the previous
    // packet's address.
    EXPECT_EQ(q.Acquire(&data, &lost), 0u);
    EXPECT_EQ(data, nullptr);
}

TEST(PacketQueue, AHeldPacketIsKeptWhenReleasedWithZero) {
    PacketQueue q(2, 8, 8);
    q.Push(Frames(5, 3, 2).data(), 6);
    std::uint8_t* data = nullptr;
    bool lost = false;
    ASSERT_EQ(q.Acquire(&data, &lost), 3u);
    // Releasing zero frames consumes nothing, so the next Acquire hands out the same three frames
    // again.
    q.Release(0);
    ASSERT_EQ(q.Acquire(&data, &lost), 3u);
    EXPECT_EQ(data[0], 5);
}

TEST(PacketQueue, PartialFramesWaitForTheirRest) {
    PacketQueue q(4, 16, 16);
    const auto bytes = Frames(1, 3, 4);
    // The pushes add up to 5, 7 and 12 bytes. With 4-byte frames that makes 1, 1 and 3 whole
    // frames; the odd bytes stay in the queue but are not counted until their frame is complete.
    q.Push(bytes.data(), 5);  // one frame and a bit
    EXPECT_EQ(q.NextPacketFrames(), 1u);
    q.Push(bytes.data() + 5, 2);  // still short
    EXPECT_EQ(q.NextPacketFrames(), 1u);
    q.Push(bytes.data() + 7, 5);
    EXPECT_EQ(q.NextPacketFrames(), 3u);
    std::uint8_t* data = nullptr;
    bool lost = false;
    ASSERT_EQ(q.Acquire(&data, &lost), 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 12), bytes);
}

// What does not fit is dropped, and so is what follows until the reader has taken everything from
// before the gap; the packet right after the gap carries the mark, once.
TEST(PacketQueue, AfterAnOverflowThePacketFollowingTheGapIsMarked) {
    PacketQueue q(1, 4, 4);
    // The queue holds 4 one-byte frames, so frames 0 to 3 are kept and 4 and 5 are dropped: a push
    // that is too long loses its tail, not the whole of it.
    q.Push(Frames(0, 6, 1).data(), 6);  // 2 frames do not fit
    q.Push(Frames(6, 1, 1).data(), 1);  // the reader has not caught up: dropped too
    std::uint8_t* data = nullptr;
    bool lost = true;
    ASSERT_EQ(q.Acquire(&data, &lost), 4u);
    EXPECT_FALSE(lost) << "these frames come before the gap";
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 4), Frames(0, 4, 1));
    q.Release(4);
    // Everything from before the gap has been released, so the queue accepts data again, and frame
    // 9 is the first one after the gap.
    q.Push(Frames(9, 2, 1).data(), 2);
    ASSERT_EQ(q.Acquire(&data, &lost), 2u);
    EXPECT_TRUE(lost);
    EXPECT_EQ(data[0], 9);
    q.Release(2);
    // A second push after the gap shows that the mark was used up by the packet before it and does
    // not stick.
    q.Push(Frames(11, 1, 1).data(), 1);
    ASSERT_EQ(q.Acquire(&data, &lost), 1u);
    EXPECT_FALSE(lost);
}

TEST(PacketQueue, AHoleKeepsTheFramesInStep) {
    PacketQueue q(4, 16, 16);
    const auto before = Frames(1, 2, 4);
    q.Push(before.data(), 6);  // a frame and a half
    // The 6 bytes pushed and the 6 skipped make 12, exactly 3 frames, so the next push starts on a
    // frame boundary. Only frame 1 arrived whole; the half of frame 2 must never reach the reader.
    q.Skip(6);                 // the rest of that frame and one more are missing
    std::uint8_t* data = nullptr;
    bool lost = true;
    ASSERT_EQ(q.Acquire(&data, &lost), 1u);
    EXPECT_FALSE(lost);
    EXPECT_EQ(data[0], 1);
    q.Release(1);
    const auto after = Frames(7, 2, 4);
    q.Push(after.data(), 8);
    ASSERT_EQ(q.Acquire(&data, &lost), 2u);
    EXPECT_TRUE(lost);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 8), after) << "whole frames, not shifted by the hole";
}

// One writer thread, one reader thread that now and then falls behind: every frame arrives in order,
// and a jump only ever comes with the mark.
TEST(PacketQueue, WriterAndReaderThreadsKeepOrder) {
    constexpr std::uint32_t kFrames = 200000;
    // Each 4-byte frame is a counter value, so the reader can check order and spot missing frames
    // from the data alone. 64 frames of storage are little enough to overflow whenever the reader
    // sleeps.
    PacketQueue q(4, 64, 16);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::uint32_t chunk[7];
        for (std::uint32_t next = 0; next < kFrames;) {
            std::uint32_t n = 0;
            for (; n < 7 && next < kFrames; ++n) {
                chunk[n] = next++;
            }
            q.Push(reinterpret_cast<const std::uint8_t*>(chunk), n * 4);
            // `next` grows by 7 and 1001 is 7 * 143, so the remainder is below 7 once in 143
            // pushes. The last push holds only 3 frames, as 200000 is 7 * 28571 + 3.
            if (next % 1001 < 7) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // about 1000 frames per ms
            }
        }
        done.store(true);
    });
    std::uint32_t expected = 0;
    std::size_t packets = 0;
    int gaps = 0;
    // A mismatch is only noted here and checked after the join. Leaving the test early would
    // destroy a joinable std::thread, which terminates the process.
    bool ordered = true;
    for (;;) {
        std::uint8_t* data = nullptr;
        bool lost = false;
        const std::size_t n = q.Acquire(&data, &lost);
        if (n == 0) {
            // The order of the two checks matters. The writer sets `done` after its last push, so
            // once it reads true no more frames can come, and asking the queue again catches those
            // pushed since the empty Acquire above.
            if (done.load() && q.NextPacketFrames() == 0) {
                break;
            }
            std::this_thread::yield();
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t v;
            // Copied rather than read through a cast pointer, since the byte storage makes no
            // promise of being a valid std::uint32_t object.
            std::memcpy(&v, data + 4 * i, 4);
            // A jump counts as legal only on the first frame of a marked packet, and only forward:
            // with 64 expected, a marked packet may start at 140 but not at 50. A gap inside a
            // packet or a repeated frame fails.
            const bool jumpAllowed = i == 0 && lost && v > expected;
            if (v != expected && !jumpAllowed) {
                ordered = false;
            }
            gaps += (i == 0 && lost) ? 1 : 0;
            // Carries on from the value just seen, so one jump is not reported again for the
            // frames after it.
            expected = v + 1;
        }
        q.Release(n);
        if (++packets % 100 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // fall behind by more than 64 frames
        }
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(gaps, 0) << "the reader never fell behind: the test did not test the gaps";
}

// For each sink format, checks both the format to record in and the wave header describing it.
// Samples come out little-endian, and channels are put in the order of their mask bits. When the
// positions give no usable mask, it is 0 and the sink's own order stays.
TEST(LoopbackFormat, MixFormatOfASink) {
    struct Case {
        const char* name;
        pa_sample_format_t sinkFormat;
        std::vector<pa_channel_position_t> sinkMap;
        pa_sample_format_t recorded;
        std::vector<pa_channel_position_t> recordedMap;
        std::uint16_t bits;
        bool isFloat;
        // One bit per speaker position. 7.1 gives 0x63F: 0x3F for the front, centre, LFE and rear
        // channels plus 0x600 for the sides. The side bits are the highest, so the sides are
        // recorded after the rears. Mono counts as front centre, 0x4.
        std::uint32_t mask;
    };
    using P = pa_channel_position_t;
    const P FL = PA_CHANNEL_POSITION_FRONT_LEFT, FR = PA_CHANNEL_POSITION_FRONT_RIGHT,
            FC = PA_CHANNEL_POSITION_FRONT_CENTER, LFE = PA_CHANNEL_POSITION_LFE,
            RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT,
            SL = PA_CHANNEL_POSITION_SIDE_LEFT, SR = PA_CHANNEL_POSITION_SIDE_RIGHT,
            MONO = PA_CHANNEL_POSITION_MONO, AUX0 = PA_CHANNEL_POSITION_AUX0, AUX1 = PA_CHANNEL_POSITION_AUX1;
    const Case cases[] = {
        {"s16 stereo", PA_SAMPLE_S16LE, {FL, FR}, PA_SAMPLE_S16LE, {FL, FR}, 16, false, 0x3},
        {"float 5.1 in ALSA order",
         PA_SAMPLE_FLOAT32LE,
         {FL, FR, RL, RR, FC, LFE},
         PA_SAMPLE_FLOAT32LE,
         {FL, FR, FC, LFE, RL, RR},
         32,
         true,
         0x3F},
        {"7.1",
         PA_SAMPLE_S32LE,
         {FL, FR, FC, LFE, SL, SR, RL, RR},
         PA_SAMPLE_S32LE,
         {FL, FR, FC, LFE, RL, RR, SL, SR},
         32,
         false,
         0x63F},
        {"mono", PA_SAMPLE_S16LE, {MONO}, PA_SAMPLE_S16LE, {MONO}, 16, false, 0x4},
        {"24 in 32", PA_SAMPLE_S24_32LE, {FL, FR}, PA_SAMPLE_S32LE, {FL, FR}, 32, false, 0x3},
        {"packed 24, big-endian", PA_SAMPLE_S24BE, {FL, FR}, PA_SAMPLE_S24LE, {FL, FR}, 24, false, 0x3},
        {"mu-law", PA_SAMPLE_ULAW, {MONO}, PA_SAMPLE_S16LE, {MONO}, 16, false, 0x4},
        {"u8", PA_SAMPLE_U8, {FL, FR}, PA_SAMPLE_U8, {FL, FR}, 8, false, 0x3},
        {"aux channels: no mask",
         PA_SAMPLE_FLOAT32LE,
         {AUX1, AUX0},
         PA_SAMPLE_FLOAT32LE,
         {AUX1, AUX0},
         32,
         true,
         0},
        {"a position twice: no mask",
         PA_SAMPLE_S16LE,
         {FR, FL, FL},
         PA_SAMPLE_S16LE,
         {FR, FL, FL},
         16,
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pa_sample_spec sampleSpec{c.sinkFormat, 44100, static_cast<std::uint8_t>(c.sinkMap.size())};
        pa_channel_map map{};
        map.channels = static_cast<std::uint8_t>(c.sinkMap.size());
        std::copy(c.sinkMap.begin(), c.sinkMap.end(), map.map);
        LoopbackFormat f{};
        ASSERT_TRUE(LoopbackFormatFor(sampleSpec, map, &f));
        EXPECT_EQ(f.sampleSpec.format, c.recorded);
        EXPECT_EQ(f.sampleSpec.rate, 44100u);
        EXPECT_EQ(std::vector<pa_channel_position_t>(f.map.map, f.map.map + f.map.channels), c.recordedMap);
        const WAVEFORMATEXTENSIBLE& w = f.wave;
        EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w.Format.nChannels, c.sinkMap.size());
        EXPECT_EQ(w.Format.nSamplesPerSec, 44100u);
        EXPECT_EQ(w.Format.wBitsPerSample, c.bits);
        // Bytes per frame: six float channels give 6 * 32 / 8 = 24, packed 24-bit stereo gives 2 *
        // 24 / 8 = 6.
        EXPECT_EQ(w.Format.nBlockAlign, c.sinkMap.size() * c.bits / 8);
        EXPECT_EQ(w.Format.nBlockAlign, pa_frame_size(&f.sampleSpec)) << "the record's frames are the stream's";
        EXPECT_EQ(w.Format.nAvgBytesPerSec, 44100u * w.Format.nBlockAlign);
        // The size of what WAVEFORMATEXTENSIBLE adds after its 18-byte WAVEFORMATEX part.
        EXPECT_EQ(w.Format.cbSize, 22);
        EXPECT_EQ(w.Samples.wValidBitsPerSample, c.bits);
        EXPECT_EQ(w.SubFormat, c.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(w.dwChannelMask, c.mask);
        EXPECT_TRUE(IsSameFormat(w.Format, w));
    }
    // A rate of 0 is no valid sample spec, so there is no format to give and the call must report
    // failure.
    pa_sample_spec bad{PA_SAMPLE_S16LE, 0, 2};
    pa_channel_map stereo;
    pa_channel_map_init_stereo(&stereo);
    LoopbackFormat f{};
    EXPECT_FALSE(LoopbackFormatFor(bad, stereo, &f));
}

TEST(LoopbackFormat, OnlyTheMixFormatIsTheMixFormat) {
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    LoopbackFormat f{};
    ASSERT_TRUE(LoopbackFormatFor(sampleSpec, map, &f));
    // The fields are tag, channels, rate, bytes per second, bytes per frame, bits and extra size;
    // 48000 * 8 = 384000. The plain float header must match although the mix format is an
    // extensible one, as both describe the same samples.
    const WAVEFORMATEX plainFloat{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
    const WAVEFORMATEX plainPcm{WAVE_FORMAT_PCM, 2, 48000, 384000, 8, 32, 0};
    const WAVEFORMATEX otherRate{WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 352800, 8, 32, 0};
    WAVEFORMATEXTENSIBLE shortExt = f.wave;
    // Still tagged as extensible but announcing no extension, so the header does not say which
    // sample type it means and must be refused.
    shortExt.Format.cbSize = 0;
    EXPECT_TRUE(IsSameFormat(plainFloat, f.wave));
    EXPECT_FALSE(IsSameFormat(plainPcm, f.wave));
    EXPECT_FALSE(IsSameFormat(otherRate, f.wave));
    EXPECT_FALSE(IsSameFormat(shortExt.Format, f.wave));
}

TEST(VolumeSteps, EveryStepReadsBackAsItself) {
    // Reading a step back must not drift, or a caller that moves one step from the value it read
    // could get stuck or skip one.
    for (std::uint32_t step = 0; step <= kSteps; ++step) {
        EXPECT_EQ(StepOfVolume(VolumeOfStep(step)), step);
    }
    EXPECT_EQ(VolumeOfStep(0), PA_VOLUME_MUTED);
    EXPECT_EQ(VolumeOfStep(kSteps), PA_VOLUME_NORM);
    EXPECT_EQ(StepOfVolume(PA_VOLUME_NORM * 3 / 2), kSteps) << "above 100 % is the top step";
}

namespace {

// Entries past the second stay unset; `channels` tells the library how many count.
pa_cvolume Stereo(pa_volume_t left, pa_volume_t right) {
    pa_cvolume v;
    v.channels = 2;
    v.values[0] = left;
    v.values[1] = right;
    return v;
}

// Steps `sink` from `volume` to `target` one step at a time, as the endpoint volume does.
pa_cvolume StepTo(const std::string& sink, pa_cvolume volume, std::uint32_t target) {
    // The loudest channel decides the starting step. After that the loop counts by itself, and
    // each planned volume becomes the current one for the next call. Going from step 37 to 0 takes
    // 37 calls; when already at `target`, the volume comes back untouched.
    for (std::uint32_t step = StepOfVolume(pa_cvolume_max(&volume)); step != target;) {
        step = step > target ? step - 1 : step + 1;
        volume = PlanStep(sink, volume, step);
    }
    return volume;
}

}  // namespace

TEST(VolumeSteps, SteppingBackRestoresAnOffScaleVolumeAndItsBalance) {
    // PlanStep remembers volumes by sink name between calls, so the tests clear them first and
    // last to stay independent of each other.
    ForgetRememberedVolumes();
    const pa_cvolume original = Stereo(48600, 40000);  // 74.2 %, right lower: step 37
    ASSERT_EQ(StepOfVolume(pa_cvolume_max(&original)), 37u);
    const pa_cvolume down = StepTo("speakers", original, 0);
    // With the loudest channel at zero both are silent, so the balance is no longer in the volume
    // itself. Getting 48600 and 40000 back below can only come from what was remembered.
    EXPECT_EQ(pa_cvolume_max(&down), PA_VOLUME_MUTED);
    const pa_cvolume up = StepTo("speakers", down, 37);
    EXPECT_TRUE(pa_cvolume_equal(&up, &original));

    // Scaling keeps the balance on the way: one step down from the original.
    const pa_cvolume one = PlanStep("other", original, 36);
    EXPECT_EQ(one.values[0], VolumeOfStep(36));
    // Volumes are whole numbers, so the ratio of about 0.823 survives scaling only to within
    // rounding.
    EXPECT_NEAR(static_cast<double>(one.values[1]) / one.values[0], 40000.0 / 48600.0, 1e-3);
    ForgetRememberedVolumes();
}

TEST(VolumeSteps, AChangeByAnyoneElseDropsTheRememberedVolume) {
    ForgetRememberedVolumes();
    const pa_cvolume original = Stereo(48600, 40000);
    const pa_cvolume down = StepTo("speakers", original, 30);
    pa_cvolume changed = down;
    // The left channel is the louder one and stays as it was, so the step still reads 30. Only a
    // comparison of all channels can notice this change.
    changed.values[1] = down.values[1] / 2;  // the user turned the right side down meanwhile
    const pa_cvolume up = StepTo("speakers", changed, 37);
    EXPECT_FALSE(pa_cvolume_equal(&up, &original));
    // With the memory dropped, the loudest channel lands on the scale's own value for step 37
    // instead of the remembered 48600.
    EXPECT_EQ(pa_cvolume_max(&up), VolumeOfStep(37));
    // From silence every channel gets the step's volume.
    const pa_cvolume fromZero = PlanStep("quiet", Stereo(0, 0), 1);
    EXPECT_EQ(fromZero.values[0], VolumeOfStep(1));
    EXPECT_EQ(fromZero.values[1], VolumeOfStep(1));
    ForgetRememberedVolumes();
}
