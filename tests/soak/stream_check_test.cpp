// The soak's checker must see every way a stream can depart from the ring: a dropped stretch, a
// stretch sent twice, two stretches swapped, a changed byte, a stretch dropped inside a silence that
// occurs more than once; and an exact stream, also one split into odd pieces, one that starts in the
// middle of the record and one through silences, must come out clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/soak/stream_check.h"

using soak::CheckFigures;
using soak::RingRecord;
using soak::StreamChecker;

namespace {

constexpr std::size_t kK = StreamChecker::kPlaceBytes;
constexpr std::size_t kRecord = 40 * kK;

// Noise with three silences of 4 * kK bytes at 2, 12 and 22 * kK: a run of kK zero bytes has many
// places in the record.
std::vector<unsigned char> Ring() {
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(kRecord);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    for (std::size_t silence : {2 * kK, 12 * kK, 22 * kK}) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(silence), 4 * kK, 0);
    }
    return bytes;
}

// The client's stream: record positions [from, to) in order, a byte flip, ...
struct Piece {
    std::size_t from, to;
    bool flipFirst = false;
};

struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t chunk;  // the stream reaches the checker in pieces of this size
    CheckFigures want;  // clientBytes and matchedBytes are worked out below
    std::uint64_t wantMatched;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class StreamCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamCheckTest, FiguresSayWhatHappened) {
    const Case& c = GetParam();
    const auto ring = Ring();
    RingRecord record(kRecord);
    record.Append(ring.data(), ring.size());

    std::vector<unsigned char> stream;
    for (const Piece& p : c.pieces) {
        const std::size_t at = stream.size();
        stream.insert(stream.end(), ring.begin() + static_cast<std::ptrdiff_t>(p.from),
                      ring.begin() + static_cast<std::ptrdiff_t>(p.to));
        if (p.flipFirst) {
            stream[at] ^= 0x01;
        }
    }
    CheckFigures f;
    StreamChecker checker(&record, &f, 0.0);
    checker.NewStream();
    for (std::size_t i = 0; i < stream.size(); i += c.chunk) {
        checker.Take(stream.data() + i, std::min(c.chunk, stream.size() - i));
    }
    checker.EndStream();

    EXPECT_EQ(f.clientBytes, stream.size());
    EXPECT_EQ(f.matchedBytes, c.wantMatched);
    EXPECT_EQ(f.lostBytes, c.want.lostBytes);
    EXPECT_EQ(f.reorders, c.want.reorders);
    EXPECT_EQ(f.mismatches, c.want.mismatches);
    EXPECT_EQ(f.unplaced, c.want.unplaced);
    EXPECT_EQ(f.uncheckedBytes, c.want.uncheckedBytes);
}

CheckFigures Want(std::uint64_t lost, std::uint64_t reorders, std::uint64_t mismatches,
                  std::uint64_t unplaced, std::uint64_t unchecked = 0) {
    CheckFigures f;
    f.lostBytes = lost;
    f.reorders = reorders;
    f.mismatches = mismatches;
    f.unplaced = unplaced;
    f.uncheckedBytes = unchecked;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamCheckTest,
    ::testing::Values(
        Case{"Exact", {{0, 30 * kK}}, 65536, Want(0, 0, 0, 0), 30 * kK},
        Case{"ExactInOddPiecesFromTheMiddle", {{5 * kK + 3, 30 * kK}}, 1001, Want(0, 0, 0, 0), 25 * kK - 3},
        Case{"DroppedStretch",
             {{0, 10 * kK}, {10 * kK + 100, 30 * kK}},
             4096,
             Want(100, 0, 1, 0),
             30 * kK - 100},
        Case{"StretchTwice", {{0, 10 * kK}, {8 * kK, 30 * kK}}, 4096, Want(0, 1, 1, 0), 32 * kK},
        Case{"SwappedStretches",
             {{0, 10 * kK}, {12 * kK, 14 * kK}, {10 * kK, 12 * kK}, {14 * kK, 30 * kK}},
             4096,
             Want(4 * kK, 1, 3, 0),
             30 * kK},
        Case{"ChangedByte", {{0, 10 * kK}, {10 * kK, 30 * kK, true}}, 4096, Want(0, 0, 1, kK), 29 * kK},
        // Inside a silence the drop shows where the silence ends: zeros match zeros until there.
        Case{"DroppedInsideSilence",
             {{0, 12 * kK + 100}, {12 * kK + 200, 30 * kK}},
             4096,
             Want(100, 0, 1, 0),
             30 * kK - 100},
        // Placed once its first kK bytes reach past the silence: 2 * kK + 4096 bytes go unchecked.
        Case{"ExactFromInsideSilence",
             {{23 * kK, 40 * kK}},
             4096,
             Want(0, 0, 0, 0, 2 * kK + 4096),
             15 * kK - 4096},
        Case{"TooShortToPlace", {{0, kK - 1}}, 4096, Want(0, 0, 0, 0, kK - 1), 0}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
