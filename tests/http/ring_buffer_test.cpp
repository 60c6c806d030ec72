#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "capture/ring_buffer.h"
#include "platform/fake_clock.h"

namespace {

// Writes `len` bytes whose values are their absolute stream offsets (mod 256), continuing `*offset`.
void WriteStamped(CPcmRingBuffer& ring, std::int32_t len, std::int32_t* offset) {
    std::vector<unsigned char> data(static_cast<std::size_t>(len));
    for (std::int32_t i = 0; i < len; ++i) {
        data[static_cast<std::size_t>(i)] = static_cast<unsigned char>((*offset + i) & 0xFF);
    }
    ring.Write(data.data(), len);
    *offset += len;
}

struct ReadResult {
    std::vector<unsigned char> bytes;
    std::int32_t newPos;
    bool nullBlock;
};

ReadResult DoRead(CPcmRingBuffer& ring, std::int32_t maxLen, std::int32_t readPos) {
    unsigned char* block = reinterpret_cast<unsigned char*>(1);
    std::int32_t n = -1;
    ReadResult r;
    r.newPos = ring.Read(&block, maxLen, &n, readPos);
    r.nullBlock = block == nullptr;
    if (block != nullptr) {
        r.bytes.assign(block, block + n);
        std::free(block);
    }
    EXPECT_EQ(static_cast<std::size_t>(n), r.bytes.size());
    return r;
}

std::vector<unsigned char> Offsets(std::initializer_list<int> offsets) {
    std::vector<unsigned char> v;
    for (int o : offsets) {
        v.push_back(static_cast<unsigned char>(o & 0xFF));
    }
    return v;
}

}  // namespace

TEST(RingBuffer, ConstructionZeroFilledAtDefaultCapacity) {
    CPcmRingBuffer ring;
    EXPECT_EQ(ring.m_capacity, 882000);
    EXPECT_EQ(ring.m_writePos.load(), 0);
    EXPECT_EQ(ring.m_bIdle.load(), 0);
    ASSERT_NE(ring.m_pData, nullptr);
    EXPECT_TRUE(std::all_of(ring.m_pData, ring.m_pData + ring.m_capacity, [](unsigned char b) { return b == 0; }));
}

TEST(RingBuffer, WriteAtExactCapacityIsNotFoldedAndNextWriteStartsAtZero) {
    CPcmRingBuffer ring;
    std::vector<unsigned char> full(882000, 0xAB);
    EXPECT_EQ(ring.Write(full.data(), 882000), 882000);
    EXPECT_EQ(ring.m_writePos.load(), 882000);
    const unsigned char three[] = {1, 2, 3};
    EXPECT_EQ(ring.Write(three, 3), 3);
    EXPECT_EQ(ring.m_writePos.load(), 3);
    EXPECT_EQ(std::memcmp(ring.m_pData, three, 3), 0);
    EXPECT_EQ(ring.m_pData[3], 0xAB);
}

TEST(RingBuffer, WriteLongerThanCapacityStoresNothing) {
    CPcmRingBuffer ring(10);
    std::int32_t offset = 0;
    WriteStamped(ring, 4, &offset);
    std::vector<unsigned char> big(11, 0xEE);
    EXPECT_EQ(ring.Write(big.data(), 11), 0);
    EXPECT_EQ(ring.m_writePos.load(), 4);
    EXPECT_EQ(ring.m_pData[4], 0);
}

