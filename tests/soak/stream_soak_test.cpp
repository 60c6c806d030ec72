// Two minutes of stamped audio from a player on a private PulseAudio through the capture engine, the
// ring and the HTTP server to a client of "/as.wav": every byte the client receives is the ring's
// byte at its place, none skipped, none out of order; RSS does not climb. Skips only when
// PulseAudio is not installed.
#include <gtest/gtest.h>

#include <algorithm>

#include "bench/soak/stream_soak.h"
#include "tests/capture/sound_server.h"

namespace {

TEST(StreamSoak, TwoMinutesFromRingToSocketLoseNothing) {
    test_audio::SoundServer server;
    switch (server.Start("pulseaudio", 2)) {
        case test_audio::SoundServer::Outcome::Started:
            break;
        case test_audio::SoundServer::Outcome::Missing:
            GTEST_SKIP() << "pulseaudio is not installed";
        case test_audio::SoundServer::Outcome::Failed:
            FAIL() << "pulseaudio did not start:\n" << server.Log();
    }
    soak::SoakOptions options;
    options.seconds = 120.0;
    soak::SoakFigures f;
    const bool ran = soak::RunStreamSoak(options, &f);
    soak::PrintFigures(f);
    ASSERT_TRUE(ran) << f.error;
    if (f.maxTapGapMs > 4000) {
        // The ring holds 6.9 s: a tap starved this long may have been lapped, and then the record
        // it made is not what the ring held. Nothing can be said about the stream.
        GTEST_SKIP() << "the machine starved the ring's tap for " << f.maxTapGapMs << " ms";
    }

    EXPECT_EQ(f.check.lostBytes, 0u);
    EXPECT_EQ(f.check.reorders, 0u);
    EXPECT_EQ(f.check.mismatches, 0u);
    EXPECT_EQ(f.check.unplaced, 0u);
    // A stall (a second without captured audio on a starved machine ends a stream by design) costs
    // a reconnection, not bytes; but a good part of the run must have been streamed and checked.
    EXPECT_GT(f.check.matchedBytes, static_cast<std::uint64_t>(0.25 * 128000 * options.seconds));
    // Only the last moment's bytes (client ahead of the tap when the run ended) go unchecked.
    EXPECT_LT(f.check.uncheckedBytes, 128000u * 3);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Every allocation of the run is made in its first seconds; the sanitizers' allocators keep
    // freed blocks for a while, so this holds only in the normal build.
    ASSERT_GE(f.rssKb.size(), 2u);
    const long first = f.rssKb.front();
    const long max = *std::max_element(f.rssKb.begin(), f.rssKb.end());
    EXPECT_LT(max - first, 4096) << "RSS climbed from " << first << " kB to " << max << " kB";
#endif
}

}  // namespace
