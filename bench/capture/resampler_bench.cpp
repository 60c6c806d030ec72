// The converter's figures, without a sound server: THD+N of a 997 Hz sine at -1 dBFS converted to the
// stream format (at 32000 Hz and at the other stream rates, resampled or at the sink's own rate),
// what the resampler holds back while streaming, and its CPU time.
//
// Usage: resampler_bench
// The "reference" lines run libsoxr with its default high-quality set-up the same way, for comparison.
#include <soxr.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/format_conversion.h"
#include "platform/audio/transform.h"

using namespace platform;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The byte rate 128000 is 32000 frames of 4 bytes. ThdPlusNoiseDb's default rate and the output
// rate in ReferenceLag repeat the 32000, so the three have to change together.
const WAVEFORMATEX kStream{WAVE_FORMAT_PCM, 2, 32000, 128000, 4, 16, 0};

// Counts only CPU time of the calling thread, so time spent waiting or in other threads does not
// enter the figures.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

WAVEFORMATEX Format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // Bytes per frame over all channels: float stereo gives 2 * 32 / 8 = 8, hence 384000 bytes per
    // second at 48000 Hz.
    const auto align = static_cast<std::uint16_t>(channels * bits / 8);
    return {tag, channels, rate, rate * align, align, bits, 0};
}

// Interleaved input of `frames` frames: a sine of `peak` at `hz` on every channel.
std::vector<std::uint8_t> Sine(const WAVEFORMATEX& f, std::size_t frames, double hz, double peak) {
    std::vector<std::uint8_t> bytes(frames * f.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase is computed from the frame index rather than summed step by step, so rounding
        // errors do not build up over a long input.
        const double v = peak * std::sin(2 * kPi * hz * static_cast<double>(i) / f.nSamplesPerSec);
        for (unsigned c = 0; c < f.nChannels; ++c) {
            std::uint8_t* at = &bytes[i * f.nBlockAlign + c * (f.wBitsPerSample / 8)];
            // Only two layouts are written: 4-byte float for the float tag and 2-byte integers for
            // any other. The format's bits must agree (32 or 16), and `peak` must not exceed 1.0
            // for the integer case to stay in range.
            if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
                const float x = static_cast<float>(v);
                std::memcpy(at, &x, 4);
            } else {
                const auto x = static_cast<std::int16_t>(std::lround(v * 32767.0));
                std::memcpy(at, &x, 2);
            }
        }
    }
    return bytes;
}

// THD+N of one channel of 16-bit stereo around a sine of `hz`: everything that is not the sine
// (least-squares fit of its amplitude and phase), relative to the sine.
double ThdPlusNoiseDb(const std::vector<std::int16_t>& s, double hz, std::size_t begin, std::size_t end,
                      double rate = 32000.0) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double ph = 2 * kPi * hz * static_cast<double>(i) / rate;
        const double sn = std::sin(ph), cs = std::cos(ph), x = s[2 * i] / 32768.0;
        ss += sn * sn;
        sc += sn * cs;
        cc += cs * cs;
        xs += x * sn;
        xc += x * cs;
    }
    // Solves the two normal equations for a*sin + b*cos. Because both amplitude and phase are
    // free, a constant gain or delay in the converter is absorbed by the fit and does not count as
    // distortion.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double signal = 0, residual = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double ph = 2 * kPi * hz * static_cast<double>(i) / rate;
        const double fit = a * std::sin(ph) + b * std::cos(ph);
        const double r = s[2 * i] / 32768.0 - fit;
        signal += fit * fit;
        residual += r * r;
    }
    // Both sums are powers, hence the factor 10: a residual of one billionth of the signal gives
    // -90 dB.
    return 10 * std::log10(residual / signal);
}

struct Run {
    std::vector<std::int16_t> out;
    std::vector<double> lagMs;  // input time fed minus output time handed out, at each packet end
    double cpuSeconds = 0;
};

