/*
 * Plays a signal that does not repeat, captures it into the ring, serves it over HTTP and checks
 * that a local client receives the ring's bytes unchanged, all in one process. The ring is read
 * along two paths: a tap thread copies it into a RingRecord, and the HTTP server streams it to a
 * client thread, whose StreamChecker compares what arrives with that record. The player has to run
 * before the wait for the ring, and the tap before the client. Shutdown begins with the client,
 * and the figures are complete once its thread is joined.
 */
#include "bench/soak/stream_soak.h"

#include "bench/soak/stream_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/loopback_capture.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "platform/sync.h"
#include "tests/capture/pcm_player.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// A connection silent this long is given up. The stream ends by design when the capture delivers
// nothing for about a second (the reader takes that for a silent PC); a new request starts it again.
constexpr int kStallMs = 2000;
constexpr double kWaitForRingS = 10.0;  // how long client bytes may run ahead of a starved tap

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// User plus system time of the whole process, all threads together, since it started. Only the
// difference between two calls says anything about a run.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Finds the VmRSS line in /proc/self/status; strtol skips the blanks after the colon and stops at
// the unit. Returns -1 when the line is not there.
long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Frame n, channel c: a hash of the frame counter, within +-0.3, so that no stretch of the captured
// stream repeats and a client's bytes have exactly one place in the ring's record.
float Stamp(std::uint64_t n, unsigned c) {
    // With c being 0 or 1, n * 2 + c gives each sample its own number: frame 5, channel 1 becomes
    // 11. The mixing steps below are reversible, so different numbers stay different until the
    // result is narrowed to a float.
    std::uint64_t x = n * 2 + c + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // The top 53 bits divided by 2^53 lie in [0, 1), which is then shifted and scaled to +-0.3:
    // 0.25 becomes -0.15, 0.5 becomes 0.
    return static_cast<float>((static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5) * 0.6);
}

// Stamped frames on the default sink, with a large server-side buffer that rides out a starved
// machine.
class StampPlayer {
public:
    bool Start() {
        test_audio::PcmPlayer::Stream stream;
        stream.targetUs = 2000000;
        stream.appName = "Sonvelle soak";
        stream.streamName = "stamped frames";
        return m_player.Start(stream, Stamp);
    }
    void Stop() { m_player.Stop(); }

private:
    test_audio::PcmPlayer m_player;
};

// Reads the ring as one more reader, every few milliseconds, into the record.
class RingTap {
public:
    RingTap(CPcmRingBuffer* ring, RingRecord* record) : m_ring(ring), m_record(record) {}
    ~RingTap() { Stop(); }

