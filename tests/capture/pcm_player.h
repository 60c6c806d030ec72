// A playback stream on the sound server this process points at, fed from a thread of its own in
// 10 ms chunks of 48000 Hz float frames until Stop (or destruction). What it plays comes from a
// function of the frame number and the channel: a tone for the capture tests, stamped frames for
// the streaming soak.
//
// Threads: Start and Stop on one thread (the test's or the soak's); `sample` runs on the player's
// thread. The player owns its stream and thread.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace test_audio {

class PcmPlayer {
public:
    using Sample = std::function<float(std::uint64_t frame, unsigned channel)>;

    struct Stream {
        unsigned channels = 2;
        const pa_channel_map* map = nullptr;  // null: the server's default for the count
        std::uint64_t targetUs = 100000;      // the server-side buffer the stream asks for
        const char* device = nullptr;         // null: the default sink
        const char* appName = "Sonvelle test";
        const char* streamName = "tone";
    };

    PcmPlayer() = default;
    ~PcmPlayer() { Stop(); }
    PcmPlayer(const PcmPlayer&) = delete;
    PcmPlayer& operator=(const PcmPlayer&) = delete;

    // Stops what was playing, then opens the stream and starts feeding it. False when the stream
    // could not be opened.
    bool Start(const Stream& stream, Sample sample);
    // Ends the stream at once (no drain): its sink input goes away.
    void Stop();

private:
    pa_simple* m_stream = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

}  // namespace test_audio