// Streams `input` through the program's converter set-up (as the capture engine does: one
// ProcessInput and one ProcessOutput per packet).
Run Stream(const WAVEFORMATEX& f, const std::vector<std::uint8_t>& input, unsigned packetMs,
           const WAVEFORMATEX& output = kStream) {
    Run run;
    std::shared_ptr<IMFTransform> transform;
    std::shared_ptr<IMFSample> in, out;
    std::shared_ptr<IMFMediaBuffer> inBuffer, outBuffer;
    // Whole frames only: 2 ms at 44100 Hz is 88.2 frames, cut to 88, which is 704 bytes of float
    // stereo.
    const std::size_t packet = f.nSamplesPerSec * packetMs / 1000 * f.nBlockAlign;
    // One input and one output sample are set up here and reused for all packets. If a step fails,
    // the caller gets a Run with no output, no lags and zero CPU time.
    if (Failed(CreateResampler(f, output, &transform)) ||
        Failed(CreateSampleWithBuffer(1000 * packet, &in, &inBuffer)) ||
        Failed(CreateSampleWithBuffer(1000 * packet, &out, &outBuffer))) {
        std::fprintf(stderr, "converter set-up failed\n");
        return run;
    }
    std::size_t fedFrames = 0;
    std::size_t outFrames = 0;
    const double start = ThreadCpuSeconds();
    // A remainder shorter than one packet is not fed.
    for (std::size_t at = 0; at + packet <= input.size(); at += packet) {
        std::uint8_t* memory = nullptr;
        inBuffer->Lock(&memory, nullptr, nullptr);
        std::memcpy(memory, input.data() + at, packet);
        inBuffer->SetCurrentLength(static_cast<std::uint32_t>(packet));
        transform->ProcessInput(0, in, 0);
        inBuffer->Unlock();
        fedFrames += packet / f.nBlockAlign;
        MFT_OUTPUT_DATA_BUFFER o{0, out, 0, nullptr};
        std::uint32_t status = 0;
        // When no output is handed out, the packet still gets a lag entry, which is then larger by
        // the packet's full duration.
        if (Succeeded(transform->ProcessOutput(0, 1, &o, &status))) {
            std::uint32_t length = 0;
            outBuffer->Lock(&memory, nullptr, &length);
            const auto* samples = reinterpret_cast<const std::int16_t*>(memory);
            // `length` is in bytes: 2 per sample here and 4 per frame below, so `output` has to be
            // 16-bit stereo.
            run.out.insert(run.out.end(), samples, samples + length / 2);
            outBuffer->Unlock();
            outFrames += length / 4;
        }
        // Both totals run from the start of the stream, so frame rounding in single packets does
        // not accumulate. With 48000 frames fed at 48000 Hz and 31840 received at 32000 Hz, the
        // lag is 1000 - 995 = 5 ms.
        run.lagMs.push_back(1000.0 * fedFrames / f.nSamplesPerSec -
                            1000.0 * outFrames / output.nSamplesPerSec);
    }
    run.cpuSeconds = ThreadCpuSeconds() - start;
    return run;
}

// The same measurement for libsoxr's default high-quality set-up (float stereo in, int16 out).
std::vector<double> ReferenceLag(double rate, unsigned packetMs, std::size_t frames) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(rate, 32000, 2, &error, &io, nullptr, nullptr);
    std::vector<double> lag;
    if (error != nullptr) {
        return lag;
    }
    // Cut to whole frames just as in Stream, so both measurements use equal packets.
    const std::size_t packet = static_cast<std::size_t>(rate) * packetMs / 1000;
    // A constant level is enough, since only frame counts are evaluated.
    std::vector<float> in(2 * packet, 0.1f);
    std::vector<std::int16_t> out(2 * 8192);
    std::size_t fed = 0, got = 0;
    for (std::size_t at = 0; at + packet <= frames; at += packet) {
        std::size_t idone = 0, odone = 0;
        soxr_process(soxr, in.data(), packet, &idone, out.data(), 8192, &odone);
        fed += packet;
        got += odone;
        lag.push_back(1000.0 * fed / rate - 1000.0 * got / 32000.0);
    }
    soxr_delete(soxr);
    return lag;
}

// Takes its own copy because it erases and sorts. `skip` is a number of packets, not milliseconds;
// if nothing remains after it, both results are 0, which also covers a failed set-up.
std::pair<double, double> MeanAndP90(std::vector<double> v, std::size_t skip) {
    if (v.size() <= skip) {
        return {0, 0};
    }
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(skip));
    double sum = 0;
    for (double x : v) {
        sum += x;
    }
    std::sort(v.begin(), v.end());
    // With 400 packets and 100 skipped, 300 values remain and the p90 is the sorted value at index
    // 270.
    return {sum / static_cast<double>(v.size()), v[v.size() * 9 / 10]};
}

}  // namespace

