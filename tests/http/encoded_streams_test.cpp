// The encoded forms are made on demand from the registered PCM of their rate, once each.
#include "http/encoded_streams.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_pcm_source.h"

TEST(EncodedStreams, EachFormIsMadeOnceFromThePcmOfItsRateAndServedUntilClose) {
    FakePcmSource pcm48(48000);
    RegisterStreamSource(&pcm48);
    // Declared after pcm48 and so destroyed before it: the encoded streams read from that source
    // on their own threads.
    CEncodedStreams streams;
    const StreamForm flac48{StreamFormat::Flac, 48000};
    const StreamForm l1648{StreamFormat::L16, 48000};

    EXPECT_EQ(streams.Ensure({StreamFormat::Wav, 48000}), &pcm48) << "WAV is the PCM itself";
    EXPECT_EQ(streams.Ensure({StreamFormat::Flac, 44100}), nullptr) << "no PCM at that rate";
    EXPECT_EQ(FindStreamSource(flac48), nullptr) << "nothing made before it is asked for";
    IStreamSource* flac = streams.Ensure(flac48);
    ASSERT_NE(flac, nullptr);
    EXPECT_EQ(flac->Form(), flac48);
    EXPECT_EQ(FindStreamSource(flac48), flac);
    EXPECT_EQ(streams.Ensure(flac48), flac) << "once, however often it is asked for";
    IStreamSource* l16 = streams.Ensure(l1648);
    ASSERT_NE(l16, nullptr);
    EXPECT_NE(l16, flac);

    // Its thread encodes what the PCM brings.
    pcm48.Write(std::vector<unsigned char>(4 * 4800, 0));
    // The deadline only bounds a failing run; the loop ends as soon as the first encoded bytes are
    // there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (l16->WritePosition() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Taken before the write, so that an arrival between the write and the sleep still ends
        // the wait.
        const std::uint64_t generation = l16->Arrivals().Generation();
        // Written anew each round, 480 frames or 10 ms, because an encoder starts at the live
        // edge: whatever came before its thread first looked is never encoded.
        pcm48.Write(std::vector<unsigned char>(4 * 480, 1));
        platform::SleepUntilWoken(l16->Arrivals(), generation, 100);
    }
    EXPECT_GT(l16->WritePosition(), 0u);

    streams.Close();
    EXPECT_EQ(FindStreamSource(flac48), nullptr);
    EXPECT_EQ(FindStreamSource(l1648), nullptr);
    EXPECT_EQ(FindStreamSource({StreamFormat::Wav, 48000}), &pcm48) << "the PCM source is not its to remove";
    // The registry holds a plain pointer to this local, so it must go before the test returns.
    UnregisterStreamSource(&pcm48);
}
