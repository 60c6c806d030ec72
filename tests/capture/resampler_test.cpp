// The real resampler transform (libsoxr) and its stereo downmix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/format_conversion.h"
#include "platform/audio/media_objects.h"
#include "platform/audio/stereo_mix.h"
#include "platform/audio/transform.h"
#include "signal.h"

using namespace platform;
using namespace signal_check;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Used by Converter as the output unless a test passes its own: 4 bytes a frame, so 32000 * 4 =
// 128000 bytes a second.
const WAVEFORMATEX kStream{WAVE_FORMAT_PCM, 2, 32000, 128000, 4, 16, 0};

// Derives block size and byte rate from the other fields, so it can also build types that must be
// refused: 12-bit stereo gives 2 * 12 / 8 = 3 bytes a frame, and zero channels give 0.
WAVEFORMATEX Format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    return {tag, channels, rate, rate * align, align, bits, 0};
}

// For PCM `v` must lie in [-1, 1], since nothing is clipped here. Float formats take larger
// values, which the overload test uses with a peak of 2. The copies go through memcpy because `at`
// is a plain byte position with no promised alignment.
void PutSample(std::uint8_t* at, const WAVEFORMATEX& f, double v) {
    if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        if (f.wBitsPerSample == 32) {
            const float x = static_cast<float>(v);
            std::memcpy(at, &x, 4);
        } else {
            std::memcpy(at, &v, 8);
        }
        return;
    }
    switch (f.wBitsPerSample) {
        case 8:
            // 8-bit PCM is unsigned with silence at 128: 0.5 gives lround(63.5) + 128 = 192, and 0
            // gives 128.
            at[0] = static_cast<std::uint8_t>(std::lround(v * 127.0) + 128);
            break;
        case 16: {
            const auto x = static_cast<std::int16_t>(std::lround(v * 32767.0));
            std::memcpy(at, &x, 2);
            break;
        }
        case 24: {
            const auto x = static_cast<std::int32_t>(std::lround(v * 8388607.0));
            // Low byte first, with the top byte of the 32-bit value dropped: 0.5 rounds to
            // 4194304, or 0x400000, stored as 00 00 40.
            at[0] = static_cast<std::uint8_t>(x);
            at[1] = static_cast<std::uint8_t>(x >> 8);
            at[2] = static_cast<std::uint8_t>(x >> 16);
            break;
        }
        default: {
            const auto x = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
            std::memcpy(at, &x, 4);
            break;
        }
    }
}

// `seconds` of a sine of `peak` at `hz` on the channels in `mask` (bit c = channel c), silence elsewhere.
std::vector<std::uint8_t> Tone(const WAVEFORMATEX& f, double seconds, double hz, double peak, unsigned mask) {
    const std::size_t frames = static_cast<std::size_t>(seconds * f.nSamplesPerSec);
    const unsigned sampleBytes = f.wBitsPerSample / 8;
    std::vector<std::uint8_t> bytes(frames * f.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes from the frame index, not from a running sum, so no rounding error
        // builds up over a long tone.
        const double v = peak * std::sin(2 * kPi * hz * static_cast<double>(i) / f.nSamplesPerSec);
        for (unsigned c = 0; c < f.nChannels; ++c) {
            PutSample(&bytes[i * f.nBlockAlign + c * sampleBytes], f, (mask >> c) & 1 ? v : 0.0);
        }
    }
    return bytes;
}

// One transform with one input and one output sample, both reused for each call. Take copies the
// output before the next call overwrites it. Feed overwrites the input, so the transform must be
// done with a packet's bytes by the time the next one is fed.
struct Converter {
    std::shared_ptr<IMFTransform> transform;
    std::shared_ptr<IMFSample> in, out;
    std::shared_ptr<IMFMediaBuffer> inBuffer, outBuffer;