int main() {
    std::printf("THD+N, 997 Hz at -1 dBFS, float stereo to 32000 Hz 16-bit stereo (10 ms packets)\n");
    for (std::uint32_t rate : {48000u, 44100u}) {
        const WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, rate, 32);
        const Run run = Stream(f, Sine(f, rate * 4, 997.0, std::pow(10.0, -1.0 / 20.0)), 10);
        const std::size_t frames = run.out.size() / 2;
        // The floor follows from rounding noise of 1/12 step squared: -98.1 dB against a
        // full-scale sine, and 1 dB worse for a sine 1 dB lower.
        std::printf("  %5u Hz: THD+N %.1f dB (int16 floor for this sine: -97.1 dB)\n", rate,
                    ThdPlusNoiseDb(run.out, 997.0, 16000, frames - 3200));
    }

    std::printf(
        "\nTHD+N, 997 Hz at -1 dBFS, to the other stream rates (10 ms packets); at the sink's own rate\n"
        "nothing is resampled\n");
    for (const std::uint32_t outRate : {44100u, 48000u}) {
        const WAVEFORMATEX out = Format(WAVE_FORMAT_PCM, 2, outRate, 16);
        // Sine already rounds the s16 input to 16 bits, so that row includes the input's own
        // rounding noise.
        for (const WAVEFORMATEX& f :
             {Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32),
              Format(WAVE_FORMAT_PCM, 2, 44100, 16)}) {
            const Run run =
                Stream(f, Sine(f, f.nSamplesPerSec * 4, 997.0, std::pow(10.0, -1.0 / 20.0)), 10, out);
            const std::size_t frames = run.out.size() / 2;
            // Leaves out the first half second and the last tenth of a second of output at any
            // rate, for example 22050 and 4410 frames at 44100 Hz, to keep the start-up out of the
            // fit.
            std::printf("  %5u Hz %-5s to %5u Hz: THD+N %.1f dB%s\n", f.nSamplesPerSec,
                        f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "float" : "s16", outRate,
                        ThdPlusNoiseDb(run.out, 997.0, outRate / 2, frames - outRate / 10, outRate),
                        f.nSamplesPerSec == outRate ? " (not resampled)" : "");
        }
    }

    std::printf("\nHeld back while streaming (input time fed minus output time handed out, after 1 s)\n");
    for (std::uint32_t rate : {48000u, 44100u}) {
        for (unsigned packetMs : {2u, 5u, 10u}) {
            const WAVEFORMATEX f = Format(WAVE_FORMAT_IEEE_FLOAT, 2, rate, 32);
            const Run run = Stream(f, Sine(f, rate * 4, 440.0, 0.5), packetMs);
            // One second expressed in packets: 500, 200 or 100 entries for 2, 5 and 10 ms.
            const auto ours = MeanAndP90(run.lagMs, 1000 / packetMs);
            const auto ref = MeanAndP90(ReferenceLag(rate, packetMs, rate * 4), 1000 / packetMs);
            std::printf(
                "  %5u Hz, %2u ms packets: ours mean %.2f ms p90 %.2f ms | reference (soxr HQ) mean %.2f ms "
                "p90 %.2f ms\n",
                rate, packetMs, ours.first, ours.second, ref.first, ref.second);
        }
    }

    std::printf("\nCPU for 60 s of audio in 10 ms packets (this thread)\n");
    struct Input {
        const char* name;
        WAVEFORMATEX format;
    };
    for (const Input& in : {Input{"48000 Hz float stereo", Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)},
                            Input{"44100 Hz s16 stereo", Format(WAVE_FORMAT_PCM, 2, 44100, 16)},
                            Input{"48000 Hz float 5.1", Format(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32)}}) {
        for (const std::uint32_t outRate : {32000u, 44100u, 48000u}) {
            // The input is generated in full before Stream starts its clock, so the cost of making
            // the sine is not measured.
            const Run run = Stream(in.format, Sine(in.format, in.format.nSamplesPerSec * 60, 997.0, 0.5), 10,
                                   Format(WAVE_FORMAT_PCM, 2, outRate, 16));
            // The divisor 60.0 must match the 60 seconds generated above: 60 ms of CPU time would
            // print as 0.100 %.
            std::printf("  %-22s to %5u Hz %6.1f ms (%.3f %% of one core in real time)\n", in.name, outRate,
                        run.cpuSeconds * 1000, run.cpuSeconds / 60.0 * 100);
        }
    }
    return 0;
}
