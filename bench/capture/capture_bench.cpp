// The capture engine on the session's sound server: added latency and CPU.
//
// Usage (a private server, nothing else playing):
//   scripts/soundserver.sh run pulseaudio -- build-release/bench/capture/capture_bench [seconds [silences [click-ms]]]
//   scripts/soundserver.sh run pipewire -- build-release/bench/capture/capture_bench [seconds [silences [click-ms]]]
//
// 1. Starts the engine as the application does (Init, capture thread, Start) and measures the CPU of
//    the capture thread and of the engine's libpulse thread for 10 s while nothing plays.
// 2. Plays silence with a 1 ms click every 250-290 ms from a player stream and, for `seconds`
//    (default 20), takes for every click the time from its reaching the sink (its play time, from the
//    player stream's timing) to its arrival (a) as converted bytes in the ring buffer (polled every
//    0.25 ms) and (b) in a plain record stream with 10 ms fragments on the same monitor: the sound
//    server's own floor. Prints p50 and p90 of both and the CPU while playing.
// 3. The first sound after a silence: the player stops, the ring turns idle (3 s without audio), and
//    after another second a new player stream starts with a click `click-ms` in (default 200; 0
//    makes it the stream's first sound). The click's time to the ring and to the plain record
//    stream, for each of `silences` (default 6) such starts.
#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/loopback_capture.h"
#include "platform/clock.h"
#include "platform/sync.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kRate = 48000;
constexpr unsigned kClickFrames = 48;  // 1 ms
constexpr float kClickLevel = 0.8f;
constexpr double kThreshold = 0.3;

double Now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

std::set<int> Threads() {
    std::set<int> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                tids.insert(std::atoi(entry->d_name));
            }
        }
        closedir(dir);
    }
    return tids;
}

// Nanoseconds the thread has run on a CPU.
double CpuSeconds(const std::set<int>& tids) {
    double total = 0;
    for (int tid : tids) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        double ns = 0;
        if (stat >> ns) {
            total += ns * 1e-9;
        }
    }
    return total;
}

std::set<int> Minus(const std::set<int>& a, const std::set<int>& b) {
    std::set<int> d;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(d, d.begin()));
    return d;
}

