/*
 * Plays the badly behaved side of a network test over plain POSIX sockets, with its work spread
 * over background threads. The HTTP server accepts on one thread and gives each accepted
 * connection a thread of its own, where the request path picks the misbehaviour. The flooder runs
 * a single loop that collects searchers and sends them timed batches of answers. Loops wait in
 * short polls or sleeps and recheck an atomic stop flag, so a destructor can raise the flag, join
 * and only then close the shared sockets. Constructors report failure through Ok(), not by
 * throwing, and leave the destructor to release what was already opened.
 */
#include "hostile_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace upnpnet_test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Finished threads stay in m_threads until the destructor, so this bounds the connections served
// over the server's whole life, not those open at once.
constexpr int kMaxServedConnections = 400;

sockaddr_in Address(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Binding to port 0 lets the kernel choose, and this reads back the choice. A failure gives 0,
// which the callers' Ok() treats as not usable.
std::uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// HTTP chunk framing: the size in hex, the payload, then CRLF. A size of 60000 gives the head
// "ea60", and a size of 1 gives "1".
std::string ChunkOf(std::size_t size, char fill) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", size);
    return head + std::string(size, fill) + "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

HostileServer::HostileServer() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in any = Address("0.0.0.0", 0);
    if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(m_fd, 128) != 0) {
        return;
    }
    // The accept thread starts only with a known port, so after a failed start there is no thread
    // and the destructor finds nothing to join.
    m_port = BoundPort(m_fd);
    if (m_port != 0) {
        m_acceptThread = std::thread([this] { AcceptLoop(); });
    }
}

HostileServer::~HostileServer() {
    m_stop = true;
    if (m_acceptThread.joinable()) {
        // The accept thread is the one that appends to m_threads, so it has to end before the
        // vector is walked. Joining the workers first would race with a new connection.
        m_acceptThread.join();
    }
    for (std::thread& t : m_threads) {
        t.join();
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// The server listens on all addresses, so one port serves every host name given here, and the
// requests are later told apart by the address they reached.
std::string HostileServer::Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(m_port) + path;
}

void HostileServer::SetDescription(std::string text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_description = std::move(text);
}

int HostileServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    int total = 0;
    for (const auto& [host, count] : m_requests) {
        total += count;
    }
    return total;
}

std::map<std::string, int> HostileServer::RequestsPerHost() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

int HostileServer::OpenConnections() const {
    return m_open;
}

std::uint64_t HostileServer::BytesSent() const {
    return m_bytes;
}

void HostileServer::AcceptLoop() {
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The 20 ms timeout lets the loop see m_stop when nobody connects; a blocking accept would
        // hold up the destructor's join.
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        // Accepted sockets are non-blocking so that a worker never sits in send or recv, where it
        // could not see m_stop.
        const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            continue;
        }
        if (m_threads.size() >= kMaxServedConnections) {
            close(c);
            continue;
        }
        // Counted before the thread starts, so OpenConnections() includes a connection as soon as
        // it is accepted. The worker lowers the count after closing the socket.
        ++m_open;
        m_threads.emplace_back([this, c] {
            Serve(c);
            close(c);
            --m_open;
        });
    }
}

// Sends the whole string or returns false once the server stops or the connection fails. The
// endless replies use that result as their loop condition, so this is also how they end.
bool HostileServer::SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (m_stop) {
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test process.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;  // the client hung up
        }
        pollfd p{fd, POLLOUT, 0};
        // A full send buffer means the client is not reading. Waiting at most 50 ms at a time
        // avoids spinning and keeps the stop flag in view.
        poll(&p, 1, 50);
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            return false;
        }
    }
    return true;
}

