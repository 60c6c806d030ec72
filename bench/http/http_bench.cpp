// The stream server under load, on loopback (run it inside `unshare -n` with lo up):
//  - N admitted HTTP/1.0 (or 1.1) clients fed from a ring written at 128000 B/s in 6400-byte
//    blocks: bytes/s per client, lag from a block's write to its last byte arriving (p50/p99),
//    server CPU;
//  - one connected client while the ring is idle: server CPU.
// The clients run in a child process, so the parent's CPU time is the server's (plus the feeder).
// Usage: http_bench [clients=50] [seconds=10] [http version 1.0|1.1]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlockBytes = 6400;
constexpr int kWordsPerBlock = kBlockBytes / 4;
// One slot per block in the shared table of write times. At a block every 50 ms, 65536 slots last
// about 54 minutes of feeding before the feeder starts over at slot 0.
constexpr int kMaxBlocks = 1 << 16;

// User plus system time of all the threads of the calling process. RUSAGE_SELF leaves child
// processes out, so in the parent the clients' work does not count.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nanoseconds on the steady clock, which on Linux is common to all processes. The child can
// therefore subtract the parent's write times from its own readings.
std::int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int ConnectFrom(int index) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(10 + index));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kHttpPort);
    server.sin_addr.s_addr = htonl(0x7F000001u);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct ClientState {
    int fd = -1;
    std::string pending;    // bytes before the body started
    bool inBody = false;
    std::int64_t bodyBytes = 0;
    std::int64_t firstWord = -1;
    std::int64_t startNs = 0;
    // Bytes of a word cut by the end of a recv, kept until the next one brings the rest.
    // partialLen is 0 to 3 between bytes.
    std::uint8_t partial[4];
    int partialLen = 0;
};

// Child: runs the clients, writes per-client rates and lags into `shared`.
void RunClients(int clients, double seconds, const char* version, std::int64_t* writeNs, double* rates,
                std::vector<double>* lagsOut, int lagPipe) {
    std::vector<ClientState> state(static_cast<std::size_t>(clients));
    const std::string request = std::string("GET /as.wav ") + version + "\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
        state[static_cast<std::size_t>(i)].fd = ConnectFrom(i);
        if (state[static_cast<std::size_t>(i)].fd < 0 ||
            ::send(state[static_cast<std::size_t>(i)].fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            std::fprintf(stderr, "client %d could not connect\n", i);
            _exit(1);
        }
        // Each client's rate counts from its own request, so the wait for the first body byte is
        // part of it.
        state[static_cast<std::size_t>(i)].startNs = NowNs();
    }
    std::vector<double> lags;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<pollfd> fds(static_cast<std::size_t>(clients));
    std::vector<char> buf(1 << 16);
    while (Clock::now() < end) {
        for (int i = 0; i < clients; ++i) {
            fds[static_cast<std::size_t>(i)] = {state[static_cast<std::size_t>(i)].fd, POLLIN, 0};
        }
        // The 100 ms timeout lets the loop look at the deadline even when no client receives
        // anything.
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (int i = 0; i < clients; ++i) {
            if (!(fds[static_cast<std::size_t>(i)].revents & POLLIN)) {
                continue;
            }
            ClientState& c = state[static_cast<std::size_t>(i)];
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                continue;
            }
            // One reading serves all the words of this recv, so a lag runs until the client picked
            // the data up, including its wait behind clients earlier in the loop.
            const std::int64_t now = NowNs();
            std::string_view data(buf.data(), static_cast<std::size_t>(n));
            if (!c.inBody) {
                c.pending.append(data);
                const auto p = c.pending.find("\r\n\r\n");
                // The headers may come in pieces, so they collect in `pending` until the blank
                // line and the 58 bytes after it are in. Those 58 bytes are skipped and not
                // counted as body; what follows is read as words from the feeder.
                if (p == std::string::npos || c.pending.size() < p + 4 + 58) {
                    continue;
                }
                c.inBody = true;
                // From here `data` points into `pending`, not `buf`, so `pending` must stay
                // untouched until the bytes are counted below.
                data = std::string_view(c.pending).substr(p + 4 + 58);
            }
            // Chunked framing (HTTP/1.1) is not stripped: measure 1.1 by rate only.
            for (unsigned char byte : data) {
                c.partial[c.partialLen++] = byte;
                if (c.partialLen == 4) {
                    c.partialLen = 0;
                    std::uint32_t word;
                    std::memcpy(&word, c.partial, 4);
                    if (c.firstWord < 0) {
                        c.firstWord = word;
                    }
                    // True for the last word of a block, when the whole block has arrived. Word
                    // 1599 closes block 0 and word 3199 closes block 1. With 1.1 the chunk framing
                    // shifts the words, so their values mean nothing and no lag is taken.
                    if ((word + 1) % kWordsPerBlock == 0 && std::strcmp(version, "HTTP/1.0") == 0) {
                        const std::uint32_t block = word / kWordsPerBlock;
                        // The table starts zeroed, so 0 marks a block without a write time.
                        if (block < kMaxBlocks && writeNs[block] != 0) {
                            lags.push_back(static_cast<double>(now - writeNs[block]) / 1e6);
                        }
                    }
                }
            }
            c.bodyBytes += static_cast<std::int64_t>(data.size());
            // Runs once per client, after the last use of `data`, which may still have pointed
            // into this string.
            if (!c.pending.empty() && c.inBody) {
                c.pending.clear();
                c.pending.shrink_to_fit();
            }
        }
    }
    const std::int64_t now = NowNs();
    for (int i = 0; i < clients; ++i) {
        rates[i] = static_cast<double>(state[static_cast<std::size_t>(i)].bodyBytes) /
                   (static_cast<double>(now - state[static_cast<std::size_t>(i)].startNs) / 1e9);
        ::close(state[static_cast<std::size_t>(i)].fd);
    }
    // The count goes first, so that the parent knows how many doubles to expect.
    const std::size_t count = lags.size();
    (void)!::write(lagPipe, &count, sizeof count);
    (void)!::write(lagPipe, lags.data(), count * sizeof(double));
    (void)lagsOut;
}

