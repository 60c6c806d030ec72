// The FLAC form's figures, without threads or sockets: the encoded stream reads a PCM store fed in
// 10 ms packets (as the capture writes its ring) and is pumped after each packet, as its thread is
// woken by each write. Printed: the encoder's CPU (this thread's time in Pump per second of audio),
// its bytes per second against the PCM's (WAV) on music-like signal, silence and noise, the
// latency it adds over WAV (how long after its arrival in the PCM each sample is in a FLAC write),
// and the same figures for other block sizes and compression levels, from which the program's
// settings were chosen. L16's cost is printed for comparison.
//
// With --threaded it runs the encoded stream on its own thread instead, fed in real time from this
// thread (10 ms packets of the music-like signal at 48000 Hz for the given seconds), and prints the
// process's CPU besides this thread's: the encoder's thread with its wakeups.
//
// Usage: flac_bench [seconds of audio per run, default 60] | flac_bench --threaded [seconds, default 20]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/encoded_stream.h"
#include "http/flac_encoder.h"
#include "http/l16_encoder.h"
#include "http/stream_byte_store.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Interleaved 16-bit stereo, little-endian bytes.
using Pcm = std::vector<unsigned char>;

void Put(Pcm& pcm, std::size_t frame, double left, double right) {
    const auto clip = [](double v) {
        return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0));
    };
    const std::int16_t s[2] = {clip(left), clip(right)};
    for (int c = 0; c < 2; ++c) {
        pcm[4 * frame + 2 * c] = static_cast<unsigned char>(static_cast<std::uint16_t>(s[c]) & 0xFF);
        pcm[4 * frame + 2 * c + 1] = static_cast<unsigned char>(static_cast<std::uint16_t>(s[c]) >> 8);
    }
}

// Something like a pop song at a mastered level: a bass line, piano-like chords (decaying
// harmonics, slightly inharmonic), a lead line, off-beat hi-hats and a kick on the beats, panned
// across the stereo field, with a little room (a feedback delay on each side) and a recording's
// noise floor (-60 dBFS), about -14 dBFS RMS. Synthetic sound is more regular than a recording, so
// FLAC packs it tighter than it packs real music (reported at 55 % of PCM on average).
Pcm MusicLike(std::uint32_t rate, double seconds) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    Pcm pcm(4 * frames);
    std::mt19937 random(29);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double beat = 0.5;  // 120 bpm
    const double chords[4][3] = {{261.63, 329.63, 392.00},
                                 {220.00, 261.63, 329.63},
                                 {174.61, 220.00, 261.63},
                                 {196.00, 246.94, 293.66}};
    const double lead[8] = {523.25, 587.33, 659.25, 783.99, 659.25, 587.33, 523.25, 493.88};
    const std::size_t roomL = rate * 37 / 1000;
    const std::size_t roomR = rate * 53 / 1000;
    std::vector<double> left(frames), right(frames);
    double hatState = 0, hatPrevious = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int beatIndex = static_cast<int>(t / beat);
        const double inBeat = t - beatIndex * beat;
        const double* chord = chords[(beatIndex / 4) % 4];
        double l = 0, r = 0;
        // Chord: retriggered every two beats.
        const double inChord = t - (beatIndex / 2) * 2 * beat;
        for (int n = 0; n < 3; ++n) {
            double note = 0;
            for (int k = 1; k <= 8; ++k) {
                const double f = chord[n] * k * (1 + 0.0004 * k * k);
                note +=
                    std::exp(-inChord * (1.5 + 0.8 * k)) * std::sin(2 * kPi * f * inChord) / std::pow(k, 1.3);
            }
            l += (0.6 - 0.2 * n) * 0.09 * note;
            r += (0.2 + 0.2 * n) * 0.09 * note;
        }
        // Bass: the chord's root two octaves down, on every beat.
        const double bass = std::exp(-inBeat * 3) * (std::sin(2 * kPi * chord[0] / 4 * inBeat) +
                                                     0.3 * std::sin(2 * kPi * chord[0] / 2 * inBeat));
        l += 0.16 * bass;
        r += 0.16 * bass;
        // Lead: eighth notes.
        const double eighth = beat / 2;
        const int leadIndex = static_cast<int>(t / eighth);
        const double inLead = t - leadIndex * eighth;
        const double f = lead[leadIndex % 8] * (1 + 0.003 * std::sin(2 * kPi * 5 * t));
        const double tone = std::sin(2 * kPi * f * inLead) + 0.4 * std::sin(4 * kPi * f * inLead) +
                            0.2 * std::sin(6 * kPi * f * inLead);
        l += 0.05 * std::min(1.0, inLead * 200) * std::exp(-inLead * 4) * tone;
        r += 0.08 * std::min(1.0, inLead * 200) * std::exp(-inLead * 4) * tone;
        // Kick on the beat, hi-hat (high-passed noise) off the beat.
        const double kick =
            std::exp(-inBeat * 25) * std::sin(2 * kPi * (50 + 100 * std::exp(-inBeat * 30)) * inBeat);
        l += 0.25 * kick;
        r += 0.25 * kick;
        const double offBeat = inBeat >= beat / 2 ? inBeat - beat / 2 : 10;
        const double white = noise(random);
        hatState = 0.6 * (hatState + white - hatPrevious);
        hatPrevious = white;
        const double hat = std::exp(-offBeat * 60) * hatState;
        l += 0.03 * hat;
        r += 0.05 * hat;
        left[i] = l + (i >= roomL ? 0.25 * left[i - roomL] : 0);
        right[i] = r + (i >= roomR ? 0.25 * right[i - roomR] : 0);
        Put(pcm, i, 2.2 * left[i] + 0.0017 * noise(random), 2.2 * right[i] + 0.0017 * noise(random));
    }
    return pcm;
}