void HostileServer::Serve(int fd) {
    // The request head, with a generous wait.
    std::string head;
    const auto headDeadline = SteadyClock::now() + std::chrono::seconds(5);
    // Reading ends at the blank line or at 64 KiB, so a client cannot grow the buffer without
    // limit. A client that leaves or takes over 5 seconds is dropped without being counted as a
    // request.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (m_stop || SteadyClock::now() >= headDeadline) {
            return;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return;
        }
        if (n > 0) {
            head.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
    // Takes the text between the first two spaces: "GET /d/3.xml HTTP/1.1" gives "/d/3.xml". With
    // fewer than two spaces the path stays empty, matches no prefix and gets the silent treatment.
    const std::size_t pathStart = head.find(' ');
    const std::size_t pathEnd = pathStart == std::string::npos ? pathStart : head.find(' ', pathStart + 1);
    const std::string path =
        pathEnd == std::string::npos ? std::string() : head.substr(pathStart + 1, pathEnd - pathStart - 1);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char host[INET_ADDRSTRLEN] = "?";
    // The socket's local address is the one the client connected to, which separates the simulated
    // devices sharing this listener. It stays "?" if the lookup fails.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_requests[host];
    }
    const auto starts = [&path](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";

    if (starts("/d/")) {
        std::string body;
        {
            // The text is copied under the lock and sent after releasing it, so a slow client
            // cannot block SetDescription or the request counters.
            std::lock_guard<std::mutex> lock(m_lock);
            body = m_description;
        }
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        m_bytes += body.size();
        return;
    }
    if (starts("/trickle/")) {
        if (!SendAll(fd, chunkedHead)) {
            return;
        }
        while (SendAll(fd, ChunkOf(1, ' '))) {
            m_bytes += 1;
            // Ten waits of 10 ms make the 100 ms gap between bytes, while a hang-up or a stop is
            // noticed within about one wait.
            for (int i = 0; i < 10 && !m_stop; ++i) {
                pollfd p{fd, POLLIN, 0};  // a hang-up shows as readable
                if (poll(&p, 1, 10) > 0) {
                    char probe;
                    // MSG_PEEK looks without consuming; a result of 0 means the client closed its
                    // side.
                    if (recv(fd, &probe, 1, MSG_PEEK) == 0) {
                        return;
                    }
                }
            }
        }
        return;
    }
    if (starts("/endless/")) {
        const std::string chunk = ChunkOf(60000, '<');
        if (!SendAll(fd, chunkedHead)) {
            return;
        }
        while (SendAll(fd, chunk)) {
            // Counts payload only, leaving out the chunk framing.
            m_bytes += 60000;
        }
        return;
    }
    if (starts("/huge/")) {
        constexpr std::uint64_t kHuge = 100ull * 1024 * 1024;
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kHuge) + "\r\n\r\n")) {
            return;
        }
        const std::string block(65536, ' ');
        // The announced 104857600 bytes are exactly 1600 blocks of 65536, so a full run matches
        // the Content-Length. A block size that does not divide the total would overshoot it.
        for (std::uint64_t sent = 0; sent < kHuge && SendAll(fd, block); sent += block.size()) {
            m_bytes += block.size();
        }
        return;
    }
    if (starts("/headers/")) {
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\n")) {
            return;
        }
        const std::string line = "X-Padding: " + std::string(1000, 'p') + "\r\n";
        // The blank line that ends a header section is never sent, so the client stays in its
        // header parser. Each line is 1013 bytes, and here the header bytes are what m_bytes
        // counts.
        while (SendAll(fd, line)) {
            m_bytes += line.size();
        }
        return;
    }
    if (starts("/junk/")) {
        static const char kJunk[] = "\x16\x03\x01\x02\x00 not HTTP\r\n\r\n\xff\xfe\x00";
        // The length is passed explicitly because the data contains zero bytes, at which a plain C
        // string would be cut. The subtraction drops the literal's own terminator.
        SendAll(fd, std::string(kJunk, sizeof kJunk - 1));
        return;
    }
    // Silent: hold the connection until the client hangs up or the server stops.
    while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            // Further input is read and discarded, because unread data would keep the socket
            // readable and hide the hang-up behind it.
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------

BlackHolePort::BlackHolePort(const std::string& address) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(address, 0);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listenFd, 0) != 0) {
        return;
    }
    const std::uint16_t port = BoundPort(m_listenFd);
    a.sin_port = htons(port);
    // Fill the accept queue (one connection with a backlog of 0); it is never accepted.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a connection attempt that finds the queue full gets no answer and
        // would otherwise stall the constructor.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return;
        }
        m_fillers.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Give the handshakes a moment to land in the queue.
    pollfd p{m_fillers[0], POLLOUT, 0};
    poll(&p, 1, 1000);
    // Set last, so Ok() turns true only after the fillers have been given time to occupy the
    // queue.
    m_port = port;
}

BlackHolePort::~BlackHolePort() {
    for (int fd : m_fillers) {
        close(fd);
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
}

// Binds to obtain a free port number, then releases it without listening. Returns 0 if the socket
// or the bind fails.
std::uint16_t ClosedPort(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(address, 0);
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = BoundPort(fd);
    }
    if (fd >= 0) {
        close(fd);  // never listened on: connections are refused
    }
    return port;
}

// ---------------------------------------------------------------------------------------------