// Sorts the caller's vector in place and takes the element at p times the size, rounded down: of
// 200 values, p = 0.99 gives index 198. The clamp keeps p = 1 inside the vector.
double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const char* version = argc > 3 && std::strcmp(argv[3], "1.1") == 0 ? "HTTP/1.1" : "HTTP/1.0";

    // Shared mappings, made before the fork: the feeder's later write times reach the child, and
    // the child's rates reach the parent. Ordinary memory would split into two private copies.
    auto* writeNs = static_cast<std::int64_t*>(
        mmap(nullptr, sizeof(std::int64_t) * kMaxBlocks, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    auto* rates = static_cast<double*>(
        mmap(nullptr, sizeof(double) * static_cast<std::size_t>(clients), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

    CPcmRingBuffer ring;
    g_pRingBuffer = &ring;
    g_strAllowedClient.Set(u"ALL");
    MHD_Daemon* daemon = StartHttpDaemon();
    if (daemon == nullptr) {
        std::fprintf(stderr, "cannot start the server on port %u\n", kHttpPort);
        return 1;
    }

    // Feeder: 6400 bytes every 50 ms, each 4-byte word its index.
    std::atomic<bool> stop{false};
    std::atomic<bool> feeding{false};
    std::thread feeder([&] {
        std::vector<std::uint32_t> block(kWordsPerBlock);
        std::uint32_t next = 0;
        auto due = Clock::now();
        while (!stop) {
            if (feeding) {
                for (auto& w : block) {
                    w = next++;
                }
                // `next` is already past this block, hence the -1: after the first block it is
                // 1600, which gives slot 0. The time is stored before the write, so a client
                // cannot receive a block whose slot is still empty.
                writeNs[(next / kWordsPerBlock - 1) % kMaxBlocks] = NowNs();
                ring.Write(block.data(), kBlockBytes);
            }
            // Advancing a fixed due time, rather than sleeping 50 ms after the work, keeps late
            // wakeups from adding up and lowering the source rate.
            due += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(due);
        }
    });

    // One client connected while no audio arrives: the reader must leave its thread idle.
    ring.SetIdle(1);
    {
        // The baseline: the feeder thread wakes every 50 ms even when not feeding, so its cost is
        // in both idle figures and their difference is the connected client's.
        const double base0 = CpuSeconds();
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::printf("idle: no client: server CPU %.3f %% of one core\n",
                    100.0 * (CpuSeconds() - base0) / std::chrono::duration<double>(Clock::now() - wall0).count());
    }
    const int idleFd = ConnectFrom(0);
    const std::string request = "GET /as.wav HTTP/1.0\r\n\r\n";
    (void)!::send(idleFd, request.data(), request.size(), MSG_NOSIGNAL);
    // Leaves the connection and the request's handling out of the idle measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double idleCpu0 = CpuSeconds();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idleCpu = CpuSeconds() - idleCpu0;
    const double idleWall = std::chrono::duration<double>(Clock::now() - idle0).count();
    std::printf("idle: one connected client, ring idle: server CPU %.3f %% of one core\n", 100.0 * idleCpu / idleWall);
    ::close(idleFd);
    ring.SetIdle(0);
    feeding = true;

    int lagPipe[2];
    if (::pipe(lagPipe) != 0) {
        return 1;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // Only the calling thread continues in the child, so the server and the feeder run on in the
    // parent alone.
    const pid_t child = fork();
    if (child == 0) {
        ::close(lagPipe[0]);
        RunClients(clients, seconds, version, writeNs, rates, nullptr, lagPipe[1]);
        // Skips the exit handlers and the flush of stdio buffers inherited from the parent, which
        // could print the idle lines twice when the output is redirected.
        _exit(0);
    }
    ::close(lagPipe[1]);
    std::size_t count = 0;
    std::vector<double> lags;
    // The pipe is drained before waitpid: a child with more lags than the pipe holds blocks in its
    // write until they are read. If the child quits early, the read meets end of file and `count`
    // stays 0.
    if (::read(lagPipe[0], &count, sizeof count) == sizeof count) {
        lags.resize(count);
        std::size_t got = 0;
        // A read may return only what the pipe holds at the moment, so the array is filled piece
        // by piece.
        while (got < count * sizeof(double)) {
            const ssize_t n = ::read(lagPipe[0], reinterpret_cast<char*>(lags.data()) + got, count * sizeof(double) - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;

    // The child has exited by now, and it filled in the rates before sending its lags.
    std::vector<double> r(rates, rates + clients);
    std::sort(r.begin(), r.end());
    std::printf("streaming: %d clients (%s), %.1f s\n", clients, version, seconds);
    std::printf("  per-client body rate: min %.0f  median %.0f  max %.0f B/s (source 128000 B/s)\n", r.front(),
                r[r.size() / 2], r.back());
    if (!lags.empty()) {
        std::vector<double> sorted = lags;
        std::printf("  lag write->client: p50 %.1f ms  p99 %.1f ms  (%zu blocks)\n", Percentile(sorted, 0.50),
                    Percentile(sorted, 0.99), lags.size());
    }
    std::printf("  server CPU: %.1f %% of one core\n", 100.0 * cpu / wall);

    // The feeder uses the ring and the flags by reference, so it is joined while they still exist.
    // It notices the flag at its next wakeup, within about 50 ms.
    stop = true;
    feeder.join();
    StopHttpDaemon(daemon);
    return 0;
}
