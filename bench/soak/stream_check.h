// Checks a client's stream against what the ring held: a record of the ring's bytes in write order
// and a checker that places every received byte at its position in that record.
//
// A client's first bytes are placed by searching the record for them (the audio never repeats, so
// they have one place); from there every byte must be the record's next byte. A difference is
// counted as a mismatch, and the rest is placed again, at the occurrence nearest to where it should
// have been: further on means ring bytes lost, further back means bytes delivered out of order;
// bytes found nowhere are unplaced. Silence matches silence, so a loss inside a silence is seen
// where the silence ends, and a stream that begins in silence is placed where the silence ends.
//
// Threads: the record is appended to by one thread (the tap) and read by one other thread (the
// checker's), under its own lock. A checker belongs to one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace soak {

// The ring's bytes as one endless sequence: absolute position p is held while it lies in
// [End() - capacity, End()).
class RingRecord {
public:
    static constexpr std::size_t kDefaultCapacity = 8u << 20;  // 65 s of stream

    // The storage (four times `capacity`: the record and Find's work space) is filled at once, so
    // that its pages count in RSS from the start.
    explicit RingRecord(std::size_t capacity = kDefaultCapacity);

    void Append(const unsigned char* data, std::size_t n);
    std::uint64_t End() const;
    // True when [pos, pos + n) is held.
    bool Holds(std::uint64_t pos, std::size_t n) const;
    // True when [pos, pos + n) is held and equal to `data`. *firstDiff: offset of the first
    // difference; n when equal or when the range is not held.
    bool Compare(std::uint64_t pos, const unsigned char* data, std::size_t n, std::size_t* firstDiff) const;
    // The absolute position of the occurrence of `needle` among the held bytes nearest to `hint`
    // (silence occurs many times over; the right place is the one where the stream should be), or
    // -1. *unique (when given): the needle occurs exactly once. n <= capacity. Allocates nothing.
    std::int64_t Find(const unsigned char* needle, std::size_t n, std::uint64_t hint,
                      bool* unique = nullptr) const;

private:
    mutable std::mutex m_mutex;
    std::vector<unsigned char> m_bytes;
    // Find's work space (one thread calls Find): m_bytes straightened out, the same backwards, the
    // needle backwards.
    mutable std::vector<unsigned char> m_linear;
    mutable std::vector<unsigned char> m_reversed;
    mutable std::vector<unsigned char> m_reversedNeedle;
    std::uint64_t m_end = 0;
};

struct CheckFigures {
    std::uint64_t clientBytes = 0;     // PCM bytes given to the checker
    std::uint64_t matchedBytes = 0;    // bytes equal to the record at their place
    std::uint64_t uncheckedBytes = 0;  // a stream's bytes in silence before it was placed, and bytes
                                       // still waiting (ahead of the record) when it ended
    std::uint64_t lostBytes = 0;       // record bytes skipped inside one stream
    std::uint64_t reorders = 0;        // times a stream went back to an earlier place
    std::uint64_t mismatches = 0;      // places where a stream's bytes differed from the record
    std::uint64_t unplaced = 0;        // bytes found nowhere in the record
};

class StreamChecker {
public:
    static constexpr std::size_t kPlaceBytes = 16384;  // bytes that must match to place a stream

    // `waitSeconds`: how long client bytes may be ahead of the record before they count as not
    // found. `stop`, when set, ends every wait at once.
    StreamChecker(const RingRecord* record, CheckFigures* figures, double waitSeconds,
                  const std::atomic<bool>* stop = nullptr);

    // A new stream begins: it is placed afresh.
    void NewStream();
    // The next PCM bytes of the current stream.
    void Take(const unsigned char* data, std::size_t n);
    // The stream ended: bytes not yet checked are counted as unchecked.
    void EndStream();

private:
    bool Stopping() const { return m_stop != nullptr && m_stop->load(); }
    void Place();  // places the first kPlaceBytes pending bytes, or gives them up as unplaced

    const RingRecord* m_record;
    CheckFigures* m_figures;
    double m_waitSeconds;
    const std::atomic<bool>* m_stop;
    bool m_placed = false;
    bool m_afterMismatch = false;
    std::uint64_t m_pos = 0;       // record position of m_pending's first byte, once placed
    std::uint64_t m_expected = 0;  // where the stream should have gone on after a mismatch
    std::vector<unsigned char> m_pending;
};

}  // namespace soak