SsdpFlooder::SsdpFlooder(Options options) : m_options(options) {
    m_listenFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in any = Address("0.0.0.0", 1900);
    ip_mreq membership{};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    // SO_REUSEADDR must be set before the bind, so that port 1900 can be shared with other SSDP
    // sockets that set it too.
    if (m_listenFd < 0 || setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(m_listenFd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(m_listenFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return;
    }
    for (int k = 1; k <= m_options.sources; ++k) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Each source has its own loopback address, so the receiver sees the answers as coming
        // from different hosts. On a failure the sockets opened so far stay in m_sourceFds for the
        // destructor to close.
        sockaddr_in from = Address("127.0.1." + std::to_string(k), 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return;
        }
        m_sourceFds.push_back(fd);
    }
    m_ok = true;
    m_thread = std::thread([this] { Loop(); });
}

SsdpFlooder::~SsdpFlooder() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int fd : m_sourceFds) {
        close(fd);
    }
    if (m_listenFd >= 0) {
        close(m_listenFd);
    }
}

double SsdpFlooder::FloodSeconds() const {
    return static_cast<double>(m_floodMicros.load()) / 1e6;
}

void SsdpFlooder::Loop() {
    std::vector<sockaddr_in> targets;
    std::set<std::pair<std::uint32_t, std::uint16_t>> known;
    // The answers carry this type whatever the search asked for.
    std::string st = "urn:schemas-upnp-org:device:MediaRenderer:1";
    SteadyClock::time_point first{};
    SteadyClock::time_point end{};
    std::uint64_t i = 0;
    std::string buffer(9000, '\0');
    constexpr int kBatchMs = 5;
    // The rate is cut into 5 ms batches: 10000 per second gives 50 datagrams a batch. Rates below
    // 200 would round down to 0, so at least one is sent.
    const int perBatch = std::max(1, m_options.perSecond * kBatchMs / 1000);
    while (!m_stop) {
        // New searchers.
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(m_listenFd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) {
                break;
            }
            if (std::string_view(buffer.data(), static_cast<std::size_t>(n)).rfind("M-SEARCH", 0) != 0) {
                continue;
            }
            // Searchers are keyed by address and port, so a repeated search from the same socket
            // does not double its flood.
            if (known.insert({from.sin_addr.s_addr, from.sin_port}).second) {
                targets.push_back(from);
                if (targets.size() == 1) {
                    // The first searcher fixes the time window for all; later ones join the flood
                    // but do not extend it.
                    first = SteadyClock::now();
                    end = first + std::chrono::milliseconds(m_options.forMs);
                }
            }
        }
        const auto batchStart = SteadyClock::now();
        if (targets.empty() || batchStart >= end) {
            pollfd p{m_listenFd, POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        for (int b = 0; b < perBatch; ++b, ++i) {
            const int k = static_cast<int>(i % m_sourceFds.size());
            std::string datagram;
            // Junk falls on i = 6, 13, 20 and so on, with a tail of i mod 300 bytes, so its length
            // varies from one to the next.
            if (i % 7 == 6) {
                datagram = "HTTP/1.1 200 OK\r\nLOCATION: \x01\x02\r\n" + std::string(i % 300, '\xff');
            } else {
                datagram =
                    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: http://127.0.1." +
                    std::to_string(k + 1) + ":" + std::to_string(m_options.httpPort) + "/d/" +
                    std::to_string(i % static_cast<std::uint64_t>(m_options.distinctPaths)) +
                    ".xml\r\nSERVER: Flood/1.0 UPnP/1.0\r\nST: " + st + "\r\nUSN: uuid:flood-" +
                    std::to_string(k) + "-" + std::to_string(i) + "::" + st + "\r\n\r\n";
            }
            for (const sockaddr_in& to : targets) {
                // The sockets are non-blocking, so a datagram the kernel will not take is dropped,
                // not retried, and left out of the count. With two searchers one datagram can add
                // two to m_sent.
                if (sendto(m_sourceFds[k], datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                    ++m_sent;
                }
            }
        }
        m_floodMicros =
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - first).count();
        // Sleeping until a time measured from the batch's start absorbs the time spent sending. A
        // batch that overruns 5 ms is followed at once by the next.
        std::this_thread::sleep_until(batchStart + std::chrono::milliseconds(kBatchMs));
    }
}

// ---------------------------------------------------------------------------------------------

std::uint64_t PeakRssBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The text after the label is padding, a number and "kB"; stoull skips the padding and
            // stops at the unit. A value of 2048 kB returns 2097152. If the line is absent the
            // function returns 0.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 here resets the VmHWM value that PeakRssBytes reads, so a test calls
    // this before the work it wants to measure.
    clear << "5";
}

}  // namespace upnpnet_test