    explicit Converter(const WAVEFORMATEX& input, std::uint32_t outBytes = 1 << 20,
                       const WAVEFORMATEX& output = kStream) {
        EXPECT_EQ(CreateResampler(input, output, &transform), S_OK);
        CreateSampleWithBuffer(1 << 20, &in, &inBuffer);
        CreateSampleWithBuffer(outBytes, &out, &outBuffer);
    }
    // `n` must fit the 1 MiB input buffer. The length is set on each call, because a shorter
    // packet would otherwise keep the length of the one before.
    HRESULT Feed(const std::uint8_t* data, std::size_t n) {
        std::uint8_t* memory = nullptr;
        inBuffer->Lock(&memory, nullptr, nullptr);
        std::memcpy(memory, data, n);
        inBuffer->SetCurrentLength(static_cast<std::uint32_t>(n));
        inBuffer->Unlock();
        return transform->ProcessInput(0, in, 0);
    }
    // One ProcessOutput; appends what it gave to `to`.
    HRESULT Take(std::vector<std::uint8_t>* to, std::uint32_t* status = nullptr) {
        MFT_OUTPUT_DATA_BUFFER o{0, out, 0, nullptr};
        std::uint32_t s = 0;
        const HRESULT hr = transform->ProcessOutput(0, 1, &o, &s);
        // Written on failure too, so a caller sees the flags of the failing call; `to` grows only
        // on success.
        if (status != nullptr) {
            *status = o.dwStatus;
        }
        if (Succeeded(hr)) {
            std::uint8_t* memory = nullptr;
            std::uint32_t length = 0;
            outBuffer->Lock(&memory, nullptr, &length);
            to->insert(to->end(), memory, memory + length);
            outBuffer->Unlock();
        }
        return hr;
    }
    // Feeds `bytes` in packets of `packetMs`, taking the output after each, as the engine does.
    std::vector<std::uint8_t> Stream(const std::vector<std::uint8_t>& bytes, const WAVEFORMATEX& f,
                                     unsigned packetMs) {
        // Divides before multiplying by the block size, so a packet is a whole number of frames:
        // 22050 Hz and 10 ms give 220500 / 1000 = 220 frames. Rate and packetMs must give at least
        // one frame, or the loop would not advance.
        const std::size_t packet = f.nSamplesPerSec * packetMs / 1000 * f.nBlockAlign;
        std::vector<std::uint8_t> result;
        for (std::size_t at = 0; at < bytes.size(); at += packet) {
            EXPECT_EQ(Feed(bytes.data() + at, std::min(packet, bytes.size() - at)), S_OK);
            // The result is ignored because a packet may yield nothing while the filter fills.
            // Nothing drains the transform at the end, so the tail it holds back is missing from
            // the result.
            Take(&result);
        }
        return result;
    }
};

}  // namespace

