// Latency of the PC's sound over the network, side by side: a click enters the default sink once a
// second, and every stream given on the command line reports when the click arrived there.
//
//   click_latency_bench SECONDS STREAM...
//     record:NAME:DEVICE               a plain record stream, 10 ms fragments, s16le 32000 Hz stereo
//     http:NAME:HOST:PORT:PATH         an HTTP/1.0 GET whose body is a WAV stream (format from its header)
//     tcp:NAME:HOST:PORT:RATE:CHANNELS raw s16le PCM from a TCP server
//   click_latency_bench thdn FILE RATE CHANNELS FREQ
//     THD+N of a sine in a raw s16le file: what is left after the best-fitting sine, against it.
//   click_latency_bench tone FILE SECONDS FREQ DBFS [RATE]
//     writes a clean stereo sine, 32-bit WAV at RATE (default 48000 Hz) (sox's own synth is only good to
//     about -88 dB).
//
// The clicks are played through the default sink with a 10 ms buffer; each one's time is taken when
// its block has been handed to the server. Every stream takes the first sample above a threshold
// after a quiet spell as a click and matches it to the latest click played before it. Prints one
// line per stream: p50 and p90 latency in ms and the number of clicks seen. The sound server is the
// one the environment names (PULSE_SERVER); each stream has a thread of its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClickPeriodMs = 1000;
constexpr int kThreshold = 8000;       // of 32767: the click is a 5 ms step at 26000
constexpr double kQuietSeconds = 0.3;  // a new click only after this much below the threshold

std::atomic<bool> g_stop{false};
std::mutex g_clickLock;
std::vector<Clock::time_point> g_clicks;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

// Finds clicks in interleaved s16le frames as they arrive.
class ClickDetector {
public:
    ClickDetector(std::string name, int rate, int channels)
        : m_name(std::move(name)), m_rate(rate), m_channels(channels) {}

    void Feed(const std::int16_t* samples, std::size_t count, Clock::time_point arrived) {
        for (std::size_t i = 0; i + static_cast<std::size_t>(m_channels) <= count; i += m_channels) {
            int peak = 0;
            for (int c = 0; c < m_channels; ++c) {
                peak = std::max(peak, std::abs(static_cast<int>(samples[i + c])));
            }
            if (peak > kThreshold) {
                if (m_quietFrames >= kQuietSeconds * m_rate) {
                    Match(arrived);
                }
                m_quietFrames = 0;
            } else {
                ++m_quietFrames;
            }
        }
    }

    void Report() const {
        std::vector<double> v = m_latencies;
        std::sort(v.begin(), v.end());
        auto at = [&v](double q) {
            return v.empty() ? NAN : v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)];
        };
        std::printf("%-22s p50 %7.1f ms   p90 %7.1f ms   clicks %zu\n", m_name.c_str(), at(0.5), at(0.9),
                    v.size());
    }

private:
    void Match(Clock::time_point arrived) {
        std::lock_guard lock(g_clickLock);
        for (auto it = g_clicks.rbegin(); it != g_clicks.rend(); ++it) {
            if (*it <= arrived) {
                const double ms = Ms(arrived - *it);
                if (ms < kClickPeriodMs - 50) {
                    m_latencies.push_back(ms);
                }
                return;
            }
        }
    }

    std::string m_name;
    int m_rate;
    int m_channels;
    long m_quietFrames = 0;
    std::vector<double> m_latencies;
};

void PlayClicks() {
    pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 48 * 10 * 4;  // 10 ms
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "click_latency_bench", PA_STREAM_PLAYBACK, nullptr, "clicks", &sampleSpec,
                                 nullptr, &attr, &error);
    if (s == nullptr) {
        std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
        g_stop = true;
        return;
    }
    constexpr int kBlockFrames = 240;  // 5 ms
    std::vector<std::int16_t> silence(kBlockFrames * 2, 0);
    std::vector<std::int16_t> click(kBlockFrames * 2, 26000);
    const int blocksPerClick = kClickPeriodMs / 5;
    for (long block = 0; !g_stop; ++block) {
        const bool isClick = block >= 200 && block % blocksPerClick == 0;
        const auto& data = isClick ? click : silence;
        if (pa_simple_write(s, data.data(), data.size() * 2, &error) < 0) {
            std::fprintf(stderr, "playback write: %s\n", pa_strerror(error));
            break;
        }
        if (isClick) {
            std::lock_guard lock(g_clickLock);
            g_clicks.push_back(Clock::now());
        }
    }
    pa_simple_free(s);
}

void RecordStream(ClickDetector* detector, std::string device) {
    pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 32000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = 1280;  // 10 ms
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "click_latency_bench", PA_STREAM_RECORD, device.c_str(), "floor",
                                 &sampleSpec, nullptr, &attr, &error);
    if (s == nullptr) {
        std::fprintf(stderr, "record %s: %s\n", device.c_str(), pa_strerror(error));
        return;
    }
    std::vector<std::int16_t> buf(640);
    while (!g_stop) {
        if (pa_simple_read(s, buf.data(), buf.size() * 2, &error) < 0) {
            break;
        }
        detector->Feed(buf.data(), buf.size(), Clock::now());
    }
    pa_simple_free(s);
}

int Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads PCM from a socket into the detector; `header` says how much precedes the PCM: for HTTP the
// response head and a WAV header (whose fmt chunk then sets rate and channels).
void SocketStream(std::string name, std::string host, std::string port, std::string path, int rate,
                  int channels, ClickDetector** out) {
    const int fd = Connect(host, port);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot connect to %s:%s\n", name.c_str(), host.c_str(), port.c_str());
        return;
    }
    std::string pending;
    bool http = !path.empty();
    if (http) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
        send(fd, request.data(), request.size(), 0);
    }
    ClickDetector* detector = http ? nullptr : new ClickDetector(name, rate, channels);
    *out = detector;
    char buf[16384];
    std::string carry;
    bool bigEndian = false;
    while (!g_stop) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        const auto now = Clock::now();
        if (n == 0) {
            std::fprintf(stderr, "%s: closed by the server\n", name.c_str());
            break;
        }
        if (n < 0) {
            continue;  // time-out: look at the stop flag
        }
        carry.append(buf, static_cast<std::size_t>(n));
        if (detector == nullptr) {
            // Response head (CRLF or bare LF lines), then either a WAV header (fmt gives the
            // format, data starts the PCM) or, for audio/L16, big-endian PCM at once.
            std::size_t head = carry.find("\r\n\r\n");
            std::size_t headEnd = head == std::string::npos ? std::string::npos : head + 4;
            if (headEnd == std::string::npos && (head = carry.find("\n\n")) != std::string::npos) {
                headEnd = head + 2;
            }
            if (headEnd == std::string::npos) {
                continue;
            }
            const std::size_t l16 = carry.find("audio/L16");
            if (l16 != std::string::npos && l16 < headEnd) {
                const std::size_t r = carry.find("rate=", l16);
                const std::size_t c = carry.find("channels=", l16);
                detector = new ClickDetector(name, r < headEnd ? std::atoi(carry.c_str() + r + 5) : 44100,
                                             c < headEnd ? std::atoi(carry.c_str() + c + 9) : 2);
                bigEndian = true;
                *out = detector;
                carry.erase(0, headEnd);
            } else {
                const std::size_t data = carry.find("data", headEnd);
                const std::size_t fmt = carry.find("fmt ", headEnd);
                if (data == std::string::npos || fmt == std::string::npos || carry.size() < data + 8) {
                    continue;
                }
                std::uint16_t ch = 0;
                std::uint32_t sr = 0;
                std::memcpy(&ch, carry.data() + fmt + 10, 2);
                std::memcpy(&sr, carry.data() + fmt + 12, 4);
                detector = new ClickDetector(name, static_cast<int>(sr), ch);
                *out = detector;
                carry.erase(0, data + 8);
            }
        }
        const std::size_t whole = carry.size() / 2 * 2;
        if (bigEndian) {
            for (std::size_t i = 0; i + 1 < whole; i += 2) {
                std::swap(carry[i], carry[i + 1]);
            }
        }
        detector->Feed(reinterpret_cast<const std::int16_t*>(carry.data()), whole / 2, now);
        carry.erase(0, whole);
    }
    close(fd);
}

// THD+N: residual after the least-squares sine (frequency refined around `freq`), against the sine.
struct SineFit {
    double thdnDb;
    double frequency;
    double levelDb;
};

