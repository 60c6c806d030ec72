// Ring buffer throughput: Write in capture-sized packets, Read in the stream reader's 64 KiB blocks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/ring_buffer.h"

int main() {
    using Clock = std::chrono::steady_clock;
    CPcmRingBuffer ring;
    std::vector<unsigned char> packet(6400, 0x5A);

    // At 6400 bytes a packet this pushes 12.8 GB through the ring, so it also starts the read
    // phase with a ring that has been written many times over.
    constexpr long long kWrites = 2'000'000;
    auto t0 = Clock::now();
    for (long long i = 0; i < kWrites; ++i) {
        ring.Write(packet.data(), static_cast<std::int32_t>(packet.size()));
    }
    const double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("write: %lld x %zu B in %.3f s = %.2f GB/s\n", kWrites, packet.size(), writeSeconds,
                static_cast<double>(kWrites) * static_cast<double>(packet.size()) / writeSeconds / 1e9);

    constexpr int kReads = 200'000;
    std::int32_t pos = 0;
    long long bytes = 0;
    t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) {
        // Keep 64 KiB available behind the writer for every read.
        ring.Write(packet.data(), 6400);
        // Adding m_capacity before the modulo keeps the position from going negative when the
        // writer has just wrapped: a write position of 6400 gives m_capacity - 59136. This needs a
        // ring of at least 65536 bytes.
        pos = (ring.m_writePos.load() - 65536 + ring.m_capacity) % ring.m_capacity;
        unsigned char* block = nullptr;
        std::int32_t n = 0;
        ring.Read(&block, 65536, &n, pos);
        // Counts what Read returned rather than what was asked for, so the GB/s figure stays true
        // if a read comes back short.
        bytes += n;
        std::free(block);
    }
    const double readSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("read 64 KiB: %.2f us per call (incl. one 6400 B write), %.2f GB/s\n", readSeconds / kReads * 1e6,
                static_cast<double>(bytes) / readSeconds / 1e9);
    return 0;
}