TEST(RingBuffer, WriteCrossingTheEndSplitsAndWrapsThePosition) {
    CPcmRingBuffer ring(10);
    std::int32_t offset = 0;
    WriteStamped(ring, 7, &offset);
    WriteStamped(ring, 5, &offset);  // offsets 7..11: 7,8,9 at the end, 10,11 at the start
    EXPECT_EQ(ring.m_writePos.load(), 2);
    EXPECT_EQ(std::vector<unsigned char>(ring.m_pData, ring.m_pData + 10), Offsets({10, 11, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RingBuffer, AllocationFailureLeavesAnEmptyButUsableRing) {
    CPcmRingBuffer ring(0);  // what a failed allocation leaves behind
    EXPECT_EQ(ring.m_pData, nullptr);
    EXPECT_EQ(ring.m_capacity, 0);
    const unsigned char one = 1;
    EXPECT_EQ(ring.Write(&one, 1), 0);
    const auto r = DoRead(ring, 100, 0);
    EXPECT_TRUE(r.nullBlock);
    EXPECT_EQ(r.newPos, 0);
}

// Reads on a ring of 10 bytes: the writer wrote `written` bytes in total (stamped with their stream
// offsets, in pieces of at most 4 so that the ring wraps the way the capture thread makes it wrap),
// then a reader at `readPos` asks for `maxLen`.
struct ReadCase {
    const char* name;
    std::int32_t written;
    std::int32_t readPos;
    std::int32_t maxLen;
    std::vector<unsigned char> expected;
    std::int32_t expectedPos;
};

class RingBufferRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RingBufferRead, HandsOutWhatLiesBetweenTheReaderAndTheWriter) {
    const ReadCase& c = GetParam();
    CPcmRingBuffer ring(10);
    std::int32_t offset = 0;
    while (offset < c.written) {
        WriteStamped(ring, std::min(4, c.written - offset), &offset);
    }
    const auto r = DoRead(ring, c.maxLen, c.readPos);
    EXPECT_EQ(r.bytes, c.expected);
    EXPECT_EQ(r.newPos, c.expectedPos);
    EXPECT_EQ(r.nullBlock, c.expected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingBufferRead,
    ::testing::Values(
        ReadCase{"ReaderAtWriter", 6, 6, 100, {}, 6},
        ReadCase{"WholeStorageFromZeroWhenWriterStandsAtCapacity", 10, 0, 100, Offsets({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 10},
        ReadCase{"FromPositionCapacityAfterWrap", 13, 10, 100, Offsets({10, 11, 12}), 3},
        ReadCase{"MaxLenSmallerThanAvailable", 9, 2, 4, Offsets({2, 3, 4, 5}), 6},
        ReadCase{"MaxLenSmallerAcrossTheEnd", 15, 8, 4, Offsets({8, 9, 10, 11}), 2},
        ReadCase{"AcrossTheEndToTheWriter", 15, 7, 100, Offsets({7, 8, 9, 10, 11, 12, 13, 14}), 5},
        ReadCase{"ExactlyOneLapBehindSeesNothing", 14, 4, 100, {}, 4},
        // Two laps and 3 bytes ahead of a reader at 2: the reader gets (w - readPos) mod capacity
        // bytes, whatever the storage holds there now; the lost laps vanish without notice.
        ReadCase{"LostLapsVanish", 25, 2, 100, Offsets({22, 23, 24}), 5},
        ReadCase{"ZeroMaxLenGivesNothing", 6, 0, 0, {}, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

TEST(IdleCounter, StartsTheClockCountsSpacedPeriodsAndReportsFromTheLimitOn) {
    platform::FakeClock clock(platform::FakeClock::Mode::Manual, 50000);
    platform::ScopedClock installed(clock);
    CIdleCounter counter;
    EXPECT_FALSE(counter.Tick());  // only starts the clock
    EXPECT_EQ(counter.m_count, 0);
    EXPECT_EQ(counter.m_lastTick, 50000u);

    clock.Advance(99);
    EXPECT_FALSE(counter.Tick());
    EXPECT_EQ(counter.m_count, 0);
    EXPECT_EQ(counter.m_lastTick, 50000u) << "a call too early neither counts nor moves the last tick";

    clock.Advance(1);
    EXPECT_FALSE(counter.Tick());
    EXPECT_EQ(counter.m_count, 1);
    EXPECT_EQ(counter.m_lastTick, 50100u);

    // Called every 30 ms: a period counts at the first call at least 100 ms after the last count.
    int calls = 0;
    while (counter.m_count < 29) {
        clock.Advance(30);
        EXPECT_FALSE(counter.Tick());
        ++calls;
    }
    EXPECT_EQ(calls, 28 * 4);
    const std::uint64_t before = clock.NowMs();
    while (!counter.Tick()) {
        clock.Advance(30);
    }
    EXPECT_EQ(counter.m_count, 30);
    EXPECT_GE(clock.NowMs() - 50000u, 3000u);
    EXPECT_LT(clock.NowMs() - before, 200u);
    clock.Advance(500);
    EXPECT_TRUE(counter.Tick());
    EXPECT_EQ(counter.m_count, 31) << "keeps counting past the limit";
    EXPECT_TRUE(counter.Tick());

    counter.Reset();
    EXPECT_EQ(counter.m_count, 0);
    EXPECT_EQ(counter.m_lastTick, 0u);
    EXPECT_FALSE(counter.Tick());
}

// One writer and several readers at full speed on a small ring, readers never more than a few
// packets behind: every byte a reader gets must be the byte written at that stream offset, in order.
// Run under TSan this also checks the publication of the write position.
TEST(RingBufferStress, ReadersGetExactlyTheWrittenBytesInOrder) {
    constexpr std::int32_t kCapacity = 64 * 1024 + 4;
    constexpr std::int32_t kPacket = 1284;  // not a divisor of the capacity: the writer wraps everywhere
    constexpr std::int64_t kTotal = 24 * 1024 * 1024;
    CPcmRingBuffer ring(kCapacity);
    std::atomic<std::int64_t> written{0};
    constexpr int kReaders = 3;
    std::atomic<std::int64_t> progress[kReaders];
    for (auto& p : progress) {
        p = 0;
    }

    std::thread writer([&] {
        std::vector<unsigned char> packet(kPacket);
        std::int64_t offset = 0;
        while (offset < kTotal) {
            // Stay within a quarter of the ring of the slowest reader, so that no reader is lapped.
            std::int64_t minProgress = INT64_MAX;
            for (auto& p : progress) {
                minProgress = std::min(minProgress, p.load());
            }
            if (offset - minProgress > kCapacity / 4) {
                std::this_thread::yield();
                continue;
            }
            for (std::int32_t i = 0; i < kPacket; ++i) {
                packet[static_cast<std::size_t>(i)] = static_cast<unsigned char>(((offset + i) * 7 + ((offset + i) >> 8)) & 0xFF);
            }
            ring.Write(packet.data(), kPacket);
            offset += kPacket;
            written = offset;
        }
    });

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::int32_t pos = 0;
            std::int64_t offset = 0;
            const std::int32_t maxLen = 1000 + r * 1777;
            while (offset < kTotal) {
                unsigned char* block = nullptr;
                std::int32_t n = 0;
                pos = ring.Read(&block, maxLen, &n, pos);
                for (std::int32_t i = 0; i < n; ++i) {
                    const auto expected = static_cast<unsigned char>(((offset + i) * 7 + ((offset + i) >> 8)) & 0xFF);
                    if (block[i] != expected) {
                        failures.fetch_add(1);
                        break;
                    }
                }
                std::free(block);
                offset += n;
                progress[r] = offset;
                if (n == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(written.load(), kTotal + (kPacket - kTotal % kPacket) % kPacket);
}

// The 64-bit view of the ring: every write advances Written, is stamped with the tick it was made
// at, and notifies Arrivals; a copy by position holds exactly the bytes written there, and fails
// for bytes not written yet or no longer kept.
TEST(RingBufferPositions, WritesAreCountedStampedAndCopiedByPosition) {
    platform::FakeClock clock(platform::FakeClock::Mode::Manual, 5000);
    platform::ScopedClock scoped(clock);
    CPcmRingBuffer ring(1000);
    std::int32_t offset = 0;
    EXPECT_EQ(ring.PositionAt(9999), 0u) << "nothing written yet";
    const std::uint64_t before = ring.Arrivals().Generation();
    WriteStamped(ring, 400, &offset);  // stamped 5000
    EXPECT_NE(ring.Arrivals().Generation(), before);
    clock.Advance(10);
    WriteStamped(ring, 400, &offset);  // 5010
    clock.Advance(10);
    WriteStamped(ring, 400, &offset);  // 5020: a lap and a fifth written, [200, 1200) kept
    EXPECT_EQ(ring.Written(), 1200u);
    EXPECT_EQ(ring.m_writePos.load(), 200) << "the 32-bit view is unchanged";

    struct Case {
        std::uint64_t tick;
        std::uint64_t position;
    };
    const Case cases[] = {
        {4999, 200},   // before every write still kept: the oldest position held
        {5000, 400},   // the first write's end (its start is overwritten: clamped to what is kept)
        {5009, 400},
        {5010, 800},
        {5020, 1200},
        {9999, 1200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ring.PositionAt(c.tick), c.position) << c.tick;
    }

    std::vector<unsigned char> out(300);
    ASSERT_TRUE(ring.CopyAt(850, out.data(), 300)) << "across the end of the storage";
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i], static_cast<unsigned char>((850 + i) & 0xFF)) << i;
    }
    EXPECT_TRUE(ring.CopyAt(200, out.data(), 10)) << "the oldest byte still kept";
    EXPECT_FALSE(ring.CopyAt(199, out.data(), 10)) << "overwritten";
    EXPECT_FALSE(ring.CopyAt(1195, out.data(), 10)) << "not written yet";
    EXPECT_TRUE(ring.CopyAt(1200, out.data(), 0));

    const std::uint64_t beforeIdle = ring.Arrivals().Generation();
    ring.SetIdle(1);
    EXPECT_NE(ring.Arrivals().Generation(), beforeIdle) << "a reader waiting for audio wakes for the idle flag";
}

// Stamps live in a table of their own; writes far beyond its size keep the answers right.
TEST(RingBufferPositions, ManyMoreWritesThanStampsKeepThePositionsRight) {
    platform::FakeClock clock(platform::FakeClock::Mode::Manual, 1000);
    platform::ScopedClock scoped(clock);
    CPcmRingBuffer ring(4000000);
    std::int32_t offset = 0;
    for (int i = 0; i < 20000; ++i) {
        WriteStamped(ring, 4, &offset);
        clock.Advance(1);
    }
    // The write made at tick 1000 + i ends at 4 * (i + 1).
    EXPECT_EQ(ring.PositionAt(1000 + 19999), 80000u);
    EXPECT_EQ(ring.PositionAt(1000 + 15000), 60004u);
    EXPECT_EQ(ring.PositionAt(1000 + 11810), 47244u);
    EXPECT_EQ(ring.PositionAt(1000 + 11809), 47240u) << "the oldest stamp still kept";
    EXPECT_EQ(ring.PositionAt(1000 + 11000), 47240u) << "older ones are gone: the oldest boundary known";
}

// A copy that races the writer a lap behind reports it instead of handing out a mix.
TEST(RingBufferStress, CopyAtALapBehindFailsRatherThanMixes) {
    CPcmRingBuffer ring(4096);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::int32_t offset = 0;
        while (!stop.load()) {
            WriteStamped(ring, 100, &offset);
        }
    });
    int good = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t written = ring.Written();
        if (written < 4096) {
            continue;
        }
        const std::uint64_t pos = written - 4096 + 50;  // near a full lap behind
        std::vector<unsigned char> out(200);
        if (ring.CopyAt(pos, out.data(), out.size())) {
            ++good;
            for (std::size_t k = 0; k < out.size(); ++k) {
                ASSERT_EQ(out[k], static_cast<unsigned char>((pos + k) & 0xFF)) << "a copy reported good held other bytes";
            }
        }
    }
    stop = true;
    writer.join();
    RecordProperty("good_copies", good);
}