// A libpulse connection of the bench's own: a click player and a plain recorder.
class Probe {
public:
    bool Open() {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "capture bench");
        pa_context_set_state_callback(
            m_context, [](pa_context*, void* u) { static_cast<Probe*>(u)->Signal(); }, this);
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        bool ok = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        while (ok) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                ok = false;
                break;
            }
            pa_threaded_mainloop_wait(m_loop);
        }
        pa_threaded_mainloop_unlock(m_loop);
        return ok;
    }

    ~Probe() {
        pa_threaded_mainloop_lock(m_loop);
        for (pa_stream* s : {m_player, m_recorder}) {
            if (s != nullptr) {
                pa_stream_disconnect(s);
                pa_stream_unref(s);
            }
        }
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    // A new player stream; its first click `firstClick` frames in.
    bool StartPlayer(std::uint64_t firstClick = kRate) {
        pa_threaded_mainloop_lock(m_loop);
        m_written = 0;
        m_nextClick = firstClick;
        m_clicks = 0;
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        m_player = pa_stream_new(m_context, "clicks", &sampleSpec, nullptr);
        pa_stream_set_write_callback(
            m_player, [](pa_stream* s, std::size_t n, void* u) { static_cast<Probe*>(u)->Write(s, n); },
            this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &sampleSpec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(5000, &sampleSpec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        const bool ok = pa_stream_connect_playback(m_player, nullptr, &attr, flags, nullptr, nullptr) >= 0;
        pa_threaded_mainloop_unlock(m_loop);
        return ok;
    }

    void StopPlayer() {
        pa_threaded_mainloop_lock(m_loop);
        if (m_player != nullptr) {
            pa_stream_disconnect(m_player);
            pa_stream_unref(m_player);
            m_player = nullptr;
        }
        pa_threaded_mainloop_unlock(m_loop);
    }

    // A plain record stream, 10 ms fragments, on the default sink's monitor.
    bool StartRecorder() {
        pa_threaded_mainloop_lock(m_loop);
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        m_recorder = pa_stream_new(m_context, "floor", &sampleSpec, nullptr);
        pa_stream_set_read_callback(
            m_recorder, [](pa_stream* s, std::size_t, void* u) { static_cast<Probe*>(u)->Read(s); }, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &sampleSpec));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        const bool ok =
            pa_stream_connect_record(m_recorder, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
        pa_threaded_mainloop_unlock(m_loop);
        return ok;
    }

    void SetMeasuring(bool on) { m_measuring.store(on); }
    std::vector<double> PlayTimes() {
        std::lock_guard lock(m_mutex);
        return m_played;
    }
    std::vector<double> FloorTimes() {
        std::lock_guard lock(m_mutex);
        return m_floor;
    }

private:
    void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }

    void Write(pa_stream* s, std::size_t bytes) {
        const std::size_t frames = bytes / 8;
        std::vector<float> buffer(2 * frames, 0.0f);
        std::vector<std::uint64_t> clicks;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint64_t at = m_written + f;
            if (at >= m_nextClick && at < m_nextClick + kClickFrames) {
                buffer[2 * f] = buffer[2 * f + 1] = kClickLevel;
                if (at == m_nextClick) {
                    clicks.push_back(at);
                }
            }
            if (at == m_nextClick + kClickFrames) {
                m_nextClick += kRate / 4 + (m_clicks++ * 397) % (kRate / 25);  // 250-290 ms apart
            }
        }
        pa_stream_write(s, buffer.data(), frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
        m_written += frames;
        pa_usec_t latency = 0;
        int negative = 0;
        const double now = Now();
        if (!clicks.empty() && m_measuring.load() && pa_stream_get_latency(s, &latency, &negative) >= 0 &&
            !negative) {
            std::lock_guard lock(m_mutex);
            for (std::uint64_t click : clicks) {
                // The last frame written plays `latency` from now; the click that many frames earlier.
                m_played.push_back(now + latency * 1e-6 - static_cast<double>(m_written - click) / kRate);
            }
        }
    }

    void Read(pa_stream* s) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(s, &data, &bytes) >= 0 && bytes > 0) {
            const double now = Now();
            if (data != nullptr && m_measuring.load()) {
                const auto* x = static_cast<const float*>(data);
                for (std::size_t i = 0; i < bytes / 4; i += 2, ++m_recorded) {
                    if (std::fabs(x[i]) > kThreshold && m_recorded > m_quietUntil) {
                        std::lock_guard lock(m_mutex);
                        m_floor.push_back(now);
                        m_quietUntil = m_recorded + kRate / 10;
                    }
                }
            }
            pa_stream_drop(s);
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_player = nullptr;
    pa_stream* m_recorder = nullptr;
    std::uint64_t m_written = 0;
    std::uint64_t m_nextClick = kRate;
    std::uint64_t m_clicks = 0;
    std::uint64_t m_recorded = 0;
    std::uint64_t m_quietUntil = 0;
    std::atomic<bool> m_measuring{false};
    std::mutex m_mutex;
    std::vector<double> m_played;
    std::vector<double> m_floor;
};

// Latency of each arrival against the latest click played before it (at most 200 ms earlier).
std::vector<double> Latencies(const std::vector<double>& played, const std::vector<double>& arrivals) {
    std::vector<double> ms;
    for (double arrival : arrivals) {
        double best = -1;
        for (double play : played) {
            if (play <= arrival + 0.005 && arrival - play < 0.2) {
                best = std::max(best, play);
            }
        }
        if (best >= 0) {
            ms.push_back((arrival - best) * 1000);
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double Percentile(const std::vector<double>& sorted, double p) {
    return sorted.empty() ? NAN
                          : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;

    const std::set<int> before = Threads();
    auto* engine = new CLoopbackCapture();
    if (!engine->Init()) {
        std::fprintf(stderr, "Init failed: no sound server?\n");
        return 1;
    }
    const std::set<int> afterInit = Threads();
    engine->m_hThread = platform::CreateThread(CLoopbackCapture::CaptureThreadEntry, engine);
    engine->m_pAudioClient->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::set<int> captureThread = Minus(Threads(), afterInit);
    const std::set<int> pulseThreads = Minus(afterInit, before);
    const auto* mix = engine->m_pMixFormat;
    std::printf("mix format: %u Hz, %u channels, %u bits; capture thread %zu, libpulse threads %zu\n",
                mix->nSamplesPerSec, mix->nChannels, mix->wBitsPerSample, captureThread.size(),
                pulseThreads.size());

    // Nothing plays. Beside it, for scale, a thread that does nothing but pause 1 ms per pass, as the
    // capture loop does: on a virtual machine the wake-ups alone cost most of the capture thread's time.
    std::atomic<bool> stopBare{false};
    std::atomic<int> bareTid{0};
    std::thread bare([&] {
        bareTid.store(static_cast<int>(::syscall(SYS_gettid)));
        while (!stopBare.load()) {
            platform::Sleep(1);
        }
    });
    while (bareTid.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::set<int> bareThread{bareTid.load()};
    double cap0 = CpuSeconds(captureThread), pulse0 = CpuSeconds(pulseThreads),
           bare0 = CpuSeconds(bareThread);
    double t0 = Now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double wall = Now() - t0;
    const double bareCpu = (CpuSeconds(bareThread) - bare0) / wall * 100;
    stopBare.store(true);
    bare.join();
    std::printf(
        "CPU while nothing plays (%.0f s): capture thread %.3f %%, libpulse thread %.3f %% of one core "
        "(a bare 1 ms sleep loop: %.3f %%)\n",
        wall, (CpuSeconds(captureThread) - cap0) / wall * 100,
        (CpuSeconds(pulseThreads) - pulse0) / wall * 100, bareCpu);

    Probe probe;
    if (!probe.Open() || !probe.StartRecorder() || !probe.StartPlayer()) {
        std::fprintf(stderr, "bench streams failed\n");
        return 1;
    }
    // Warm up (a fresh PulseAudio null sink starts delivering its monitor up to 2 s late).
    std::this_thread::sleep_for(std::chrono::seconds(3));

    CPcmRingBuffer* ring = nullptr;
    for (int i = 0; i < 200 && (ring = g_pRingBuffer.load()) == nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ring == nullptr) {
        std::fprintf(stderr, "no audio reached the ring\n");
        return 1;
    }
    std::int32_t pos = ring->m_writePos.load();
    std::vector<double> ringArrivals;
    std::uint64_t frames = 0;
    std::uint64_t quietUntil = 0;
    std::vector<std::uint8_t> carry;
    // Polls the ring every 0.25 ms for `forSeconds`, noting when each click arrives.
    const auto watchRing = [&](double forSeconds) {
        const double start = Now();
        while (Now() - start < forSeconds) {
            unsigned char* block = nullptr;
            std::int32_t length = 0;
            pos = ring->Read(&block, 1 << 20, &length, pos);
            if (block != nullptr) {
                const double now = Now();
                carry.insert(carry.end(), block, block + length);
                std::free(block);
                std::size_t i = 0;
                for (; i + 4 <= carry.size(); i += 4, ++frames) {
                    std::int16_t left;
                    std::memcpy(&left, &carry[i], 2);
                    if (std::abs(left) > kThreshold * 32768 && frames > quietUntil) {
                        ringArrivals.push_back(now);
                        quietUntil = frames + 3200;
                    }
                }
                carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(i));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    };
    probe.SetMeasuring(true);
    cap0 = CpuSeconds(captureThread);
    pulse0 = CpuSeconds(pulseThreads);
    t0 = Now();
    watchRing(seconds);
    wall = Now() - t0;
    const double capCpu = (CpuSeconds(captureThread) - cap0) / wall * 100;
    const double pulseCpu = (CpuSeconds(pulseThreads) - pulse0) / wall * 100;

    const auto played = probe.PlayTimes();
    const auto ringMs = Latencies(played, ringArrivals);
    const auto floorMs = Latencies(played, probe.FloorTimes());
    std::printf("clicks played %zu; found in the ring %zu, in the 10 ms record stream %zu\n", played.size(),
                ringMs.size(), floorMs.size());
    std::printf(
        "latency from the sink: ring p50 %.1f ms p90 %.1f ms | floor (record stream, 10 ms fragments) p50 "
        "%.1f ms p90 %.1f ms\n",
        Percentile(ringMs, 0.5), Percentile(ringMs, 0.9), Percentile(floorMs, 0.5), Percentile(floorMs, 0.9));
    std::printf("added over the floor: p50 %+.1f ms, p90 %+.1f ms\n",
                Percentile(ringMs, 0.5) - Percentile(floorMs, 0.5),
                Percentile(ringMs, 0.9) - Percentile(floorMs, 0.9));
    std::printf("CPU while playing (%.0f s): capture thread %.3f %%, libpulse thread %.3f %% of one core\n",
                wall, capCpu, pulseCpu);

    // The first sound after a silence. Each start's first click, against the same click in the plain
    // record stream and against its play time.
    const int silences = argc > 2 ? std::atoi(argv[2]) : 6;
    const std::uint64_t firstClick = (argc > 3 ? static_cast<std::uint64_t>(std::atoi(argv[3])) : 200) * kRate / 1000;
    std::vector<double> afterRing, afterOverFloor;
    for (int n = 0; n < silences; ++n) {
        probe.StopPlayer();
        watchRing(0.5);
        for (int i = 0; i < 100 && ring->m_bIdle.load() == 0; ++i) {
            watchRing(0.1);
        }
        if (ring->m_bIdle.load() == 0) {
            std::fprintf(stderr, "the ring did not turn idle\n");
            break;
        }
        watchRing(1.0);
        const std::size_t ringBefore = ringArrivals.size();
        const std::size_t playedBefore = probe.PlayTimes().size();
        const std::size_t floorBefore = probe.FloorTimes().size();
        probe.StartPlayer(firstClick);
        watchRing(static_cast<double>(firstClick) / kRate + 0.15);  // the first click only: the next is 250 ms on
        const auto playedNow = probe.PlayTimes();
        const auto floorNow = probe.FloorTimes();
        if (ringArrivals.size() == ringBefore || floorNow.size() == floorBefore) {
            std::printf("  start %d: click not seen (ring %zu, record stream %zu)\n", n + 1,
                        ringArrivals.size() - ringBefore, floorNow.size() - floorBefore);
            continue;
        }
        const double overFloorMs = (ringArrivals[ringBefore] - floorNow[floorBefore]) * 1000;
        afterOverFloor.push_back(overFloorMs);
        // A click in a new stream's first write has no play time yet (the server has not told the
        // stream its latency): then only the comparison with the record stream is made.
        if (playedNow.size() > playedBefore) {
            const double toRingMs = (ringArrivals[ringBefore] - playedNow[playedBefore]) * 1000;
            afterRing.push_back(toRingMs);
            std::printf("  start %d after a silence: ring %.1f ms from the sink, %+.1f ms over the record stream\n",
                        n + 1, toRingMs, overFloorMs);
        } else {
            std::printf("  start %d after a silence: %+.1f ms over the record stream\n", n + 1, overFloorMs);
        }
    }
    std::sort(afterRing.begin(), afterRing.end());
    std::sort(afterOverFloor.begin(), afterOverFloor.end());
    std::printf(
        "first sound after a silence (%zu starts): ring p50 %.1f ms max %.1f ms from the sink; over the record "
        "stream p50 %+.1f ms max %+.1f ms\n",
        afterRing.size(), Percentile(afterRing, 0.5), afterRing.empty() ? NAN : afterRing.back(),
        Percentile(afterOverFloor, 0.5), afterOverFloor.empty() ? NAN : afterOverFloor.back());
    probe.SetMeasuring(false);

    engine->Close();
    delete engine;
    return 0;
}
