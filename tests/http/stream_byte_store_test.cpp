// The byte store a stream form's sessions read: what it keeps, where a session may start, wakeups.
#include "http/stream_byte_store.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(std::size_t n, unsigned char first) {
    std::vector<unsigned char> b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

}  // namespace

// Writes of 4, 6 and 5 bytes (ticks 100, 200, 200) into 12 bytes: the first write's bytes are partly
// overwritten, so its start is no boundary any more; PositionAt gives the end of the last write
// captured by the tick, or the oldest boundary still kept.
TEST(StreamByteStore, WritesAreBoundariesStampedWithTheirCaptureTick) {
    CStreamByteStore store({StreamFormat::Flac, 48000}, "fLaC", 12);
    EXPECT_FALSE(store.Started());
    EXPECT_EQ(store.PositionAt(1000), 0u);
    store.Write(Bytes(4, 0).data(), 4, 100);
    store.Write(Bytes(6, 4).data(), 6, 200);
    EXPECT_TRUE(store.Started());
    struct Case {
        std::uint64_t tick;
        std::uint64_t position;
    };
    for (const Case c : {Case{50, 0}, Case{100, 4}, Case{199, 4}, Case{200, 10}, Case{5000, 10}}) {
        EXPECT_EQ(store.PositionAt(c.tick), c.position) << c.tick;
    }
    store.Write(Bytes(5, 10).data(), 5, 150);  // earlier than the last: counts as 200
    EXPECT_EQ(store.WritePosition(), 15u);
    for (const Case c : {Case{50, 4}, Case{100, 4}, Case{199, 4}, Case{200, 15}}) {
        EXPECT_EQ(store.PositionAt(c.tick), c.position) << c.tick << " after the wrap";
    }

    std::vector<unsigned char> out(11, 0xEE);
    EXPECT_TRUE(store.Copy(4, out.data(), 11)) << "across the end of the storage";
    EXPECT_EQ(out, Bytes(11, 4));
    EXPECT_TRUE(store.Copy(3, out.data(), 1)) << "the oldest byte kept";
    EXPECT_EQ(out[0], 3);
    EXPECT_FALSE(store.Copy(2, out.data(), 1)) << "overwritten: a reader a lap behind";
    EXPECT_FALSE(store.Copy(14, out.data(), 2)) << "beyond what was written";
    EXPECT_TRUE(store.Copy(15, out.data(), 0));
    EXPECT_EQ(store.Header(), "fLaC");
    EXPECT_EQ(store.Capacity(), 12u);
}

// A write longer than the whole store keeps its end and leaves no boundary behind it but the live
// edge; the oldest boundaries give way when more writes come than it remembers.
TEST(StreamByteStore, KeepsWhatFitsAndTheNewestBoundaries) {
    CStreamByteStore store({StreamFormat::L16, 44100}, "", 8, 3);
    store.Write(Bytes(20, 0).data(), 20, 10);
    EXPECT_EQ(store.WritePosition(), 20u);
    EXPECT_EQ(store.PositionAt(0), 20u);
    std::vector<unsigned char> out(8);
    ASSERT_TRUE(store.Copy(12, out.data(), 8));
    EXPECT_EQ(out, Bytes(8, 12));

    for (std::uint64_t i = 0; i < 4; ++i) {
        store.Write(Bytes(1, 0).data(), 1, 20 + i);  // boundaries 20, 21, 22, 23 -> 21, 22, 23 kept
    }
    EXPECT_EQ(store.PositionAt(0), 21u);
    EXPECT_EQ(store.PositionAt(21), 22u);
    EXPECT_EQ(store.PositionAt(23), 24u);
}

// Readers wait on Arrivals: every write moves it on, and so does a change of the idle flag (only a
// change).
TEST(StreamByteStore, WritesAndIdleChangesWakeTheReaders) {
    CStreamByteStore store({StreamFormat::Flac, 32000}, "h", 64);
    const std::uint64_t start = store.Arrivals().Generation();
    store.Write(Bytes(3, 0).data(), 3, 1);
    EXPECT_EQ(store.Arrivals().Generation(), start + 1);
    store.Write(nullptr, 0, 2);
    EXPECT_EQ(store.Arrivals().Generation(), start + 1) << "an empty write is none";
    store.SetIdle(true);
    store.SetIdle(true);
    EXPECT_TRUE(store.Idle());
    EXPECT_EQ(store.Arrivals().Generation(), start + 2);
    store.SetIdle(false);
    EXPECT_EQ(store.Arrivals().Generation(), start + 3);
}