    void Start() {
        // The record's position 0 is wherever the writer stands now; older ring bytes are left
        // out. Set before the thread exists, because from then on only Run touches m_pos.
        m_pos = m_ring->m_writePos.load(std::memory_order_acquire);
        m_thread = std::thread([this] { Run(); });
    }
    // May be called again, as the destructor does: a joined thread is no longer joinable. m_stop
    // stays set, so a stopped tap cannot be started a second time.
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    double MaxGapMs() const { return m_maxGapMs.load(); }

private:
    void Run() {
        Clock::time_point last = Clock::now();
        while (!m_stop.load()) {
            const Clock::time_point now = Clock::now();
            // Measured from the start of one pass to the start of the next, so it includes the 5
            // ms sleep and the copying. A long gap means the tap was starved and the writer may
            // have got far ahead of it.
            const double gap = Seconds(now - last) * 1000.0;
            if (gap > m_maxGapMs.load()) {
                m_maxGapMs.store(gap);
            }
            last = now;
            // Drains the ring in blocks of up to 1 MiB until Read hands back no block. Each call
            // continues from the position the last one returned, and each block is freed here once
            // the record has its copy.
            for (;;) {
                unsigned char* block = nullptr;
                std::int32_t n = 0;
                m_pos = m_ring->Read(&block, 1 << 20, &n, m_pos);
                if (block == nullptr) {
                    break;
                }
                m_record->Append(block, static_cast<std::size_t>(n));
                std::free(block);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    CPcmRingBuffer* m_ring;
    RingRecord* m_record;
    std::int32_t m_pos = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_maxGapMs{0.0};
};

// An HTTP/1.0 client of "/as.wav" on 127.0.0.1:8989 that checks every PCM byte it receives
// against the record. A connection that delivers nothing for kStallMs is closed and made again.
class CheckingClient {
public:
    // The checker gets this client's own stop flag, so Stop also ends its waits for the record,
    // which could otherwise hold up the join for kWaitForRingS.
    CheckingClient(const RingRecord* record, SoakFigures* figures)
        : m_figures(figures), m_checker(record, &figures->check, kWaitForRingS, &m_stop) {}
    ~CheckingClient() { Stop(); }

    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    // The figures are written by the client thread; read them after Stop.
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Returns a connected socket with the request already sent, which the caller must close, or -1
    // with nothing left open.
    static int Connect() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(kHttpPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        const char request[] = "GET /as.wav HTTP/1.0\r\nHost: 127.0.0.1:8989\r\n\r\n";
        // The length leaves out the string's terminating zero. MSG_NOSIGNAL turns a connection
        // closed by the server into an error return instead of a SIGPIPE that would end the
        // process. A partial send counts as a failure.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof request - 1)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        std::vector<unsigned char> buffer(65536);
        while (!m_stop.load()) {
            const int fd = Connect();
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            ++m_figures->connections;
            // Each connection brings its own HTTP head and WAV header, so the stripping state
            // starts over, and the checker has to find the new stream's place again.
            m_headerText.clear();
            m_headerDone = false;
            m_wavLeft = kWavHeaderSize;
            m_checker.NewStream();
            Clock::time_point lastByte = Clock::now();
            while (!m_stop.load()) {
                pollfd p{fd, POLLIN, 0};
                // The 200 ms timeout lets the loop look at m_stop and at the stall limit while no
                // data comes. A stall is therefore noticed at the first timeout after kStallMs.
                if (::poll(&p, 1, 200) == 0) {
                    if (Seconds(Clock::now() - lastByte) * 1000.0 > kStallMs) {
                        ++m_figures->stalls;
                        break;
                    }
                    continue;
                }
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                // Zero is the server closing the stream, a negative value an error. Both lead to a
                // new connection and are not counted as stalls.
                if (n <= 0) {
                    break;
                }
                lastByte = Clock::now();
                Take(buffer.data(), static_cast<std::size_t>(n));
            }
            ::close(fd);
            // Counts the bytes still pending as unchecked. NewStream does the same, but finds
            // nothing left, so no byte is counted twice.
            m_checker.EndStream();
        }
    }

    // Strips the HTTP head and the WAV header; the rest goes to the checker.
    void Take(const unsigned char* data, std::size_t n) {
        std::size_t i = 0;
        // The head can be split anywhere between two calls, so it is collected byte by byte in a
        // member. If it does not end in this chunk, i reaches n and the two steps below do
        // nothing.
        while (!m_headerDone && i < n) {
            m_headerText.push_back(static_cast<char>(data[i++]));
            if (m_headerText.size() >= 4 &&
                m_headerText.compare(m_headerText.size() - 4, 4, "\r\n\r\n") == 0) {
                m_headerDone = true;
            }
        }
        // Also carries over between calls: with 10 header bytes left and 100 bytes in hand, 10 are
        // skipped and 90 go to the checker.
        while (m_wavLeft > 0 && i < n) {
            --m_wavLeft;
            ++i;
        }
        if (i < n) {
            m_checker.Take(data + i, n - i);
        }
    }

    SoakFigures* m_figures;
    std::atomic<bool> m_stop{false};
    StreamChecker m_checker;
    std::thread m_thread;
    std::string m_headerText;
    bool m_headerDone = false;
    std::size_t m_wavLeft = 0;
};

}  // namespace

// False means that something did not start, with the reason in figures->error. True means only
// that the run took place; StreamExact judges the result.
bool RunStreamSoak(const SoakOptions& options, SoakFigures* figures) {
    *figures = SoakFigures{};
    // Cleared so that the wait below ends on a ring published during this run, not on a pointer
    // left from an earlier one.
    g_pRingBuffer.store(nullptr);

    StampPlayer player;
    if (!player.Start()) {
        figures->error = "the player could not open a stream on the sound server";
        return false;
    }
    auto* engine = new CLoopbackCapture();
    bool ready = engine->Init();
    if (ready) {
        engine->m_hThread = platform::CreateThread(CLoopbackCapture::CaptureThreadEntry, engine);
        ready = engine->m_hThread != nullptr && platform::Succeeded(engine->m_pAudioClient->Start());
    }
    const auto ringDeadline = Clock::now() + std::chrono::seconds(30);
    while (ready && g_pRingBuffer.load() == nullptr && Clock::now() < ringDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CPcmRingBuffer* ring = g_pRingBuffer.load();
    if (!ready || ring == nullptr) {
        figures->error = ready ? "no audio reached the ring in 30 s" : "the capture engine did not start";
        engine->Close();
        delete engine;
        return false;
    }

    // Declared before the tap and the client, which keep pointers to it, so it is destroyed after
    // both have joined their threads.
    RingRecord record;
    RingTap tap(ring, &record);
    tap.Start();
    g_strAllowedClient.Set(u"ALL");
    MHD_Daemon* daemon = StartHttpDaemon();
    if (daemon == nullptr) {
        figures->error = "the HTTP server did not start (port 8989 taken?)";
        tap.Stop();
        engine->Close();
        delete engine;
        return false;
    }

    CheckingClient client(&record, figures);
    // Taken after startup, so the cost of starting the engine and the server stays out of the CPU
    // figure.
    const double cpuStart = CpuSeconds();
    const Clock::time_point start = Clock::now();
    client.Start();
    const auto toClock = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const Clock::time_point end = start + toClock(options.seconds);
    Clock::time_point nextSample = start + std::chrono::seconds(10);
    Clock::time_point nextProgress = start + toClock(options.progressSeconds);
    while (Clock::now() < end && (options.stop == nullptr || !options.stop->load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Clock::time_point now = Clock::now();
        if (now >= nextSample) {
            figures->rssKb.push_back(RssKb());
            // Steps from the planned time, not from now, so the 50 ms polling adds no drift. A 35
            // s run takes samples at about 10, 20 and 30 s; one shorter than 10 s takes none.
            nextSample += std::chrono::seconds(10);
        }
        if (options.progressSeconds > 0 && now >= nextProgress) {
            std::fprintf(stderr, "soak: %.0f s, ring %llu B, RSS %ld kB\n", Seconds(now - start),
                         static_cast<unsigned long long>(record.End()), RssKb());
            nextProgress += toClock(options.progressSeconds);
        }
    }
    // The measured length, not the requested one, so the rates hold when options.stop ends the run
    // early. Both figures are taken before the shutdown, which would distort them.
    figures->seconds = Seconds(Clock::now() - start);
    figures->cpuPercent = 100.0 * (CpuSeconds() - cpuStart) / figures->seconds;

    // The client goes first, while the server and the tap still run, so the shutdown itself cannot
    // show up as a stall or a lost connection.
    client.Stop();
    StopHttpDaemon(daemon);
    g_strAllowedClient.Set(u"");
    tap.Stop();
    // Read after the tap is joined, when the count can no longer grow.
    figures->ringBytes = record.End();
    figures->maxTapGapMs = tap.MaxGapMs();
    player.Stop();
    engine->Close();
    delete engine;
    return true;
}

// Requiring client bytes keeps a run that received nothing from passing. Stalls, reconnections and
// unchecked bytes do not count against the stream; they only show in the printed figures.
bool StreamExact(const SoakFigures& f) {
    return f.error.empty() && f.check.clientBytes > 0 && f.check.lostBytes == 0 && f.check.reorders == 0 &&
           f.check.mismatches == 0 && f.check.unplaced == 0;
}

void PrintFigures(const SoakFigures& f) {
    if (!f.error.empty()) {
        std::printf("error: %s\n", f.error.c_str());
        return;
    }
    // -1 stands for a run too short for a sample; front, back and max_element must not be used on
    // an empty vector.
    long first = f.rssKb.empty() ? -1 : f.rssKb.front();
    long last = f.rssKb.empty() ? -1 : f.rssKb.back();
    long max = f.rssKb.empty() ? -1 : *std::max_element(f.rssKb.begin(), f.rssKb.end());
    std::printf("length %.1f s\n", f.seconds);
    std::printf("ring bytes (tap) %llu (%.0f B/s)\n", static_cast<unsigned long long>(f.ringBytes),
                static_cast<double>(f.ringBytes) / f.seconds);
    // The unchecked figure also includes bytes dropped from a silent beginning before the stream
    // could be placed, not just those pending when a stream ended.
    std::printf("client PCM bytes %llu (%.0f B/s), matched %llu, unchecked at the end %llu\n",
                static_cast<unsigned long long>(f.check.clientBytes),
                static_cast<double>(f.check.clientBytes) / f.seconds,
                static_cast<unsigned long long>(f.check.matchedBytes),
                static_cast<unsigned long long>(f.check.uncheckedBytes));
    std::printf("lost %llu B, reorders %llu, mismatches %llu, unplaced %llu B\n",
                static_cast<unsigned long long>(f.check.lostBytes),
                static_cast<unsigned long long>(f.check.reorders),
                static_cast<unsigned long long>(f.check.mismatches),
                static_cast<unsigned long long>(f.check.unplaced));
    std::printf("connections %llu, stalls %llu, longest tap pause %.1f ms\n",
                static_cast<unsigned long long>(f.connections), static_cast<unsigned long long>(f.stalls),
                f.maxTapGapMs);
    std::printf("RSS first/last/max %ld / %ld / %ld kB (%zu samples, 10 s apart)\n", first, last, max,
                f.rssKb.size());
    std::printf("CPU %.2f %% of one core (whole process: engine, server, tap, client, player)\n",
                f.cpuPercent);
    std::printf("%s\n", StreamExact(f) ? "stream exact" : "STREAM NOT EXACT");
}

}  // namespace soak
