// The FLAC and L16 forms of the stream: the encoders on their own, and an encoded stream reading a
// PCM source as its sessions would read the result (without a thread, in virtual time, and once on
// its own thread). What comes out is decoded as a renderer would and compared with the PCM.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fake_pcm_source.h"
#include "http/encoded_stream.h"
#include "http/flac_encoder.h"
#include "http/l16_encoder.h"
#include "platform/fake_clock.h"
#include "stream_decoder.h"

using upnpnet_test::DecodedAudio;
using upnpnet_test::DecodeFlac;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved 16-bit stereo: a tone, full-scale noise that touches both rails, or silence.
enum class Signal { Tone, Noise, Silence };

std::vector<std::int16_t> Pcm(Signal signal, std::uint32_t rate, std::size_t frames, std::uint32_t seed = 1) {
    std::vector<std::int16_t> s(2 * frames);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            std::int16_t v = 0;
            if (signal == Signal::Tone) {
                v = static_cast<std::int16_t>(
                    std::lround(12000 * std::sin(2 * kPi * (997 + 3 * c) * f / rate)));
            } else if (signal == Signal::Noise) {
                v = static_cast<std::int16_t>(f % 97 == 0 ? (c == 0 ? -32768 : 32767) : any(random));
            }
            s[2 * f + c] = v;
        }
    }
    return s;
}

