// The stream port under hostile peers, against the real libmicrohttpd on loopback port 8989.
//
// An admitted client (127.0.0.1) streams "/as.wav" from a ring that is being written, while peers on
// other loopback addresses send random bytes, oversized headers, never-finished requests, many
// connections at once, or a stream request whose answer they never read. Throughout, the admitted
// stream must go on without a gap (every word of the counter-stamped audio, in order) and keep up
// with the ring, and a new admitted request must be answered.
//
// Two policies: the allowed client is the renderer's address (the hostile peers are turned away at
// accept), or "ALL" (the hostile peers get through to the HTTP parser and the stream handler).
//
// The checks run while the hostile peers are still connected, before they go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/ring_feeder.h"

using namespace std::chrono_literals;
using testing_support::RawHttpClient;
using testing_support::RingFeeder;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAdmittedAddress = "127.0.0.1";
constexpr std::size_t kBlockBytes = 6400;  // 50 ms of audio

// The admitted stream, read on its own thread as fast as the server gives it. The bytes are
// checked once the reader has stopped; meanwhile the reader publishes how far the audio has come
// and the longest time without a single byte.
class StreamWatcher {
public:
    bool Start() {
        if (!m_client.Connect(kAdmittedAddress, kHttpPort) || !m_client.Send("GET /as.wav HTTP/1.0\r\n\r\n")) {
            return false;
        }
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    ~StreamWatcher() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // One past the index of the last whole word received; 0 until the first word is there.
    std::uint32_t WordsUpTo() const { return m_wordsUpTo.load(); }
    void ResetLongestPause() { m_longestPauseMs = 0; }
    long long LongestPauseMs() const { return m_longestPauseMs.load(); }
    bool Closed() const { return m_closedSeen.load(); }

    // After Stop: the whole response.
    const std::string& Received() const { return m_client.m_received; }

private:
    void Run() {
        auto last = Clock::now();
        while (!m_stop && !m_client.m_closed) {
            const std::size_t had = m_client.m_received.size();
            m_client.ReadUntilSize(had + 1, 100ms);
            const auto now = Clock::now();
            if (m_client.m_received.size() == had) {
                const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                m_longestPauseMs = std::max<long long>(m_longestPauseMs.load(), pause);
                continue;
            }
            last = now;
            const std::size_t bodyStart = m_client.HeaderEnd();
            if (bodyStart != std::string::npos && m_client.m_received.size() >= bodyStart + kWavHeaderSize + 4) {
                std::uint32_t first;
                std::memcpy(&first, m_client.m_received.data() + bodyStart + kWavHeaderSize, 4);
                const std::size_t audio = m_client.m_received.size() - bodyStart - kWavHeaderSize;
                m_wordsUpTo = first + static_cast<std::uint32_t>(audio / 4);
            }
        }
        m_closedSeen = m_client.m_closed;
    }

    RawHttpClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closedSeen{false};
    std::atomic<std::uint32_t> m_wordsUpTo{0};
    std::atomic<long long> m_longestPauseMs{0};
};

// A hostile peer's socket: bound to its own loopback address, every wait bounded by time-outs so
// that no peer thread can hang the test, whatever the server does.
class PeerSocket {
public:
    PeerSocket() = default;
    ~PeerSocket() { Close(); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // `receiveBuffer` > 0 shrinks the receive buffer (a peer that never reads then fills up soon).
    bool Connect(const std::string& from, int receiveBuffer = 0) {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        const timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // also bounds connect()
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(kHttpPort);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            Close();
            return false;
        }
        return true;
    }
    // Sends what the server takes before it closes or stops reading for a second.
    bool Send(const std::string& data) {
        std::size_t sent = 0;
        while (m_fd >= 0 && sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return m_fd >= 0;
    }
    // Reads and drops whatever comes until the server closes, is silent for a second, or three
    // seconds have passed.
    void Drain() {
        const auto deadline = Clock::now() + 3s;
        char buf[16384];
        while (m_fd >= 0 && Clock::now() < deadline && ::recv(m_fd, buf, sizeof buf, 0) > 0) {
        }
    }
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

// Peers take addresses 127.0.0.2 ... 127.0.0.201 in turn, so no single address pair runs out of
// ports when connections are made and dropped quickly.
std::string PeerAddress(unsigned n) { return "127.0.0." + std::to_string(2 + n % 200); }

// A hostile behaviour: runs on its own thread until `stop`; every step bounded in time.
using Behaviour = std::function<void(const std::atomic<bool>& stop)>;

void RandomBytes(const std::atomic<bool>& stop) {
    std::mt19937 random(8989);
    for (unsigned n = 0; !stop; ++n) {
        std::string junk(1024 + random() % 65536, '\0');
        for (char& c : junk) {
            c = static_cast<char>(random());
        }
        if (n % 2 == 1) {
            // A good start, then garbage headers (complete stream requests are NeverReading's part).
            junk.insert(0, "GET /x HTTP/1.1\r\n");
        }
        PeerSocket peer;
        if (peer.Connect(PeerAddress(n)) && peer.Send(junk)) {
            peer.Drain();
        }
        std::this_thread::sleep_for(10ms);
    }
}

void OversizedHeaders(const std::atomic<bool>& stop) {
    std::string request = "GET /as.wav HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; request.size() < (1u << 20); ++i) {
        request += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
    }
    request += "\r\n";
    const std::string oneLine = "GET /as.wav HTTP/1.1\r\nX-Long: " + std::string(1u << 20, 'b') + "\r\n\r\n";
    for (unsigned n = 0; !stop; ++n) {
        PeerSocket peer;
        if (peer.Connect(PeerAddress(n)) && peer.Send(n % 2 ? oneLine : request)) {
            peer.Drain();
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Requests that never end: one header byte per connection every 100 ms, never the blank line.
void SlowLoris(const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<PeerSocket>> peers;
    for (unsigned n = 0; n < 50 && !stop; ++n) {
        auto peer = std::make_unique<PeerSocket>();
        if (peer->Connect(PeerAddress(n)) && peer->Send("GET /as.wav HTTP/1.1\r\nHost: x\r\n")) {
            peers.push_back(std::move(peer));
        }
    }
    const std::string drip = "X-Slow: 1\r\n";
    for (std::size_t i = 0; !stop; ++i) {
        for (auto& peer : peers) {
            peer->Send(drip.substr(i % drip.size(), 1));
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Hundreds of connections opened at once and held without a byte, over and over.
void ManyConnections(const std::atomic<bool>& stop) {
    for (unsigned round = 0; !stop; ++round) {
        std::vector<std::unique_ptr<PeerSocket>> peers;
        for (unsigned n = 0; n < 300 && !stop; ++n) {
            peers.push_back(std::make_unique<PeerSocket>());
            peers.back()->Connect(PeerAddress(round * 300 + n));
        }
        std::this_thread::sleep_for(300ms);
    }
}

// Stream requests whose answers are never read: the server's sends to them fill up and stall.
void NeverReading(const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<PeerSocket>> peers;
    for (unsigned n = 0; n < 10; ++n) {
        auto peer = std::make_unique<PeerSocket>();
        if (peer->Connect(PeerAddress(n), 4096)) {
            peer->Send(n % 2 ? "GET /as.wav HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /as.wav HTTP/1.0\r\n\r\n");
            peers.push_back(std::move(peer));
        }
    }
    while (!stop) {
        std::this_thread::sleep_for(20ms);
    }
}

struct HostileCase {
    const char* name;
    std::vector<Behaviour> behaviours;
};

const HostileCase kCases[] = {
    {"RandomBytes", {RandomBytes}},
    {"OversizedHeaders", {OversizedHeaders}},
    {"SlowLoris", {SlowLoris}},
    {"ManyConnections", {ManyConnections}},
    {"NeverReading", {NeverReading}},
    {"AllAtOnce", {RandomBytes, OversizedHeaders, SlowLoris, ManyConnections, NeverReading}},
};

struct Policy {
    const char* name;
    const char16_t* allowed;
};

const Policy kPolicies[] = {
    {"RendererOnly", u"127.0.0.1"},
    {"All", u"ALL"},
};

class HostileClientTest : public ::testing::TestWithParam<std::tuple<Policy, HostileCase>> {
protected:
    void SetUp() override {
        g_pRingBuffer = &m_ring;
        g_strAllowedClient.Set(std::get<0>(GetParam()).allowed);
        g_bStreaming = false;
        m_app.m_hDaemon = StartHttpDaemon();
        ASSERT_NE(m_app.m_hDaemon, nullptr) << "port 8989 busy?";
        m_feeder = std::make_unique<RingFeeder>(m_ring);
    }
    void TearDown() override {
        StopPeers();
        m_feeder.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        g_pRingBuffer = nullptr;
        g_strAllowedClient.Set(u"");
    }

    void StartPeers(const std::vector<Behaviour>& behaviours) {
        for (const Behaviour& b : behaviours) {
            m_peers.emplace_back([this, b] { b(m_stopPeers); });
        }
    }
    void StopPeers() {
        m_stopPeers = true;
        for (std::thread& t : m_peers) {
            t.join();
        }
        m_peers.clear();
    }

    // Waits until the watcher has every word the ring held at the moment of the call.
    bool CatchesUp(const StreamWatcher& watcher, std::chrono::seconds limit) {
        const std::uint32_t target = m_feeder->WordsWritten();
        const auto deadline = Clock::now() + limit;
        while (watcher.WordsUpTo() < target && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return watcher.WordsUpTo() >= target;
    }

    CPcmRingBuffer m_ring;
    CSonvellerApp m_app;
    std::unique_ptr<RingFeeder> m_feeder;
    std::atomic<bool> m_stopPeers{false};
    std::vector<std::thread> m_peers;
};

TEST_P(HostileClientTest, AdmittedStreamGoesOnWithoutAGapAndNewRequestsAreAnswered) {
    StreamWatcher watcher;
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(CatchesUp(watcher, 10s)) << "the stream did not start";

    watcher.ResetLongestPause();
    const std::uint32_t wordsAtStart = watcher.WordsUpTo();
    const auto hostileStart = Clock::now();
    StartPeers(std::get<1>(GetParam()).behaviours);
    std::this_thread::sleep_for(3s);

    // Still under attack: the stream keeps up with the ring, and the renderer's new request (a
    // reconnect) is answered with the header and live audio.
    EXPECT_TRUE(CatchesUp(watcher, 10s)) << "the admitted stream fell behind the ring: "
                                          << watcher.WordsUpTo() << " of " << m_feeder->WordsWritten();
    // A renderer whose connection meets the server at its connection limit (the flood holds
    // hundreds) is closed unanswered and connects again, as real renderers do; each try gets 10 s.
    RawHttpClient probe;
    const auto probeDeadline = Clock::now() + 30s;
    do {
        probe.m_received.clear();
        probe.m_closed = false;
        ASSERT_TRUE(probe.Connect(kAdmittedAddress, kHttpPort) && probe.Send("GET /as.wav HTTP/1.0\r\n\r\n"));
        const auto tryDeadline = Clock::now() + 10s;
        while (probe.HeaderEnd() == std::string::npos && Clock::now() < tryDeadline &&
               probe.ReadUntilSize(probe.m_received.size() + 1, 10s)) {
        }
    } while (probe.HeaderEnd() == std::string::npos && Clock::now() < probeDeadline);
    EXPECT_TRUE(probe.HeaderEnd() != std::string::npos &&
                probe.ReadUntilSize(probe.HeaderEnd() + kWavHeaderSize + kBlockBytes, 10s))
        << "no answer to a new request: " << probe.m_received.size() << " bytes";
    EXPECT_EQ(probe.m_received.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(CatchesUp(watcher, 10s));

    const double seconds = std::chrono::duration<double>(Clock::now() - hostileStart).count();
    const double rate = (watcher.WordsUpTo() - wordsAtStart) * 4.0 / seconds;
    const long long longestPause = watcher.LongestPauseMs();
    StopPeers();
    watcher.Stop();
    RecordProperty("stream_bytes_per_second", static_cast<int>(rate));
    RecordProperty("longest_pause_ms", static_cast<int>(longestPause));
    std::printf("admitted stream under attack: %.0f B/s over %.1f s, longest pause %lld ms\n", rate, seconds,
                longestPause);

    EXPECT_FALSE(watcher.Closed()) << "the admitted stream was closed";
    // The ring holds 6.9 s: a pause this long means the server stopped serving the stream.
    EXPECT_LT(longestPause, 5000);

    // Every byte is the ring's, in order, from the header on.
    const std::string& received = watcher.Received();
    const std::size_t bodyStart = received.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    const std::string body = received.substr(bodyStart + 4);
    ASSERT_GT(body.size(), kWavHeaderSize + 4);
    EXPECT_EQ(std::memcmp(body.data(), kWavHeader, kWavHeaderSize), 0);
    std::uint32_t first;
    std::memcpy(&first, body.data() + kWavHeaderSize, 4);
    std::size_t wrong = 0;
    std::size_t firstWrong = 0;
    for (std::size_t i = kWavHeaderSize; i + 4 <= body.size(); i += 4) {
        std::uint32_t w;
        std::memcpy(&w, body.data() + i, 4);
        if (w != first + (i - kWavHeaderSize) / 4 && wrong++ == 0) {
            firstWrong = (i - kWavHeaderSize) / 4;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong word at " << firstWrong << " of " << (body.size() - kWavHeaderSize) / 4;
}

std::string CaseName(const ::testing::TestParamInfo<HostileClientTest::ParamType>& test) {
    return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, HostileClientTest,
                         ::testing::Combine(::testing::ValuesIn(kPolicies), ::testing::ValuesIn(kCases)), CaseName);

}  // namespace
