// Hostile peers for network tests: a TCP server that misbehaves in the ways a bad device on the LAN
// can (never answers, trickles, sends without end, sends junk), a port that never completes a
// connection, and a flood of SSDP answers from many addresses.
//
// All of them run inside the test's private network namespace (net_namespace.h): create them after
// the PrivateNetwork, so their threads live there too.
//
// Threads: each runs its own threads; every public member may be called from any thread. The
// destructors stop and join everything within about a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upnpnet_test {

// An HTTP server on every address of the namespace (0.0.0.0, any free port). What it does with a
// request depends on the first segment of its path:
//   /silent/...    reads the request and never answers
//   /trickle/...   a 200 head, then one byte of a chunked body every 100 ms, without end
//   /endless/...   a 200 head, then a chunked body as fast as the client takes it, without end
//   /huge/...      a 200 head announcing 100 MB, then that body
//   /headers/...   a 200 status line, then header lines without end
//   /junk/...      bytes that are not HTTP, then it closes
//   /d/...         the description given to SetDescription; other paths under a device served by it
//                  behave like /silent/
class HostileServer {
public:
    HostileServer();
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    bool Ok() const { return m_port != 0; }
    std::uint16_t Port() const { return m_port; }
    // "http://host:port" + path.
    std::string Url(const std::string& host, const std::string& path) const;
    void SetDescription(std::string text);

    // Requests whose head arrived, in all and per address they were sent to.
    int Requests() const;
    std::map<std::string, int> RequestsPerHost() const;
    // Connections still open (the client has not hung up yet), and body bytes written in all.
    int OpenConnections() const;
    std::uint64_t BytesSent() const;

private:
    void AcceptLoop();
    void Serve(int fd);
    bool SendAll(int fd, const std::string& data);

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
    std::atomic<std::uint64_t> m_bytes{0};
    mutable std::mutex m_lock;
    std::string m_description;
    std::map<std::string, int> m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

// A listening port on `address` whose accept queue is full and never drained: further connection
// attempts get no answer at all, as with a host that drops everything.
class BlackHolePort {
public:
    explicit BlackHolePort(const std::string& address);
    ~BlackHolePort();
    BlackHolePort(const BlackHolePort&) = delete;
    BlackHolePort& operator=(const BlackHolePort&) = delete;

    bool Ok() const { return m_port != 0; }
    std::uint16_t Port() const { return m_port; }

private:
    int m_listenFd = -1;
    std::vector<int> m_fillers;
    std::uint16_t m_port = 0;
};

// A port on `address` that nothing listens on (connections are refused).
std::uint16_t ClosedPort(const std::string& address);

// Hears searches on the SSDP group (joined on 127.0.0.1) and answers each searching socket with a
// flood: from `sources` addresses 127.0.1.1, 127.0.1.2, ..., at about `perSecond` answers in all,
// until `forMs` after the first search. Answer i from source k carries
//   LOCATION: http://127.0.1.k:<port>/d/<i mod distinctPaths>.xml   USN: uuid:flood-k-<i>::<ST>
// and every seventh datagram is junk instead.
class SsdpFlooder {
public:
    struct Options {
        int sources = 6;
        int perSecond = 10000;
        int forMs = 3000;
        int distinctPaths = 5000;
        std::uint16_t httpPort = 0;
    };
    explicit SsdpFlooder(Options options);
    ~SsdpFlooder();
    SsdpFlooder(const SsdpFlooder&) = delete;
    SsdpFlooder& operator=(const SsdpFlooder&) = delete;

    bool Ok() const { return m_ok; }
    // Datagrams sent so far, and the time from the first to the last.
    std::uint64_t Sent() const { return m_sent; }
    double FloodSeconds() const;

private:
    void Loop();

    Options m_options;
    int m_listenFd = -1;
    std::vector<int> m_sourceFds;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<std::int64_t> m_floodMicros{0};
    std::thread m_thread;
};

// The process's peak resident set size, and a reset of that peak to the current size.
std::uint64_t PeakRssBytes();
void ResetPeakRss();

}  // namespace upnpnet_test