// The best-fitting sine (frequency refined around `freq`) and what is left over.
SineFit FitSine(const std::vector<double>& x, int rate, double freq) {
    const std::size_t frames = x.size();
    auto fit = [&](double f, double* signal) {
        // Least squares for a*sin + b*cos + c.
        double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, sx = 0, s1 = 0, c1 = 0;
        const double w = 2 * M_PI * f / rate;
        for (std::size_t i = 0; i < frames; ++i) {
            const double s = std::sin(w * i), c = std::cos(w * i);
            ss += s * s;
            cc += c * c;
            sc += s * c;
            xs += x[i] * s;
            xc += x[i] * c;
            sx += x[i];
            s1 += s;
            c1 += c;
        }
        const double n = static_cast<double>(frames);
        const double mean = sx / n;
        (void)s1;
        (void)c1;
        const double det = ss * cc - sc * sc;
        const double a = ((xs - mean * s1) * cc - (xc - mean * c1) * sc) / det;
        const double b = ((xc - mean * c1) * ss - (xs - mean * s1) * sc) / det;
        double residual = 0, power = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double model = a * std::sin(w * i) + b * std::cos(w * i) + mean;
            residual += (x[i] - model) * (x[i] - model);
            power += (model - mean) * (model - mean);
        }
        *signal = power / n;
        return residual / n;
    };
    // Zero crossings give the frequency to about 1/T; a grid finds the main lobe of the fit around
    // it, and a golden-section search its bottom.
    long crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < frames; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    double centre = crossings > 1
                        ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first)
                        : freq;
    double signal = 0, best = 1e300;
    const double span = 3.0 * rate / static_cast<double>(frames);
    for (int k = -20; k <= 20; ++k) {
        const double f = centre + span * k / 20;
        const double r = fit(f, &signal);
        if (r < best) {
            best = r;
            freq = f;
        }
    }
    double lo = freq - span / 20, hi = freq + span / 20;
    for (int i = 0; i < 40; ++i) {
        const double m1 = hi - (hi - lo) / 1.618, m2 = lo + (hi - lo) / 1.618;
        if (fit(m1, &signal) < fit(m2, &signal)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    const double f = (lo + hi) / 2;
    const double residual = fit(f, &signal);
    return {10 * std::log10(residual / signal), f, 10 * std::log10(signal)};
}

// THD+N in one-second windows of the first channel: a dropout (a jump of phase) spoils only its
// own window, which shows as a window far above the others.
int Thdn(const char* file, int rate, int channels, double freq) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frames = bytes.size() / (2 * static_cast<std::size_t>(channels));
    const std::size_t window = static_cast<std::size_t>(rate);
    if (frames < window) {
        std::fprintf(stderr, "thdn: under one second of audio\n");
        return 1;
    }
    std::vector<SineFit> fits;
    for (std::size_t start = 0; start + window <= frames; start += window) {
        std::vector<double> x(window);
        for (std::size_t i = 0; i < window; ++i) {
            std::int16_t v;
            std::memcpy(&v, bytes.data() + (start + i) * 2 * channels, 2);
            x[i] = v / 32768.0;
        }
        fits.push_back(FitSine(x, rate, freq));
    }
    std::sort(fits.begin(), fits.end(),
              [](const SineFit& a, const SineFit& b) { return a.thdnDb < b.thdnDb; });
    const SineFit& median = fits[fits.size() / 2];
    const long spoiled =
        std::count_if(fits.begin(), fits.end(), [](const SineFit& f) { return f.thdnDb > -80; });
    std::printf(
        "thdn median %.1f dB, best %.1f, worst %.1f over %zu one-second windows (%ld above -80 dB: dropouts)"
        "   frequency %.2f Hz   level %.2f dBFS RMS\n",
        median.thdnDb, fits.front().thdnDb, fits.back().thdnDb, fits.size(), spoiled, median.frequency,
        median.levelDb);
    return 0;
}

int Tone(const char* file, double seconds, double freq, double dbfs, std::uint32_t rate) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t dataBytes = frames * 8;
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 8);
    u16(8);
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    const double amplitude = std::pow(10.0, dbfs / 20) * 2147483647.0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v =
            static_cast<std::int32_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
        out.write(reinterpret_cast<const char*>(&v), 4);
        out.write(reinterpret_cast<const char*>(&v), 4);
    }
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "tone") == 0) {
        return Tone(argv[2], std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                    argc >= 7 ? static_cast<std::uint32_t>(std::atoi(argv[6])) : 48000);
    }
    if (argc >= 6 && std::strcmp(argv[1], "thdn") == 0) {
        return Thdn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS STREAM... | thdn FILE RATE CHANNELS FREQ\n", argv[0]);
        return 64;
    }
    const int seconds = std::atoi(argv[1]);
    std::vector<ClickDetector*> detectors(static_cast<std::size_t>(argc - 2), nullptr);
    std::vector<std::unique_ptr<ClickDetector>> owned;
    std::vector<std::thread> threads;
    for (int i = 2; i < argc; ++i) {
        const std::vector<std::string> p = Split(argv[i], ':');
        ClickDetector** slot = &detectors[static_cast<std::size_t>(i - 2)];
        if (p.size() == 3 && p[0] == "record") {
            owned.push_back(std::make_unique<ClickDetector>(p[1], 32000, 2));
            *slot = owned.back().get();
            threads.emplace_back(RecordStream, *slot, p[2]);
        } else if (p.size() == 5 && p[0] == "http") {
            threads.emplace_back(SocketStream, p[1], p[2], p[3], p[4], 0, 0, slot);
        } else if (p.size() == 6 && p[0] == "tcp") {
            threads.emplace_back(SocketStream, p[1], p[2], p[3], std::string(), std::atoi(p[4].c_str()),
                                 std::atoi(p[5].c_str()), slot);
        } else {
            std::fprintf(stderr, "bad stream %s\n", argv[i]);
            return 64;
        }
    }
    std::thread player(PlayClicks);
    for (int i = 0; i < seconds * 10 && !g_stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_stop = true;
    player.join();
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < detectors.size(); ++i) {
        if (detectors[i] != nullptr) {
            detectors[i]->Report();
        } else {
            std::printf("%-22s no data\n", argv[i + 2]);
        }
        if (std::strncmp(argv[i + 2], "record:", 7) != 0) {
            delete detectors[i];  // made by the socket thread
        }
    }
    return 0;
}