Pcm Silence(std::uint32_t rate, double seconds) {
    return Pcm(4 * static_cast<std::size_t>(seconds * rate), 0);
}

// Noise of `peak` (full scale 1), independent on both sides.
Pcm Noise(std::uint32_t rate, double seconds, double peak) {
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    Pcm pcm(4 * frames);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> any(-peak, peak);
    for (std::size_t i = 0; i < frames; ++i) {
        Put(pcm, i, any(random), any(random));
    }
    return pcm;
}

double RmsDb(const Pcm& pcm) {
    double e = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const double v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8))) / 32768.0;
        e += v * v;
    }
    return 10 * std::log10(std::max(e / static_cast<double>(pcm.size() / 2), 1e-20));
}

struct Run {
    double cpuSeconds = 0;
    double bytesPerSecond = 0;
    double meanWaitMs = 0;  // from a sample's arrival in the PCM to its FLAC write
    double p99WaitMs = 0;
    double maxWaitMs = 0;
    std::size_t writes = 0;
};

// Streams `pcm` through an encoded stream in 10 ms packets, pumping after each.
Run Stream(std::uint32_t rate, const Pcm& pcm, std::unique_ptr<IPcmEncoder> encoder) {
    Run run;
    CStreamByteStore source({StreamFormat::Wav, rate}, "", 8 * rate * 4);
    CEncodedStream stream(source, std::move(encoder));
    const std::size_t packetFrames = rate / 100;
    const std::size_t frames = pcm.size() / 4;
    std::vector<double> waits;
    waits.reserve(frames);
    std::size_t out = 0;  // frames in FLAC writes so far
    stream.Pump();        // the source has not started: nothing
    std::uint64_t tick = 0;
    for (std::size_t at = 0; at < frames; at += packetFrames) {
        const std::size_t n = std::min(packetFrames, frames - at);
        tick += 10;
        source.Write(pcm.data() + 4 * at, 4 * n, tick);
        if (at == 0) {
            stream.Pump();  // starts the stream at the live edge: after this first packet
            continue;
        }
        const double start = ThreadCpuSeconds();
        const std::size_t written = stream.Pump();
        run.cpuSeconds += ThreadCpuSeconds() - start;
        const std::size_t fed = at + n - packetFrames;  // the first packet is not the stream's
        const std::size_t now = fed - stream.Encoder().HeldFrames();
        if (written > 0) {
            ++run.writes;
        }
        // Each frame that came out now arrived with the packet that brought it.
        for (; out < now; ++out) {
            const double arrivedMs = 10.0 * static_cast<double>(out / packetFrames + 1);
            waits.push_back(10.0 * static_cast<double>(fed / packetFrames) - arrivedMs);
        }
    }
    const double seconds = static_cast<double>(frames - packetFrames) / rate;
    run.bytesPerSecond = static_cast<double>(stream.Source().WritePosition()) / seconds;
    if (!waits.empty()) {
        double sum = 0;
        for (const double w : waits) {
            sum += w;
        }
        run.meanWaitMs = sum / static_cast<double>(waits.size());
        std::sort(waits.begin(), waits.end());
        run.p99WaitMs = waits[waits.size() * 99 / 100];
        run.maxWaitMs = waits.back();
    }
    return run;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

int Threaded(double seconds) {
    const std::uint32_t rate = 48000;
    const Pcm music = MusicLike(rate, seconds);
    CStreamByteStore source({StreamFormat::Wav, rate}, "", 8 * rate * 4);
    CEncodedStream stream(source, std::make_unique<CFlacEncoder>(rate));
    const std::size_t packet = rate / 100;
    source.Write(music.data(), 4 * packet, 0);
    stream.Start();
    const double processStart = ProcessCpuSeconds();
    const double threadStart = ThreadCpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = packet; at + packet <= music.size() / 4; at += packet) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        source.Write(music.data() + 4 * at, 4 * packet, at / packet * 10);
    }
    const double feeder = ThreadCpuSeconds() - threadStart;
    const double process = ProcessCpuSeconds() - processStart;
    stream.Stop();
    std::printf(
        "FLAC at 48000 Hz on its own thread, fed 10 ms packets in real time for %.0f s: encoder thread "
        "%.3f %% of a core (process %.3f %%, feeder %.3f %%); %.0f B/s\n",
        seconds, 100.0 * (process - feeder) / seconds, 100.0 * process / seconds, 100.0 * feeder / seconds,
        static_cast<double>(stream.Source().WritePosition()) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--threaded") {
        return Threaded(argc > 2 ? std::atof(argv[2]) : 20.0);
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;

    std::printf("FLAC with the program's settings, %.0f s of audio per run, 10 ms packets\n", seconds);
    std::printf("%-6s %-22s %9s %11s %8s %10s %12s %12s\n", "rate", "signal", "RMS dBFS", "FLAC B/s",
                "of WAV", "CPU %core", "wait mean", "wait p99/max");
    for (const std::uint32_t rate : kStreamRates) {
        const CFlacEncoder::Settings settings = CFlacEncoder::DefaultSettings(rate);
        struct Signal {
            const char* name;
            Pcm pcm;
        };
        const Signal signals[] = {
            {"music-like", MusicLike(rate, seconds)},
            {"digital silence", Silence(rate, seconds)},
            {"noise at -90 dBFS", Noise(rate, seconds, std::pow(10.0, -87.0 / 20))},
            {"white noise, full", Noise(rate, seconds, 1.0)},
        };
        for (const Signal& s : signals) {
            const Run run = Stream(rate, s.pcm, std::make_unique<CFlacEncoder>(rate, settings));
            std::printf("%-6u %-22s %9.1f %11.0f %7.1f%% %9.3f%% %9.1f ms %5.1f/%.1f ms\n", rate, s.name,
                        RmsDb(s.pcm), run.bytesPerSecond, 100.0 * run.bytesPerSecond / (rate * 4.0),
                        100.0 * run.cpuSeconds / seconds, run.meanWaitMs, run.p99WaitMs, run.maxWaitMs);
        }
        std::printf("       (one block: %u frames = %.1f ms; WAV: %u B/s, adds no wait)\n",
                    settings.blockFrames, 1000.0 * settings.blockFrames / rate, rate * 4);
    }

    const std::uint32_t rate = 48000;
    const Pcm music = MusicLike(rate, seconds);
    std::printf("\nL16 at 48000 Hz, music-like: ");
    {
        const Run run = Stream(rate, music, std::make_unique<CL16Encoder>(rate));
        std::printf("%.0f B/s, CPU %.3f %% of a core\n", run.bytesPerSecond,
                    100.0 * run.cpuSeconds / seconds);
    }

    std::printf("\nChoosing the settings: 48000 Hz music-like, level x block size\n");
    std::printf("%-6s %-6s %9s %8s %10s %10s\n", "level", "block", "block ms", "of WAV", "CPU %core",
                "wait max");
    for (const std::uint32_t level : {0u, 1u, 3u, 5u, 8u}) {
        for (const std::uint32_t block : {576u, 1152u, 2048u, 4096u}) {
            const Run run =
                Stream(rate, music,
                       std::make_unique<CFlacEncoder>(rate, CFlacEncoder::Settings{block, level, true}));
            std::printf("%-6u %-6u %9.1f %7.1f%% %9.3f%% %7.1f ms\n", level, block, 1000.0 * block / rate,
                        100.0 * run.bytesPerSecond / (rate * 4.0), 100.0 * run.cpuSeconds / seconds,
                        run.maxWaitMs);
        }
    }
    std::printf("\nSilence with and without libFLAC's minimum bitrate (48000 Hz, default block and level)\n");
    for (const bool limit : {true, false}) {
        CFlacEncoder::Settings settings = CFlacEncoder::DefaultSettings(rate);
        settings.limitMinBitrate = limit;
        const Run run = Stream(rate, Silence(rate, seconds), std::make_unique<CFlacEncoder>(rate, settings));
        std::printf("  limit %-3s %8.0f B/s (%.2f %% of WAV)\n", limit ? "on" : "off", run.bytesPerSecond,
                    100.0 * run.bytesPerSecond / (rate * 4.0));
    }
    return 0;
}
