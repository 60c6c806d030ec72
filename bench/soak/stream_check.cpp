#include "bench/soak/stream_check.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

RingRecord::RingRecord(std::size_t capacity)
    : m_bytes(capacity, 0xA5),
      m_linear(capacity, 0xA5),
      m_reversed(capacity, 0xA5),
      m_reversedNeedle(capacity, 0xA5) {}

void RingRecord::Append(const unsigned char* data, std::size_t n) {
    std::lock_guard lock(m_mutex);
    for (std::size_t done = 0; done < n;) {
        const auto at = static_cast<std::size_t>(m_end % m_bytes.size());
        const std::size_t part = std::min(n - done, m_bytes.size() - at);
        std::memcpy(m_bytes.data() + at, data + done, part);
        done += part;
        m_end += part;
    }
}

std::uint64_t RingRecord::End() const {
    std::lock_guard lock(m_mutex);
    return m_end;
}

bool RingRecord::Holds(std::uint64_t pos, std::size_t n) const {
    std::lock_guard lock(m_mutex);
    return pos + n <= m_end && pos + m_bytes.size() >= m_end;
}

bool RingRecord::Compare(std::uint64_t pos, const unsigned char* data, std::size_t n,
                         std::size_t* firstDiff) const {
    std::lock_guard lock(m_mutex);
    *firstDiff = n;
    if (pos + n > m_end || pos + m_bytes.size() < m_end) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (m_bytes[static_cast<std::size_t>((pos + i) % m_bytes.size())] != data[i]) {
            *firstDiff = i;
            return false;
        }
    }
    return true;
}

std::int64_t RingRecord::Find(const unsigned char* needle, std::size_t n, std::uint64_t hint,
                              bool* unique) const {
    // The held bytes straightened out, copied under the lock; the search runs without it, so the
    // tap is never kept waiting for more than the copy.
    std::uint64_t start;
    std::size_t held;
    {
        std::lock_guard lock(m_mutex);
        start = m_end > m_bytes.size() ? m_end - m_bytes.size() : 0;
        held = static_cast<std::size_t>(m_end - start);
        if (n == 0 || held < n) {
            return -1;
        }
        const auto split = static_cast<std::size_t>(start % m_bytes.size());
        const std::size_t tail = std::min(held, m_bytes.size() - split);
        std::memcpy(m_linear.data(), m_bytes.data() + split, tail);
        std::memcpy(m_linear.data() + tail, m_bytes.data(), held - tail);
    }
    const std::uint64_t end = start + held;
    // The same backwards (with the needle backwards), so that both directions are a plain forward
    // search.
    std::reverse_copy(m_linear.begin(), m_linear.begin() + static_cast<std::ptrdiff_t>(held),
                      m_reversed.begin());
    std::reverse_copy(needle, needle + n, m_reversedNeedle.begin());

    const unsigned char* linear = m_linear.data();
    const unsigned char* reversed = m_reversed.data();
    const auto search = [n](const unsigned char* from, const unsigned char* to, const unsigned char* what) {
        return from < to ? static_cast<const unsigned char*>(
                               ::memmem(from, static_cast<std::size_t>(to - from), what, n))
                         : nullptr;
    };
    const auto mid = static_cast<std::size_t>(std::clamp<std::uint64_t>(hint, start, end) - start);
    // The first occurrence at or after the hint; the last one that starts before it (found as the
    // first one, backwards, that ends before mid + n - 1).
    const unsigned char* after = search(linear + mid, linear + held, needle);
    const std::size_t backFrom = held - std::min(held, mid + n - 1);
    const unsigned char* before = search(reversed + backFrom, reversed + held, m_reversedNeedle.data());

    std::int64_t best = -1;
    std::uint64_t bestDistance = 0;
    if (after != nullptr) {
        best = static_cast<std::int64_t>(start + static_cast<std::uint64_t>(after - linear));
        bestDistance = static_cast<std::uint64_t>(best) - hint;
    }
    if (before != nullptr) {
        // Backwards offset r covers forward positions [held - r - n, held - r).
        const std::uint64_t at = start + (held - static_cast<std::size_t>(before - reversed) - n);
        if (best < 0 || hint - at < bestDistance) {
            best = static_cast<std::int64_t>(at);
        }
    }
    if (unique != nullptr) {
        *unique =
            (after != nullptr) != (before != nullptr) &&
            (after != nullptr ? search(after + 1, linear + held, needle) == nullptr
                              : search(before + 1, reversed + held, m_reversedNeedle.data()) == nullptr);
    }
    return best;
}

