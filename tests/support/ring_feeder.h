// Writes the PCM ring the way the capture thread does, for tests and benchmarks that run the stream
// server without a sound server: a block every 50 ms (6400 bytes by default, 128000 B/s), each
// 4-byte word holding its index in the stream so that a reader can check order and gaps.
//
// Threads: the feeder owns one writer thread, started by the constructor and joined by the
// destructor. Pause and WordsWritten may be called from any thread. The ring is the caller's and
// must outlive the feeder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "capture/ring_buffer.h"

namespace testing_support {

class RingFeeder {
public:
    struct Options {
        std::size_t blockBytes = 6400;  // a multiple of 4; 64000 writes at ten times the real rate
        bool markIdle = false;          // set the ring's idle flag after 3 s paused, clear it on audio
        bool startPaused = false;
    };

    explicit RingFeeder(CPcmRingBuffer& ring) : RingFeeder(ring, Options{}) {}
    RingFeeder(CPcmRingBuffer& ring, Options options)
        : m_ring(ring), m_options(options), m_paused(options.startPaused), m_thread([this] { Run(); }) {}
    ~RingFeeder() {
        m_stop = true;
        m_thread.join();
    }
    RingFeeder(const RingFeeder&) = delete;
    RingFeeder& operator=(const RingFeeder&) = delete;

    // Words completely in the ring.
    std::uint32_t WordsWritten() const { return m_written.load(); }
    void Pause(bool paused) { m_paused = paused; }

private:
    void Run() {
        using namespace std::chrono_literals;
        std::vector<std::uint32_t> block(m_options.blockBytes / 4);
        std::uint32_t next = 0;
        auto lastAudio = std::chrono::steady_clock::now();
        while (!m_stop) {
            if (m_paused) {
                if (m_options.markIdle && std::chrono::steady_clock::now() - lastAudio >= 3s) {
                    m_ring.m_bIdle = 1;
                }
                std::this_thread::sleep_for(5ms);
                continue;
            }
            for (auto& w : block) {
                w = next++;
            }
            if (m_options.markIdle) {
                m_ring.m_bIdle = 0;
            }
            m_ring.Write(block.data(), static_cast<std::int32_t>(block.size() * 4));
            m_written.store(next);
            lastAudio = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(50ms);
        }
    }

    CPcmRingBuffer& m_ring;
    const Options m_options;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused;
    std::atomic<std::uint32_t> m_written{0};
    std::thread m_thread;
};

}  // namespace testing_support