std::vector<unsigned char> Bytes(const std::vector<std::int16_t>& s, std::size_t fromFrame,
                                 std::size_t frames) {
    std::vector<unsigned char> b(4 * frames);
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        const auto v = static_cast<std::uint16_t>(s[2 * fromFrame + i]);
        b[2 * i] = static_cast<unsigned char>(v & 0xFF);
        b[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    return b;
}

std::vector<std::int16_t> Slice(const std::vector<std::int16_t>& s, std::size_t fromFrame,
                                std::size_t frames) {
    return std::vector<std::int16_t>(s.begin() + static_cast<std::ptrdiff_t>(2 * fromFrame),
                                     s.begin() + static_cast<std::ptrdiff_t>(2 * (fromFrame + frames)));
}

std::uint64_t Bits(const std::string& s, std::size_t bitOffset, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t bit = bitOffset + static_cast<std::size_t>(i);
        v = (v << 1) | ((static_cast<unsigned char>(s[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    return v;
}

// Everything a store holds from `from` on.
std::string Contents(IStreamSource& source, std::uint64_t from = 0) {
    std::string out(source.WritePosition() - from, '\0');
    EXPECT_TRUE(source.Copy(from, reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

}  // namespace

// The header says what a renderer needs and no more: an endless stream (no total, no frame sizes,
// no MD5) of 16-bit stereo at the rate, in fixed blocks; metadata blocks end with the last flag.
TEST(FlacEncoder, HeaderAnnouncesAnEndlessStream) {
    for (const std::uint32_t rate : kStreamRates) {
        SCOPED_TRACE(rate);
        CFlacEncoder encoder(rate);
        ASSERT_TRUE(encoder.Ready());
        const std::string h = encoder.Header();
        ASSERT_GE(h.size(), 4u + 4 + 34);
        EXPECT_EQ(h.substr(0, 4), "fLaC");
        EXPECT_EQ(Bits(h, 33, 7), 0u) << "STREAMINFO first";
        EXPECT_EQ(Bits(h, 40, 24), 34u);
        const std::size_t info = 8 * 8;
        const std::uint32_t block = CFlacEncoder::DefaultSettings(rate).blockFrames;
        EXPECT_EQ(Bits(h, info, 16), block) << "min block size";
        EXPECT_EQ(Bits(h, info + 16, 16), block) << "max block size";
        EXPECT_EQ(Bits(h, info + 32, 24), 0u) << "min frame size unknown";
        EXPECT_EQ(Bits(h, info + 56, 24), 0u) << "max frame size unknown";
        EXPECT_EQ(Bits(h, info + 80, 20), rate);
        EXPECT_EQ(Bits(h, info + 100, 3), 1u) << "two channels";
        EXPECT_EQ(Bits(h, info + 103, 5), 15u) << "16 bits";
        EXPECT_EQ(Bits(h, info + 108, 36), 0u) << "total samples unknown";
        EXPECT_EQ(h.substr(4 + 4 + 18, 16), std::string(16, '\0')) << "no MD5";
        // Walk the metadata blocks: the last one says so and ends the header.
        std::size_t at = 4;
        bool last = false;
        while (!last && at + 4 <= h.size()) {
            last = Bits(h, 8 * at, 1) == 1;
            at += 4 + Bits(h, 8 * at + 8, 24);
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(at, h.size());
        EXPECT_LE(static_cast<double>(block) / rate, 0.1) << "a block is at most 100 ms of audio";
    }
}

// Fed in packets of any size, the encoder holds back less than one block and appends whole frames:
// the header and the writes from any one of them on decode to exactly the PCM from that point on.
TEST(FlacEncoder, IsLosslessFromAnyWriteOn) {
    const std::uint32_t rate = 44100;
    for (const Signal signal : {Signal::Tone, Signal::Noise, Signal::Silence}) {
        SCOPED_TRACE(static_cast<int>(signal));
        const std::vector<std::int16_t> pcm = Pcm(signal, rate, rate);
        CFlacEncoder encoder(rate);
        const std::size_t block = CFlacEncoder::DefaultSettings(rate).blockFrames;
        struct Write {
            std::string bytes;
            std::size_t firstFrame;
        };
        std::vector<Write> writes;
        std::size_t fed = 0;
        std::size_t out = 0;
        for (std::size_t step = 1; fed < pcm.size() / 2; step = step * 7 % 2003 + 1) {
            const std::size_t n = std::min(step, pcm.size() / 2 - fed);
            std::string bytes;
            ASSERT_TRUE(encoder.Encode(Bytes(pcm, fed, n).data(), n, &bytes));
            fed += n;
            EXPECT_LE(encoder.HeldFrames(), block);
            EXPECT_EQ(fed - encoder.HeldFrames() - out == 0, bytes.empty());
            if (!bytes.empty()) {
                writes.push_back({bytes, out});
                out = fed - encoder.HeldFrames();
            }
        }
        ASSERT_GT(writes.size(), 10u);
        for (std::size_t k = 0; k < writes.size(); k += 5) {
            std::string body = encoder.Header();
            for (std::size_t i = k; i < writes.size(); ++i) {
                body += writes[i].bytes;
            }
            const DecodedAudio d = DecodeFlac(body);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.rate, rate);
            EXPECT_EQ(d.frameErrors, 0);
            EXPECT_EQ(d.firstSample, writes[k].firstFrame);
            ASSERT_EQ(d.Frames(), out - writes[k].firstFrame) << "from write " << k;
            EXPECT_TRUE(d.samples == Slice(pcm, writes[k].firstFrame, d.Frames())) << "from write " << k;
        }
    }
}

TEST(L16Encoder, SendsEverySampleBigEndianAtOnce) {
    CL16Encoder encoder(48000);
    EXPECT_EQ(encoder.Header(), "");
    EXPECT_EQ(encoder.Form(), (StreamForm{StreamFormat::L16, 48000}));
    const std::vector<unsigned char> pcm{0x01, 0x02, 0xFF, 0x7F, 0x00, 0x80, 0xFE, 0xFF};
    std::string out = "x";
    ASSERT_TRUE(encoder.Encode(pcm.data(), 2, &out));
    EXPECT_EQ(out, std::string("x\x02\x01\x7F\xFF\x80\x00\xFF\xFE", 9));
    EXPECT_EQ(encoder.HeldFrames(), 0u);
}

TEST(PcmEncoder, EachEncodedFormatHasItsEncoder) {
    EXPECT_EQ(NewPcmEncoder({StreamFormat::Wav, 32000}), nullptr);
    for (const StreamFormat format : {StreamFormat::Flac, StreamFormat::L16}) {
        const auto encoder = NewPcmEncoder({format, 44100});
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->Form(), (StreamForm{format, 44100}));
    }
}

class EncodedStreamTest : public ::testing::Test {
protected:
    platform::FakeClock clock;
    platform::ScopedClock installClock{clock};
};

// The encoder starts once the PCM has, at its live edge; what it writes is the PCM after that
// point, stamped with the tick at which it was read, so that PositionAt finds it by time.
TEST_F(EncodedStreamTest, StartsAtThePcmsLiveEdgeAndStampsWhatItReads) {
    const std::vector<std::int16_t> pcm = Pcm(Signal::Tone, 48000, 4800);
    FakePcmSource source(48000);
    CEncodedStream stream(source, std::make_unique<CL16Encoder>(48000));
    IStreamSource& l16 = stream.Source();
    EXPECT_EQ(l16.Form(), (StreamForm{StreamFormat::L16, 48000}));
    EXPECT_EQ(stream.Pump(), 0u);
    EXPECT_FALSE(l16.Started());

    source.Write(Bytes(pcm, 0, 480));  // before the encoder's first look: not encoded
    EXPECT_EQ(stream.Pump(), 0u);
    std::vector<std::uint64_t> ticks;
    for (std::size_t f = 480; f < 4800; f += 480) {
        clock.Advance(10);
        source.Write(Bytes(pcm, f, 480));
        ticks.push_back(clock.NowMs());
        EXPECT_EQ(stream.Pump(), 480u * 4);
    }
    const DecodedAudio d = upnpnet_test::DecodeL16(Contents(l16), 48000, 2);
    EXPECT_TRUE(d.samples == Slice(pcm, 480, 4320));
    EXPECT_EQ(l16.PositionAt(ticks[0] - 1), 0u);
    EXPECT_EQ(l16.PositionAt(ticks[2]), 3u * 480 * 4);
    EXPECT_EQ(l16.PositionAt(ticks.back() + 100), l16.WritePosition());
}

// FLAC through the encoded stream, PCM in 10 ms writes as the capture makes them, at each rate: the
// store's bytes decode to the PCM bit for bit, and while the sound plays a write comes at least
// every 100 ms of audio.
TEST_F(EncodedStreamTest, FlacIsTheSamePcmAndComesAtLeastEveryHundredMilliseconds) {
    for (const std::uint32_t rate : kStreamRates) {
        SCOPED_TRACE(rate);
        const std::size_t packet = rate / 100;
        const std::vector<std::int16_t> pcm = Pcm(Signal::Noise, rate, 200 * packet, rate);
        FakePcmSource source(rate);
        CEncodedStream stream(source, NewPcmEncoder({StreamFormat::Flac, rate}));
        source.MarkStarted();
        stream.Pump();
        std::size_t fed = 0;
        std::size_t lastWriteAt = 0;
        std::size_t longestGap = 0;
        for (; fed < pcm.size() / 2; fed += packet) {
            source.Write(Bytes(pcm, fed, packet));
            if (stream.Pump() > 0) {
                longestGap = std::max(longestGap, fed + packet - lastWriteAt);
                lastWriteAt = fed + packet;
            }
        }
        EXPECT_LE(longestGap * 1000 / rate, 100u) << "ms of audio between writes";
        const DecodedAudio d = DecodeFlac(stream.Source().Header() + Contents(stream.Source()));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.frameErrors, 0);
        EXPECT_EQ(d.Frames(), fed - stream.Encoder().HeldFrames());
        EXPECT_TRUE(d.samples == Slice(pcm, 0, d.Frames()));
    }
}

// The store is idle when the PCM is, and nothing is written then; sound coming back goes on where
// the encoder stood.
TEST_F(EncodedStreamTest, IdleFollowsThePcmSource) {
    const std::vector<std::int16_t> pcm = Pcm(Signal::Tone, 32000, 3200);
    FakePcmSource source(32000);
    CEncodedStream stream(source, std::make_unique<CL16Encoder>(32000));
    source.MarkStarted();
    stream.Pump();
    source.Write(Bytes(pcm, 0, 1600));
    source.SetIdle(true);
    EXPECT_GT(stream.Pump(), 0u) << "what came before the silence";
    EXPECT_TRUE(stream.Source().Idle());
    const std::uint64_t generation = stream.Source().Arrivals().Generation();
    EXPECT_EQ(stream.Pump(), 0u);
    EXPECT_EQ(stream.Source().Arrivals().Generation(), generation) << "an idle source wakes no reader";
    source.SetIdle(false);
    source.Write(Bytes(pcm, 1600, 1600));
    EXPECT_EQ(stream.Pump(), 1600u * 4);
    EXPECT_FALSE(stream.Source().Idle());
    EXPECT_TRUE(upnpnet_test::DecodeL16(Contents(stream.Source()), 32000, 2).samples == pcm);
}

// An encoder a whole PCM lap behind loses that audio, says so once, and goes on from the live edge
// with a stream that still decodes.
TEST_F(EncodedStreamTest, ALapBehindGoesOnFromTheLiveEdge) {
    const std::uint32_t rate = 48000;
    const std::vector<std::int16_t> pcm = Pcm(Signal::Tone, rate, rate);
    FakePcmSource source(rate, 4 * 9600);  // 200 ms kept
    CEncodedStream stream(source, NewPcmEncoder({StreamFormat::Flac, rate}));
    source.MarkStarted();
    stream.Pump();
    source.Write(Bytes(pcm, 0, 4800));
    stream.Pump();
    const std::size_t before = 4800 - stream.Encoder().HeldFrames();
    testing::internal::CaptureStderr();
    source.Write(Bytes(pcm, 4800, 9600));
    source.Write(Bytes(pcm, 14400, 4800));  // 300 ms unread: the oldest 100 ms of it are gone
    EXPECT_EQ(stream.Pump(), 0u);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the flac stream at 48000 Hz fell behind and skipped 0.3 s of audio"),
              std::string::npos)
        << said;
    for (std::size_t f = 19200; f < 48000; f += 2400) {
        source.Write(Bytes(pcm, f, 2400));
        stream.Pump();
    }
    const DecodedAudio d = DecodeFlac(stream.Source().Header() + Contents(stream.Source()));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frameErrors, 0);
    ASSERT_GT(d.Frames(), 4800u);
    EXPECT_TRUE(Slice(d.samples, 0, 4800) == Slice(pcm, 0, 4800)) << "all read before the gap";
    EXPECT_TRUE(Slice(d.samples, 4800, d.Frames() - 4800) == Slice(pcm, 19200, d.Frames() - 4800))
        << "on from the live edge";
    EXPECT_GT(before, 0u);
}

// On its own thread the stream encodes as the PCM arrives: woken by it, since its rests here are a
// minute long; Stop ends such a rest at once.
TEST(EncodedStreamThread, EncodesAsThePcmArrivesAndStopsAtOnce) {
    const std::vector<std::int16_t> pcm = Pcm(Signal::Tone, 44100, 4410);
    FakePcmSource source(44100);
    CEncodedStream stream(source, std::make_unique<CL16Encoder>(44100), 60000);
    stream.Stop();  // not started: nothing to do
    stream.Start();
    IStreamSource& l16 = stream.Source();
    // Until the thread has first looked at the PCM (it starts at the live edge) writes may pass
    // unread; from then on each one comes through.
    std::size_t written = 0;
    std::vector<std::int16_t> last;  // what the writes after the catch-up carried
    const auto writeAndWait = [&](std::uint64_t until) {
        const std::uint64_t generation = l16.Arrivals().Generation();
        const std::vector<std::int16_t> packet = Slice(pcm, written % 4410, 441);
        last.insert(last.end(), packet.begin(), packet.end());
        source.Write(Bytes(pcm, written % 4410, 441));
        written += 441;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::uint64_t seen = generation;
             l16.WritePosition() < until && std::chrono::steady_clock::now() < deadline;
             seen = l16.Arrivals().Generation()) {
            platform::SleepUntilWoken(l16.Arrivals(), seen, 100);
            if (until == 1) {
                break;  // not yet looking: go on writing
            }
        }
    };
    for (int i = 0; i < 1000 && l16.WritePosition() == 0; ++i) {
        writeAndWait(1);
    }
    ASSERT_GT(l16.WritePosition(), 0u);
    const std::uint64_t caughtUp = l16.WritePosition();
    last.clear();
    for (int i = 0; i < 5; ++i) {
        writeAndWait(caughtUp + (i + 1) * 441 * 4);
    }
    EXPECT_EQ(l16.WritePosition(), caughtUp + 5 * 441 * 4);
    const auto tail = upnpnet_test::DecodeL16(Contents(l16, caughtUp), 44100, 2).samples;
    EXPECT_TRUE(tail == last);
    const auto stopAt = std::chrono::steady_clock::now();
    stream.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(30)) << "not the minute's rest";
}