StreamChecker::StreamChecker(const RingRecord* record, CheckFigures* figures, double waitSeconds,
                             const std::atomic<bool>* stop)
    : m_record(record), m_figures(figures), m_waitSeconds(waitSeconds), m_stop(stop) {}

void StreamChecker::NewStream() {
    EndStream();
    m_placed = false;
    m_afterMismatch = false;
}

void StreamChecker::EndStream() {
    m_figures->uncheckedBytes += m_pending.size();
    m_pending.clear();
}

void StreamChecker::Take(const unsigned char* data, std::size_t n) {
    m_figures->clientBytes += n;
    m_pending.insert(m_pending.end(), data, data + n);
    while (!m_pending.empty() && !Stopping()) {
        if (!m_placed) {
            if (m_pending.size() < kPlaceBytes) {
                return;
            }
            Place();
            continue;
        }
        // The client may be a moment ahead of the record: wait for the record to catch up.
        const Clock::time_point deadline = After(m_waitSeconds);
        while (m_record->End() < m_pos + m_pending.size() && Clock::now() < deadline && !Stopping()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::size_t diff = 0;
        if (m_record->Compare(m_pos, m_pending.data(), m_pending.size(), &diff)) {
            m_figures->matchedBytes += m_pending.size();
            m_pos += m_pending.size();
            m_pending.clear();
            return;
        }
        if (Stopping()) {
            return;
        }
        // A difference, or a range the record does not hold (never written, or long gone).
        ++m_figures->mismatches;
        m_figures->matchedBytes += diff < m_pending.size() ? diff : 0;
        if (diff < m_pending.size()) {
            m_pos += diff;
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(diff));
        }
        m_expected = m_pos;
        m_placed = false;
        m_afterMismatch = true;
    }
}

void StreamChecker::Place() {
    const Clock::time_point deadline = After(m_waitSeconds);
    std::int64_t at = -1;
    bool unique = false;
    for (;;) {
        // A stream's first bytes are near the record's end; after a mismatch, near where the stream
        // should have gone on.
        at = m_record->Find(m_pending.data(), kPlaceBytes, m_afterMismatch ? m_expected : m_record->End(),
                            &unique);
        if (at >= 0 || Clock::now() >= deadline || Stopping()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (at >= 0 && !unique && !m_afterMismatch) {
        // A stream that begins in silence has no one place yet: its bytes up to where the silence
        // ends go unchecked.
        constexpr std::size_t kStep = 4096;
        m_figures->uncheckedBytes += kStep;
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(kStep));
        return;
    }
    if (at < 0) {
        if (!Stopping()) {
            // Not in the record: give these bytes up and place the ones after them.
            // They stood where the record's next bytes should have been.
            m_figures->unplaced += kPlaceBytes;
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(kPlaceBytes));
            m_expected += kPlaceBytes;
        }
        return;
    }
    const auto place = static_cast<std::uint64_t>(at);
    if (m_afterMismatch) {
        if (place > m_expected) {
            m_figures->lostBytes += place - m_expected;
        } else if (place < m_expected) {
            ++m_figures->reorders;
        }
        m_afterMismatch = false;
    }
    m_pos = place;
    m_placed = true;
}

}  // namespace soak
