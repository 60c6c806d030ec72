// Writes a tone into the capture's rings the way the capture thread does at several rates: every
// 20 ms each ring gets the next 20 ms of a 1 kHz sine at -6 dBFS on both channels, at its own rate,
// all from the same instant of the tone. Paused, it writes nothing and, after 3 s, raises every
// ring's idle flag, as the capture does in a silence. For tests and benchmarks that serve the
// stream's forms without a sound server and check what a renderer decodes.
//
// Threads: the feeder owns one writer thread, started by the constructor and joined by the
// destructor. The rings are the caller's and must outlive the feeder.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "capture/ring_buffer.h"

namespace testing_support {

class ToneFeeder {
public:
    static constexpr double kToneHz = 1000.0;
    static constexpr double kAmplitude = 0.5;  // -6 dBFS
    static constexpr int kBlockMs = 20;

    // `rings`: each ring with the rate of its PCM.
    explicit ToneFeeder(std::vector<std::pair<std::uint32_t, CPcmRingBuffer*>> rings)
        : m_rings(std::move(rings)), m_thread([this] { Run(); }) {}
    ~ToneFeeder() {
        m_stop = true;
        m_thread.join();
    }
    ToneFeeder(const ToneFeeder&) = delete;
    ToneFeeder& operator=(const ToneFeeder&) = delete;

    // Blocks written to every ring.
    int Blocks() const { return m_blocks.load(); }
    void Pause(bool paused) { m_paused = paused; }

private:
    void Run() {
        std::vector<std::int16_t> block;
        auto next = std::chrono::steady_clock::now();
        auto lastSound = next;
        for (std::uint64_t n = 0; !m_stop;) {
            if (m_paused) {
                if (std::chrono::steady_clock::now() - lastSound >= std::chrono::seconds(3)) {
                    for (const auto& [rate, ring] : m_rings) {
                        if (ring->m_bIdle.load() == 0) {
                            ring->SetIdle(1);
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                next = std::chrono::steady_clock::now();
                continue;
            }
            for (const auto& [rate, ring] : m_rings) {
                const std::uint64_t frames = rate * kBlockMs / 1000;
                block.resize(2 * frames);
                for (std::uint64_t f = 0; f < frames; ++f) {
                    const double t = static_cast<double>(n * frames + f) / rate;
                    const auto v = static_cast<std::int16_t>(
                        std::lround(32767 * kAmplitude * std::sin(2 * 3.14159265358979 * kToneHz * t)));
                    block[2 * f] = v;
                    block[2 * f + 1] = v;
                }
                ring->SetIdle(0);
                ring->Write(block.data(), static_cast<std::int32_t>(block.size() * 2));
            }
            ++n;
            m_blocks.store(static_cast<int>(n));
            lastSound = std::chrono::steady_clock::now();
            next += std::chrono::milliseconds(kBlockMs);
            std::this_thread::sleep_until(next);
        }
    }

    const std::vector<std::pair<std::uint32_t, CPcmRingBuffer*>> m_rings;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::atomic<int> m_blocks{0};
    std::thread m_thread;
};

}  // namespace testing_support