// A 1 kHz tone in each input format comes out as 32000 Hz 16-bit stereo at 1 kHz, at the level the
// downmix gives it.
TEST(Resampler, ConvertsEachInputFormatToTheStream) {
    const double peak = 0.5;  // -6 dBFS
    // A 5.1 side sums a front at 1 and two channels at 0.7071, so it is scaled by 1 / 2.4142 =
    // 0.4142. Front left alone at 0.5 then peaks at 0.2071, and the centre at 0.1464 on both
    // sides.
    const double downmix6 = 1.0 / (1.0 + 2.0 * 0.70710678);
    struct Case {
        const char* name;
        WAVEFORMATEX format;
        unsigned mask;  // channels carrying the tone
        double leftPeak, rightPeak;
    };
    const Case cases[] = {
        {"u8 mono 22050", Format(WAVE_FORMAT_PCM, 1, 22050, 8), 1, peak, peak},
        {"s16 stereo 44100", Format(WAVE_FORMAT_PCM, 2, 44100, 16), 3, peak, peak},
        {"s24 stereo 48000, left only", Format(WAVE_FORMAT_PCM, 2, 48000, 24), 1, peak, 0},
        {"s32 5.1 48000, front left only", Format(WAVE_FORMAT_PCM, 6, 48000, 32), 1, peak * downmix6, 0},
        {"f32 5.1 48000, centre only", Format(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32), 4,
         peak * downmix6 * 0.70710678, peak * downmix6 * 0.70710678},
        {"f32 stereo 32000 (no rate change)", Format(WAVE_FORMAT_IEEE_FLOAT, 2, 32000, 32), 3, peak, peak},
        {"f64 mono 96000", Format(WAVE_FORMAT_IEEE_FLOAT, 1, 96000, 64), 1, peak, peak},
        {"f32 7.1 44100, right side only", Format(WAVE_FORMAT_IEEE_FLOAT, 8, 44100, 32), 1u << 7, 0,
         peak * 0.70710678 / (1.0 + 3.0 * 0.70710678)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Converter conv(c.format);
        const auto out = ToSamples(conv.Stream(Tone(c.format, 1.0, 1000.0, peak, c.mask), c.format, 10));
        const std::size_t frames = out.size() / 2;
        // The slack is 640 frames, which is 20 ms at 32000 Hz.
        EXPECT_NEAR(static_cast<double>(frames), 32000.0, 32000 * 0.02)
            << "all but what the filter holds back";
        for (int ch = 0; ch < 2; ++ch) {
            const double expected = ch == 0 ? c.leftPeak : c.rightPeak;
            const auto x = Channel(out, ch, 3200, frames);  // skip the filter's start
            // A zero peak has no finite level in dB, so silence needs its own check. One 16-bit
            // step is about -90.3 dB, so a side that strays by a single step still passes.
            if (expected == 0) {
                EXPECT_LT(RmsDb(x), -90.0) << "channel " << ch;
            } else {
                // Peak 0.5 means 20 * log10(0.5 / 1.4142) = -9.03 dB. The 0.1 dB allowed is about
                // 1.2 percent of amplitude, tight enough to catch a wrong mix gain.
                EXPECT_NEAR(RmsDb(x), SineRmsDb(expected), 0.1) << "channel " << ch;
                EXPECT_NEAR(FrequencyHz(x, 32000), 1000.0, 1.0) << "channel " << ch;
            }
        }
    }
}

// At the stream rate the sink already runs at nothing is resampled: 16-bit stereo comes out as it
// went in, sample for sample, every packet at once (nothing held back); other sample types are only
// mixed and rounded to 16 bits, clipped, with a broken float sample (NaN) as silence.
TEST(Resampler, AtTheSinksOwnRateNothingIsResampled) {
    const auto S16 = [](std::int16_t v) {
        std::uint8_t b[2];
        std::memcpy(b, &v, 2);
        return std::vector<std::uint8_t>{b[0], b[1]};
    };
    const auto F32 = [](float v) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        return std::vector<std::uint8_t>{b[0], b[1], b[2], b[3]};
    };
    const auto Join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> all;
        for (const auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    struct Case {
        const char* name;
        WAVEFORMATEX input;
        std::vector<std::uint8_t> frames;    // input
        std::vector<std::int16_t> expected;  // interleaved stereo out
    };
    const float nan = std::nanf("");
    // 24-bit values are divided by 256 and rounded: 127 gives 0, 129 gives 1, and 8388607 would
    // round to 32768, so it is clipped to 32767. Floats scale by 32768: 0.5 gives 16384, and 1.5
    // stops at 32767.
    const Case cases[] = {
        {"s16 stereo",
         Format(WAVE_FORMAT_PCM, 2, 48000, 16),
         Join({S16(-32768), S16(32767), S16(1), S16(-1), S16(12345), S16(0)}),
         {-32768, 32767, 1, -1, 12345, 0}},
        {"s16 mono",
         Format(WAVE_FORMAT_PCM, 1, 44100, 16),
         Join({S16(-7), S16(32767)}),
         {-7, -7, 32767, 32767}},
        {"s24 stereo, rounded",
         Format(WAVE_FORMAT_PCM, 2, 48000, 24),
         {0x7F, 0x00, 0x00, 0x81, 0x00, 0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80},
         {0, 1, 32767, -32768}},
        {"f32 stereo, clipped and NaN",
         Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
         Join({F32(0.5f), F32(-0.25f), F32(1.5f), F32(-2.0f), F32(nan), F32(1.0f / 32768.0f)}),
         {16384, -8192, 32767, -32768, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEX output = kStream;
        // Taking the case's own rate is what leaves nothing to resample; the byte rate follows it
        // at 4 bytes a frame.
        output.nSamplesPerSec = c.input.nSamplesPerSec;
        output.nAvgBytesPerSec = output.nSamplesPerSec * 4;
        Converter conv(c.input, 1 << 20, output);
        ASSERT_EQ(conv.Feed(c.frames.data(), c.frames.size()), S_OK);
        std::vector<std::uint8_t> got;
        ASSERT_EQ(conv.Take(&got), S_OK) << "handed out with the packet that brought it";
        EXPECT_EQ(ToSamples(got), c.expected);
    }

    // A long 16-bit stream in packets of any size comes out whole and unchanged.
    const WAVEFORMATEX f = Format(WAVE_FORMAT_PCM, 2, 48000, 16);
    WAVEFORMATEX output = kStream;
    output.nSamplesPerSec = 48000;
    output.nAvgBytesPerSec = 192000;
    Converter conv(f, 1 << 20, output);
    std::vector<std::uint8_t> in(48000 * 4);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A fixed but irregular pattern, so a lost, repeated or shifted frame shows up in the
        // final comparison.
        in[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    std::vector<std::uint8_t> out;
    // `at` advances by the old step before the new one is computed: 4, 3992, 7980, 11968, 6956 and
    // so on. Both 9000 and 4 * 997 are multiples of 4, so each packet holds whole frames.
    for (std::size_t at = 0, step = 4; at < in.size(); at += step, step = step % 9000 + 4 * 997) {
        const std::size_t n = std::min(step, in.size() - at);
        ASSERT_EQ(conv.Feed(in.data() + at, n), S_OK);
        conv.Take(&out);
        EXPECT_EQ(out.size(), at + n) << "nothing held back";
    }
    EXPECT_EQ(out, in);
}

// A float tone of peak 2 is beyond full scale for two thirds of each period, and the 16-bit output
// has to stay at the rails there.
TEST(Resampler, FullScaleOverloadClipsInsteadOfWrapping) {
    const WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    Converter conv(f);
    const auto out = ToSamples(conv.Stream(Tone(f, 0.5, 100.0, 2.0, 3), f, 10));
    ASSERT_GT(out.size(), 20000u);
    int positives = 0;
    int negatives = 0;
    // Walks the left channel only, from frame 3200, past the filter's start. Even unclipped, this
    // tone moves at most about 1290 steps between frames, far under the 40000 allowed, while a
    // wrap moves about 65535.
    for (std::size_t i = 2 * 3200; i + 1 < out.size(); i += 2) {
        positives += out[i] == 32767;
        negatives += out[i] <= -32767;
        // A wrapped sample would jump from one rail to the other between neighbours.
        EXPECT_LT(std::abs(out[i] - out[i + 2 < out.size() ? i + 2 : i]), 40000);
    }
    EXPECT_GT(positives, 100);
    EXPECT_GT(negatives, 100);
}

TEST(Resampler, NeedsMoreInputWhenItHasNothingAndHandsOutWhatDoesNotFitLater) {
    const WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    Converter conv(f, 400);  // 100 output frames per call
    std::vector<std::uint8_t> got;
    EXPECT_EQ(conv.Take(&got), MF_E_TRANSFORM_NEED_MORE_INPUT);
    const auto tone = Tone(f, 0.1, 440.0, 0.5, 3);  // 3200 output frames
    ASSERT_EQ(conv.Feed(tone.data(), tone.size()), S_OK);
    std::uint32_t status = 0;
    ASSERT_EQ(conv.Take(&got, &status), S_OK);
    EXPECT_EQ(got.size(), 400u);
    EXPECT_EQ(status, MFT_OUTPUT_DATA_BUFFER_INCOMPLETE);
    // Each pass appends up to 100 frames. The loop ends at the first failing call, whose status
    // Take also stores, so the check below reads the flags of that call.
    while (Succeeded(conv.Take(&got, &status))) {
    }
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(conv.Take(&got), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_NEAR(static_cast<double>(got.size() / 4), 3200.0, 200.0);
}

// A caller that never takes output does not make it grow without end: at most one second waits.
TEST(Resampler, KeepsAtMostOneSecondOfUntakenOutput) {
    const WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    Converter conv(f, 1 << 20);
    const auto tone = Tone(f, 0.1, 440.0, 0.5, 3);
    // Thirty packets of 0.1 s make three seconds, or 384000 output bytes, which would fit the 1
    // MiB buffer. The 128000 bytes expected below are therefore the transform's own limit, and
    // Feed must still succeed beyond it.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(conv.Feed(tone.data(), tone.size()), S_OK);
    }
    std::vector<std::uint8_t> got;
    ASSERT_EQ(conv.Take(&got), S_OK);
    EXPECT_EQ(got.size(), 32000u * 4);
}

TEST(Resampler, RefusesTypesItCannotConvert) {
    std::shared_ptr<IMFTransform> transform;
    ASSERT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                               &transform),
              S_OK);
    // Before any type: nothing to process.
    auto sample = NewSample();
    EXPECT_EQ(transform->ProcessInput(0, sample, 0), MF_E_TRANSFORM_TYPE_NOT_SET);

    struct Case {
        const char* name;
        bool input;
        WAVEFORMATEX format;
    };
    const Case cases[] = {
        {"12-bit PCM in", true, Format(WAVE_FORMAT_PCM, 2, 48000, 12)},
        {"16-bit float in", true, Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16)},
        {"MP3 in", true, Format(WAVE_FORMAT_MPEGLAYER3, 2, 48000, 16)},
        {"rate 0 in", true, Format(WAVE_FORMAT_PCM, 2, 0, 16)},
        {"no channels in", true, Format(WAVE_FORMAT_PCM, 0, 48000, 16)},
        {"mono out", false, Format(WAVE_FORMAT_PCM, 1, 32000, 16)},
        {"24-bit out", false, Format(WAVE_FORMAT_PCM, 2, 32000, 24)},
        {"float out", false, Format(WAVE_FORMAT_IEEE_FLOAT, 2, 32000, 32)},
    };
    for (const Case& c : cases) {
        std::shared_ptr<IMFMediaType> type;
        if (Failed(CreateMediaTypeFromWaveFormat(c.format, &type))) {
            continue;  // a tag without a subtype never gets this far
        }
        const HRESULT hr =
            c.input ? transform->SetInputType(0, type, 0) : transform->SetOutputType(0, type, 0);
        EXPECT_EQ(hr, MF_E_INVALIDMEDIATYPE) << c.name;
    }
    std::shared_ptr<IMFMediaType> good;
    CreateMediaTypeFromWaveFormat(kStream, &good);
    EXPECT_EQ(transform->SetOutputType(1, good, 0), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(transform->SetOutputType(0, good, 0), S_OK);
    // With the output type now set, this also shows that none of the input types refused above was
    // kept.
    EXPECT_EQ(transform->ProcessInput(0, sample, 0), MF_E_TRANSFORM_TYPE_NOT_SET)
        << "input type still missing";
}

// Whatever the layout, no output side sums more than unity gain (full-scale input on every channel
// cannot clip), the sides mirror each other, and only the LFE is left out.
TEST(StereoMix, DownmixNeverExceedsUnityAndKeepsTheSidesBalanced) {
    for (unsigned channels = 1; channels <= 10; ++channels) {
        SCOPED_TRACE(channels);
        StereoMix mix;
        ASSERT_TRUE(mix.Configure(StereoMix::SampleType::Float, 32, channels));
        double left = 0;
        double right = 0;
        int silent = 0;
        for (unsigned c = 0; c < channels; ++c) {
            // A side's gains add up to the level it reaches with 1.0 on every input: for six
            // channels, 0.4142 * (1 + 0.7071 + 0.7071) = 1. The 1e-6 below allows for float
            // rounding.
            left += mix.Gain(c, 0);
            right += mix.Gain(c, 1);
            silent += (mix.Gain(c, 0) == 0 && mix.Gain(c, 1) == 0) ? 1 : 0;
        }
        EXPECT_LE(left, 1.0 + 1e-6);
        EXPECT_LE(right, 1.0 + 1e-6);
        // Of the counts tried, only 9 skips this check, being both odd and above 8.
        if (channels % 2 == 0 || channels <= 8) {
            EXPECT_NEAR(left, right, 1e-6);
        }
        EXPECT_EQ(silent, (channels >= 6 && channels <= 8) ? 1 : 0) << "only the LFE is dropped";
    }
    StereoMix mono;
    ASSERT_TRUE(mono.Configure(StereoMix::SampleType::Pcm, 16, 1));
    EXPECT_EQ(mono.Gain(0, 0), 1.0f);
    EXPECT_EQ(mono.Gain(0, 1), 1.0f);
    StereoMix stereo;
    ASSERT_TRUE(stereo.Configure(StereoMix::SampleType::Pcm, 16, 2));
    EXPECT_EQ(stereo.Gain(0, 0), 1.0f);
    EXPECT_EQ(stereo.Gain(0, 1), 0.0f);
    EXPECT_EQ(stereo.Gain(1, 1), 1.0f);
}

TEST(StereoMix, DecodesEachSampleTypeToTheSameValue) {
    struct Case {
        StereoMix::SampleType type;
        unsigned bits;
        std::vector<std::uint8_t> minusHalf;  // one sample of -0.5
    };
    // Integers are divided by half their range: 8-bit 0x40 is (64 - 128) / 128, and 16-bit 0xC000
    // is -16384 / 32768. Each type holds -0.5 exactly, so the results can be compared without a
    // tolerance.
    const Case cases[] = {
        {StereoMix::SampleType::Pcm, 8, {0x40}},
        {StereoMix::SampleType::Pcm, 16, {0x00, 0xC0}},
        {StereoMix::SampleType::Pcm, 24, {0x00, 0x00, 0xC0}},
        {StereoMix::SampleType::Pcm, 32, {0x00, 0x00, 0x00, 0xC0}},
        {StereoMix::SampleType::Float, 32, {0x00, 0x00, 0x00, 0xBF}},
        {StereoMix::SampleType::Float, 64, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}},
    };
    for (const Case& c : cases) {
        StereoMix mix;
        ASSERT_TRUE(mix.Configure(c.type, c.bits, 1));
        // Starts at 1 so that a side Process fails to write shows up; the one mono frame must fill
        // both.
        float out[2] = {1, 1};
        mix.Process(c.minusHalf.data(), 1, out);
        EXPECT_EQ(out[0], -0.5f) << c.bits;
        EXPECT_EQ(out[1], -0.5f) << c.bits;
    }
    StereoMix none;
    EXPECT_FALSE(none.Configure(StereoMix::SampleType::Pcm, 12, 2));
    EXPECT_FALSE(none.Configure(StereoMix::SampleType::Float, 16, 2));
    EXPECT_FALSE(none.Configure(StereoMix::SampleType::Pcm, 16, 0));
}
